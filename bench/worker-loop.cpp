#include "worker-loop.h"

#include <time.h>

static gint64 polled_ns; /* main thread only: time in poll this iteration */
static guint64 iteration; /* main thread only: the iteration running */
static gint quit_requested;

/* Guards held_ns: the main thread adds to it, the command thread reads and
 * clears it. */
static GMutex held_lock;
static std::vector<gint64> held_ns; /* per iteration, since the last reset */

gint64
now_ns (void)
{
  struct timespec ts;
  clock_gettime (CLOCK_MONOTONIC, &ts);
  return (gint64) ts.tv_sec * 1000000000 + ts.tv_nsec;
}

/* The main context's poll, timed: an iteration holds the loop for its whole
 * duration less the time it waited in here. Main thread. */
static gint
timed_poll (GPollFD *fds, guint n_fds, gint timeout)
{
  gint64 start = now_ns ();
  gint result = g_poll (fds, n_fds, timeout);
  polled_ns += now_ns () - start;
  return result;
}

void
run_main_loop (void)
{
  GMainContext *context = g_main_context_default ();
  g_main_context_set_poll_func (context, timed_poll);
  while (!g_atomic_int_get (&quit_requested))
    {
      polled_ns = 0;
      iteration++;
      gint64 start = now_ns ();
      g_main_context_iteration (context, TRUE);
      gint64 held = now_ns () - start - polled_ns;
      g_mutex_lock (&held_lock);
      held_ns.push_back (held);
      g_mutex_unlock (&held_lock);
    }
}

void
quit_main_loop (void)
{
  g_atomic_int_set (&quit_requested, TRUE);
  g_main_context_wakeup (g_main_context_default ());
}

guint64
current_iteration (void)
{
  return iteration;
}

std::vector<gint64>
timed_iterations (void)
{
  g_mutex_lock (&held_lock);
  std::vector<gint64> held = held_ns;
  g_mutex_unlock (&held_lock);
  return held;
}

void
forget_iterations (void)
{
  g_mutex_lock (&held_lock);
  held_ns.clear ();
  g_mutex_unlock (&held_lock);
}

Waiter::Waiter ()
{
  g_mutex_init (&mutex);
  g_cond_init (&cond);
}

Waiter::~Waiter ()
{
  g_mutex_clear (&mutex);
  g_cond_clear (&cond);
}

void
Waiter::wait ()
{
  g_mutex_lock (&mutex);
  while (!done)
    g_cond_wait (&cond, &mutex);
  g_mutex_unlock (&mutex);
}

gboolean
waiter_run (gpointer data)
{
  Waiter *waiter = (Waiter *) data;
  if (waiter->work)
    waiter->work ();
  g_mutex_lock (&waiter->mutex);
  waiter->done = TRUE;
  g_cond_signal (&waiter->cond);
  g_mutex_unlock (&waiter->mutex);
  return G_SOURCE_REMOVE;
}

void
run_on (GMainContext *context, gint priority, std::function<void ()> work)
{
  Waiter waiter;
  waiter.work = std::move (work);

  GSource *source = g_idle_source_new ();
  g_source_set_priority (source, priority);
  g_source_set_callback (source, waiter_run, &waiter, NULL);
  g_source_attach (source, context);
  g_source_unref (source);
  waiter.wait ();
}

void
run_on_main (gint priority, std::function<void ()> work)
{
  run_on (g_main_context_default (), priority, std::move (work));
}
