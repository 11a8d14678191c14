/* The worker's main loop, on the main thread and the global default
 * context, timed per iteration: how long each iteration held the loop, less
 * the time it waited in poll. And the way other threads run work on a main
 * context and wait for it (a Waiter). */
#pragma once

#include <glib.h>

#include <functional>
#include <vector>

/* CLOCK_MONOTONIC in nanoseconds: every time the worker reports. */
gint64 now_ns (void);

/* Runs the timed loop on the main thread until quit_main_loop(). */
void run_main_loop (void);
/* Any thread: ends run_main_loop(). */
void quit_main_loop (void);
/* Main thread only: the number of the iteration running. */
guint64 current_iteration (void);
/* Any thread: the iterations timed since the last forget_iterations(), in
 * nanoseconds each. */
std::vector<gint64> timed_iterations (void);
void forget_iterations (void);

/* One thread waits for another to run something: made and waited for on
 * the waiting thread, run (waiter_run()) on the other. */
struct Waiter
{
  GMutex mutex;
  GCond cond;
  gboolean done = FALSE;
  std::function<void ()> work;

  Waiter ();
  ~Waiter ();
  /* Until waiter_run() has run. */
  void wait ();
};

/* Runs the waiter's work, then lets its thread go on (a GSourceFunc). */
gboolean waiter_run (gpointer waiter);

/* Runs @work on @context's thread in an iteration of its own, at
 * @priority, and waits for it. At G_PRIORITY_LOW it runs after everything
 * of default priority that was ready when it was queued. */
void run_on (GMainContext *context, gint priority, std::function<void ()> work = nullptr);
/* The same on the timed main loop. */
void run_on_main (gint priority, std::function<void ()> work = nullptr);
