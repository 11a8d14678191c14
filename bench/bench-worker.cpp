/* The benchmark worker: a host that loads the plugin, runs its own main loop
 * on the main thread (timing how long each iteration holds it), and on its
 * command thread makes the writes the driver (rotation-bench) asks for:
 * through the plugin (a channel's setter), or directly with GIO as
 * references and as the other designs a writer could have. A message filter
 * on the shared connection counts the bus messages each kind of write sends.
 * Every result goes out on stdout as one line, after the timed work. It
 * shares its core with the stand-in host (host-core.h) but stays a program
 * of its own: its timed poll and callgrind hooks stay out of the host that
 * the tests run under memcheck. */
#include <gio/gio.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <functional>
#include <string>
#include <vector>

#ifdef HAVE_CALLGRIND_H
#include <valgrind/callgrind.h>
#endif

#include "host-core.h"
#include "line-output.h"
#include "stand-in-lines.h"
#include "stand-in-names.h"
#include "write-kinds.h"

/* ---- Timing of the main loop ---- */

static gint64
now_ns (void)
{
  struct timespec ts;
  clock_gettime (CLOCK_MONOTONIC, &ts);
  return (gint64) ts.tv_sec * 1000000000 + ts.tv_nsec;
}

static GMainContext *main_context;
static gint64 polled_ns; /* main thread only: time in poll this iteration */
static GMutex held_lock;
static std::vector<gint64> held_ns; /* per iteration, since the last reset */
static gboolean quit_requested;
static guint64 iteration; /* main thread only: the iteration running */

/* The main context's poll, timed: an iteration holds the loop for its whole
 * duration less the time it waited in here. */
static gint
timed_poll (GPollFD *fds, guint n_fds, gint timeout)
{
  gint64 start = now_ns ();
  gint result = g_poll (fds, n_fds, timeout);
  polled_ns += now_ns () - start;
  return result;
}

static void
run_main_loop (void)
{
  g_main_context_set_poll_func (main_context, timed_poll);
  while (!g_atomic_int_get (&quit_requested))
    {
      polled_ns = 0;
      iteration++;
      gint64 start = now_ns ();
      g_main_context_iteration (main_context, TRUE);
      gint64 held = now_ns () - start - polled_ns;
      g_mutex_lock (&held_lock);
      held_ns.push_back (held);
      g_mutex_unlock (&held_lock);
    }
}

/* One thread waits for another to run something: made and waited for on
 * the waiting thread, run (waiter_run()) on the other. */
struct Waiter
{
  GMutex mutex;
  GCond cond;
  gboolean done = FALSE;
  std::function<void ()> work;

  Waiter ()
  {
    g_mutex_init (&mutex);
    g_cond_init (&cond);
  }
  ~Waiter ()
  {
    g_mutex_clear (&mutex);
    g_cond_clear (&cond);
  }
  /* Until waiter_run() has run. */
  void wait ()
  {
    g_mutex_lock (&mutex);
    while (!done)
      g_cond_wait (&cond, &mutex);
    g_mutex_unlock (&mutex);
  }
};

static gboolean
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

/* Runs @work on the main thread in an iteration of its own, at @priority,
 * and waits for it. At G_PRIORITY_LOW it runs after everything of default
 * priority that was ready when it was queued. */
static void
run_on (GMainContext *context, gint priority, std::function<void ()> work = nullptr)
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

static void
run_on_main (gint priority, std::function<void ()> work = nullptr)
{
  run_on (main_context, priority, std::move (work));
}

/* ---- The writes ---- */

static GArray *channels; /* host_channels(): every element a channel */
static GDBusConnection *system_bus; /* the shared connection, as GIO gives it */
static gint next_value = 1;

/* Each channel's object path, made once as the plugin makes its channels'
 * paths once for their changes (channel_paths_make()). */
static std::vector<std::string> channel_paths;

static void
channel_paths_make (void)
{
  for (guint i = 0; i < channels->len; i++)
    {
      char path[64];
      g_snprintf (path, sizeof path, CHANNEL_PATH_FORMAT, i + 1);
      channel_paths.push_back (path);
    }
}

static const gchar *
channel_path (guint index)
{
  return channel_paths[index].c_str ();
}

/* Without host_channel()'s checks, which the timed writes need not pay. */
static SimChannel *
channel_at (guint index)
{
  return g_array_index (channels, SimChannel *, index);
}

static void
check (gboolean ok, GError *error, const char *what)
{
  if (!ok)
    {
      fprintf (stderr, "worker: %s failed: %s\n", what, error ? error->message : "?");
      exit (1);
    }
}

/* A fresh proxy with @flags, a synchronous Set, the release. Inlined, so
 * that callgrind gives its calls to the write that uses it. */
static inline __attribute__ ((always_inline)) void
write_through_fresh_proxy (const gchar *path, gint32 value, GDBusProxyFlags flags,
                           const char *what)
{
  GError *error = NULL;
  GDBusProxy *proxy = g_dbus_proxy_new_for_bus_sync (
      G_BUS_TYPE_SYSTEM, flags, NULL, STREAMER_BUS_NAME, path,
      "org.freedesktop.DBus.Properties", NULL, &error);
  check (proxy != NULL, error, what);
  GVariant *reply = g_dbus_proxy_call_sync (
      proxy, "Set",
      g_variant_new ("(ssv)", CHANNEL_INTERFACE, ROTATION_PROPERTY, g_variant_new_int32 (value)),
      G_DBUS_CALL_FLAGS_NONE, -1, NULL, &error);
  check (reply != NULL, error, what);
  g_variant_unref (reply);
  g_object_unref (proxy);
}

/* Reference (i): the sequence the plugin's design makes for one write, a
 * fresh proxy with the plugin's flags, a synchronous Set, the release. Out
 * of line, so that callgrind gives its calls to it by name. */
__attribute__ ((noinline)) static void
designed_write (guint index, gint32 value)
{
  const gchar *path = channel_path (index);
  write_through_fresh_proxy (
      path, value,
      (GDBusProxyFlags) (G_DBUS_PROXY_FLAGS_DO_NOT_LOAD_PROPERTIES |
                         G_DBUS_PROXY_FLAGS_DO_NOT_CONNECT_SIGNALS),
      "the designed write");
}

/* The designed sequence with G_DBUS_PROXY_FLAGS_DO_NOT_AUTO_START added. */
static void
no_auto_start_write (guint index, gint32 value)
{
  const gchar *path = channel_path (index);
  write_through_fresh_proxy (
      path, value,
      (GDBusProxyFlags) (G_DBUS_PROXY_FLAGS_DO_NOT_LOAD_PROPERTIES |
                         G_DBUS_PROXY_FLAGS_DO_NOT_CONNECT_SIGNALS |
                         G_DBUS_PROXY_FLAGS_DO_NOT_AUTO_START),
      "the write without auto-start");
}

/* Reference (ii), the floor: one call of Set on the shared connection. */
static void
connection_write (guint index, gint32 value)
{
  const gchar *path = channel_path (index);
  GError *error = NULL;
  GVariant *reply = g_dbus_connection_call_sync (
      system_bus, STREAMER_BUS_NAME, path, "org.freedesktop.DBus.Properties", "Set",
      g_variant_new ("(ssv)", CHANNEL_INTERFACE, ROTATION_PROPERTY, g_variant_new_int32 (value)),
      NULL, G_DBUS_CALL_FLAGS_NONE, -1, NULL, &error);
  check (reply != NULL, error, "Set on the connection");
  g_variant_unref (reply);
}

/* One proxy per channel, made with the plugin's flags and kept: a write is
 * the Set alone. The proxies follow the name's owner, and every proxy made
 * for the name (the plugin's too) joins one list of subscribers to its
 * owner changes, so they exist only while the driver wants them ("keep" /
 * "unkeep"), not while the plugin is measured. They are made on a thread of
 * their own whose context runs: the streamer's appearances reach each of
 * them there, not in the main loop's iteration being measured. */
static GPtrArray *kept_proxies;
static GMainContext *kept_context;

static gpointer
run_kept_context (gpointer data G_GNUC_UNUSED)
{
  g_main_context_push_thread_default (kept_context);
  GMainLoop *loop = g_main_loop_new (kept_context, FALSE);
  g_main_loop_run (loop); /* for the life of the process */
  return NULL;
}

/* Runs on the kept proxies' thread: proxies for the first @count channels
 * (all with 0). */
static void
make_kept_proxies (guint count)
{
  if (count == 0 || count > channels->len)
    count = channels->len;
  for (guint i = kept_proxies->len; i < count; i++)
    {
      GError *error = NULL;
      GDBusProxy *proxy = g_dbus_proxy_new_for_bus_sync (
          G_BUS_TYPE_SYSTEM,
          (GDBusProxyFlags) (G_DBUS_PROXY_FLAGS_DO_NOT_LOAD_PROPERTIES |
                             G_DBUS_PROXY_FLAGS_DO_NOT_CONNECT_SIGNALS),
          NULL, STREAMER_BUS_NAME, channel_path (i), "org.freedesktop.DBus.Properties", NULL,
          &error);
      check (proxy != NULL, error, "kept proxy");
      g_ptr_array_add (kept_proxies, proxy);
    }
}

static void
kept_proxy_write (guint index, gint32 value)
{
  GError *error = NULL;
  if (index >= kept_proxies->len)
    {
      fprintf (stderr, "worker: no kept proxy for channel %u (\"keep\" first)\n", index + 1);
      exit (1);
    }
  GVariant *reply = g_dbus_proxy_call_sync (
      G_DBUS_PROXY (g_ptr_array_index (kept_proxies, index)), "Set",
      g_variant_new ("(ssv)", CHANNEL_INTERFACE, ROTATION_PROPERTY, g_variant_new_int32 (value)),
      G_DBUS_CALL_FLAGS_NONE, -1, NULL, &error);
  check (reply != NULL, error, "Set through a kept proxy");
  g_variant_unref (reply);
}

/* Through the plugin: the host's setter, which returns after the plugin's
 * write. */
static void
write_through_plugin (guint index, gint32 value)
{
  sim_channel_set_rotation (channel_at (index), value);
}

/* The writers of write-kinds.h, by letter; the limit's has none (its full
 * write is pipelined_full_write()). */
struct Writer
{
  char letter;
  void (*write) (guint index, gint32 value);
};
#define WRITER_ENTRY(letter, writer, name, sequence, tables) { letter, writer },
static const Writer writers[] = { BENCH_WRITE_KINDS (WRITER_ENTRY) };
#undef WRITER_ENTRY

static void (*writer_of (char letter)) (guint, gint32)
{
  for (const Writer &w : writers)
    if (w.letter == letter)
      return w.write;
  return nullptr;
}

/* One write of @kind to channel @index. Out of line: callgrind's split of
 * the instructions starts from it. */
__attribute__ ((noinline)) static void
write_one (char kind, guint index)
{
  writer_of (kind) (index, next_value++);
}

/* The limit: the full write as asynchronous Sets on the shared connection,
 * as many in flight as the bus lets one connection have replies pending
 * (max_replies_per_connection), started and collected on the main loop. */
enum { PIPELINE_DEPTH = 128 };

struct Pipeline
{
  guint started = 0, answered = 0;
  gint64 start_ns = 0, duration_ns = 0;
  Waiter *done = nullptr;
};

static void pipeline_start_next (Pipeline *pipeline);

static void
pipeline_answered (GObject *source, GAsyncResult *result, gpointer data)
{
  Pipeline *pipeline = (Pipeline *) data;
  GError *error = NULL;
  GVariant *reply = g_dbus_connection_call_finish (G_DBUS_CONNECTION (source), result, &error);
  check (reply != NULL, error, "pipelined Set");
  g_variant_unref (reply);
  if (++pipeline->answered == channels->len)
    {
      pipeline->duration_ns = now_ns () - pipeline->start_ns;
      waiter_run (pipeline->done);
      return;
    }
  pipeline_start_next (pipeline);
}

static void
pipeline_start_next (Pipeline *pipeline)
{
  if (pipeline->started == channels->len)
    return;
  char path[64];
  g_snprintf (path, sizeof path, CHANNEL_PATH_FORMAT, ++pipeline->started);
  g_dbus_connection_call (
      system_bus, STREAMER_BUS_NAME, path, "org.freedesktop.DBus.Properties", "Set",
      g_variant_new ("(ssv)", CHANNEL_INTERFACE, ROTATION_PROPERTY, g_variant_new_int32 (next_value++)),
      NULL, G_DBUS_CALL_FLAGS_NONE, -1, NULL, pipeline_answered, pipeline);
}

/* Runs the pipelined full write from the main loop and waits for its last
 * reply; returns its duration in nanoseconds. */
static gint64
pipelined_full_write (void)
{
  Waiter done;
  Pipeline pipeline;
  pipeline.done = &done;

  run_on_main (G_PRIORITY_DEFAULT, [&] {
    pipeline.start_ns = now_ns ();
    if (channels->len == 0)
      waiter_run (&done);
    for (guint k = 0; k < PIPELINE_DEPTH; k++)
      pipeline_start_next (&pipeline);
  });
  done.wait ();
  return pipeline.duration_ns;
}

/* ---- The plugin's handler, timed from the worker's own watches ---- */

/* Two watches of the streamer's name on the shared connection, one made
 * before the plugin's entry and one after it: GIO calls a name's watches
 * in the order they were made, so at an appearance the first is called
 * right before the plugin's handler and the second right after it. They
 * stamp the times, and when armed ("arm KIND [after]") one of them makes
 * KIND's N writes, as the plugin's full write would: the first right after
 * the name change, before the plugin's handler, or the second right after
 * that handler. Main thread only. */
struct PluginWatch
{
  char armed;                   /* the kind to write, or 0 */
  gint64 start_ns, end_ns;      /* this watch's handler */
  guint64 iteration;            /* of the main loop it ran in */
};
static PluginWatch before_plugin, after_plugin;

static void
write_all (char kind)
{
  if (kind != 0)
    for (guint i = 0; i < channels->len; i++)
      write_one (kind, i);
}

static void
on_plugin_watch_appeared (GDBusConnection *, const gchar *, const gchar *, gpointer data)
{
  PluginWatch *watch = static_cast<PluginWatch *> (data);
  watch->start_ns = now_ns ();
  watch->iteration = iteration;
  write_all (watch->armed);
  watch->armed = 0;
  watch->end_ns = now_ns ();
}

static guint
watch_streamer (PluginWatch *watch)
{
  return g_bus_watch_name (G_BUS_TYPE_SYSTEM, STREAMER_BUS_NAME, G_BUS_NAME_WATCHER_FLAGS_NONE,
                           on_plugin_watch_appeared, NULL, watch, NULL);
}

/* ---- Counting bus messages ---- */

/* Runs on GDBus's worker thread for every message that goes out on the
 * shared connection: while counting, notes each method call, and whether
 * its sender waits for a reply. */
static gint counting;
static GMutex count_lock;
static guint calls_awaited, calls_unanswered;
static std::string call_names;

static GDBusMessage *
count_messages (GDBusConnection *connection G_GNUC_UNUSED, GDBusMessage *message,
                gboolean incoming, gpointer data G_GNUC_UNUSED)
{
  if (incoming || !g_atomic_int_get (&counting) ||
      g_dbus_message_get_message_type (message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL)
    return message;
  gboolean no_reply =
      (g_dbus_message_get_flags (message) & G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED) != 0;
  g_mutex_lock (&count_lock);
  (no_reply ? calls_unanswered : calls_awaited)++;
  std::string name = g_dbus_message_get_member (message);
  if (call_names.find (name) == std::string::npos)
    call_names += (call_names.empty () ? "" : ",") + name + (no_reply ? "(no reply)" : "");
  g_mutex_unlock (&count_lock);
  return message;
}

/* ---- Commands ---- */

/* They all run on the command thread, one after the other: what each times
 * is done (or waited for on the main loop) before the next line is read. */

/* "fwd K": K rounds of one write of each kind to channel 1, the order
 * rotating from round to round; each write timed from the calling thread. */
static void
forward (const StandInCall &call)
{
  struct Sample { char kind; gint64 start, duration; };
  std::vector<Sample> samples;
  int rounds = call.int_at (0);
  std::vector<char> kinds = write_kinds_in (WRITE_IN_SINGLE);

  for (int k = 0; k < rounds; k++)
    for (size_t j = 0; j < kinds.size (); j++)
      {
        char kind = kinds[((size_t) k + j) % kinds.size ()];
        gint64 start = now_ns ();
        write_one (kind, 0);
        samples.push_back ({ kind, start, now_ns () - start });
      }
  for (auto &s : samples)
    sim_output ("w %c %" G_GINT64_FORMAT " %" G_GINT64_FORMAT, s.kind, s.start, s.duration);
}

/* "batch KIND": one write of the kind to every channel, back to back, on the
 * main thread in one iteration: what the full write does, without the
 * plugin. */
static void
batch (const StandInCall &call)
{
  char kind = call.word_at (0)[0];
  gint64 duration = 0;
  if (writer_of (kind) == nullptr)
    duration = pipelined_full_write ();
  else
    run_on_main (G_PRIORITY_DEFAULT, [&] {
      gint64 start = now_ns ();
      for (guint i = 0; i < channels->len; i++)
        write_one (kind, i);
      duration = now_ns () - start;
    });
  sim_output ("ok batch %c %" G_GINT64_FORMAT, kind, duration);
}

/* Waits until every message the bus sent before now has been read and
 * whatever it queued on the main context has run: the reply to a call on
 * the shared connection comes after them on the same socket. */
static void
sync_with_bus (void)
{
  GError *error = NULL;
  check (host_bus_round_trip (&error), error, "GetId");
  run_on_main (G_PRIORITY_LOW);
}

static void
reset_hold (const StandInCall &)
{
  sync_with_bus ();
  g_mutex_lock (&held_lock);
  held_ns.clear ();
  g_mutex_unlock (&held_lock);
}

/* "hold": the longest iteration since the last reset and the sum of the
 * others, once the main loop has finished what it was doing. */
static void
report_hold (const StandInCall &)
{
  run_on_main (G_PRIORITY_LOW);
  g_mutex_lock (&held_lock);
  std::vector<gint64> held = held_ns;
  g_mutex_unlock (&held_lock);
  gint64 max = 0, sum = 0;
  for (gint64 h : held)
    {
      max = MAX (max, h);
      sum += h;
    }
  sim_output ("ok hold %" G_GINT64_FORMAT " %" G_GINT64_FORMAT " %zu", max, sum - max,
              held.size ());
}

/* "trips KIND": the bus messages of one write of the kind to channel 1 ('l':
 * of the pipelined full write, all channels), once all of them have gone
 * out. */
static void
count_trips (const StandInCall &call)
{
  char kind = call.word_at (0)[0];
  g_dbus_connection_flush_sync (system_bus, NULL, NULL);
  g_mutex_lock (&count_lock);
  calls_awaited = calls_unanswered = 0;
  call_names.clear ();
  g_mutex_unlock (&count_lock);
  g_atomic_int_set (&counting, TRUE);
  if (writer_of (kind) == nullptr)
    pipelined_full_write ();
  else
    write_one (kind, 0);
  g_dbus_connection_flush_sync (system_bus, NULL, NULL);
  run_on_main (G_PRIORITY_LOW);
  g_dbus_connection_flush_sync (system_bus, NULL, NULL);
  g_atomic_int_set (&counting, FALSE);
  g_mutex_lock (&count_lock);
  sim_output ("ok trips %c %u %u %s", kind, calls_awaited, calls_unanswered,
              call_names.empty () ? "-" : call_names.c_str ());
  g_mutex_unlock (&count_lock);
}

/* "keep [N]": proxies kept for the first N channels (all without N). */
static void
keep_proxies (const StandInCall &call)
{
  guint count = (guint) call.int_at (0);
  run_on (kept_context, G_PRIORITY_DEFAULT, [count] { make_kept_proxies (count); });
}

static void
release_kept_proxies (const StandInCall &)
{
  /* Released on their thread, where their releases queue sources; the next
   * iteration there runs them. */
  run_on (kept_context, G_PRIORITY_DEFAULT, [] { g_ptr_array_set_size (kept_proxies, 0); });
  run_on (kept_context, G_PRIORITY_LOW);
}

/* "writes KIND N": untimed writes of one kind, for the instruction counts. */
static void
untimed_writes (const StandInCall &call)
{
  char kind = call.word_at (0)[0];
  int count = call.int_at (1);
  for (int k = 0; k < count; k++)
    write_one (kind, 0);
}

#ifdef HAVE_CALLGRIND_H
/* callgrind's counts start again, once the main loop is idle. */
static void
zero_counts (const StandInCall &)
{
  run_on_main (G_PRIORITY_LOW);
  CALLGRIND_ZERO_STATS;
}

/* "cdump NAME": callgrind dumps its counts since the last zeroing. */
static void
dump_counts (const StandInCall &call)
{
  run_on_main (G_PRIORITY_LOW);
  CALLGRIND_DUMP_STATS_AT (call.word_at (0));
}
#endif

/* "arm KIND [after]": the next appearance makes KIND's N writes right
 * before the plugin's handler (with "after": right after it). */
static void
arm (const StandInCall &call)
{
  char kind = call.word_at (0)[0];
  bool after = g_strcmp0 (call.word_at (1), "after") == 0;
  run_on_main (G_PRIORITY_DEFAULT, [kind, after] { (after ? after_plugin : before_plugin).armed = kind; });
}

/* "appeared": of the last appearance, in nanoseconds, the armed writes made
 * before the plugin's handler (0 if none), the handler (from the end of
 * those to the second watch), the armed writes made after it (0 if none),
 * and whether both watches ran in the same iteration of the main loop (1)
 * or not (0). */
static void
report_appeared (const StandInCall &)
{
  run_on_main (G_PRIORITY_LOW, [] {
    sim_output ("ok appeared %" G_GINT64_FORMAT " %" G_GINT64_FORMAT " %" G_GINT64_FORMAT " %d",
                before_plugin.end_ns - before_plugin.start_ns,
                after_plugin.start_ns - before_plugin.end_ns,
                after_plugin.end_ns - after_plugin.start_ns,
                before_plugin.iteration == after_plugin.iteration ? 1 : 0);
  });
}

/* A kind's letter that names a row of write_kinds (@need_writer: one with
 * a writer). */
static Check
check_kind (const StandInCall &call, bool need_writer)
{
  const char *word = call.word_at (0);
  const WriteKind *kind = word[0] != 0 && word[1] == 0 ? write_kind (word[0]) : nullptr;
  if (kind != nullptr && (!need_writer || writer_of (kind->letter) != nullptr))
    return Check::TAKEN;
  sim_output ("error: no write kind '%s' (%s)", word, call.command->verb);
  return Check::REFUSED;
}

static Check
any_kind (const StandInCall &call)
{
  return check_kind (call, false);
}

static Check
kind_with_writer (const StandInCall &call)
{
  return check_kind (call, true);
}

/* Ends the timed main loop, and with it the worker. */
static void
quit (const StandInCall &)
{
  g_atomic_int_set (&quit_requested, TRUE);
  g_main_context_wakeup (main_context);
}

static const StandInCommand commands[] = {
  { "sync", "", RunsOn::COMMAND_THREAD, [] (const StandInCall &) { sync_with_bus (); },
    Answer::OK_VERB, NULL },
  { "hold-reset", "", RunsOn::COMMAND_THREAD, reset_hold, Answer::OK_VERB, NULL },
  { "hold", "", RunsOn::COMMAND_THREAD, report_hold, Answer::BY_HANDLER, NULL },
  { "fwd", "K", RunsOn::COMMAND_THREAD, forward, Answer::OK_VERB, NULL },
  { "batch", "KIND", RunsOn::COMMAND_THREAD, batch, Answer::BY_HANDLER, any_kind },
  { "trips", "KIND", RunsOn::COMMAND_THREAD, count_trips, Answer::BY_HANDLER, any_kind },
  { "arm", "KIND [after]", RunsOn::COMMAND_THREAD, arm, Answer::OK_VERB, kind_with_writer },
  { "appeared", "", RunsOn::COMMAND_THREAD, report_appeared, Answer::BY_HANDLER, NULL },
  { "keep", "[N]", RunsOn::COMMAND_THREAD, keep_proxies, Answer::OK_VERB, NULL },
  { "unkeep", "", RunsOn::COMMAND_THREAD, release_kept_proxies, Answer::OK_VERB, NULL },
  { "writes", "KIND N", RunsOn::COMMAND_THREAD, untimed_writes, Answer::OK_VERB,
    kind_with_writer },
#ifdef HAVE_CALLGRIND_H
  { "czero", "", RunsOn::COMMAND_THREAD, zero_counts, Answer::OK_VERB, NULL },
  { "cdump", "NAME", RunsOn::COMMAND_THREAD, dump_counts, Answer::OK_VERB, NULL },
#endif
  /* No answer: the worker ends. */
  { "quit", "", RunsOn::COMMAND_THREAD, quit, Answer::BY_HANDLER, NULL },
};

/* The host's log handler: the plugin logs its debug messages all the time,
 * and a host that does not want them drops them here, cheaply. Warnings and
 * worse go to stderr, where the driver shows them. Any thread. */
static void
log_handler (const gchar *domain, GLogLevelFlags level, const gchar *message,
             gpointer user_data G_GNUC_UNUSED)
{
  if (level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING))
    fprintf (stderr, "worker: [%s] %s\n", domain ? domain : "plugin", message);
}

int
main (int argc, char **argv)
{
  g_autofree gchar *plugin_path = NULL;
  HostChannels options;
  options.count = 1;
  GOptionEntry entries[] = {
    { "plugin", 0, 0, G_OPTION_ARG_FILENAME, &plugin_path, "The plugin to load", "PATH" },
    { "channels", 0, 0, G_OPTION_ARG_INT, &options.count, "Number of channels (1)", "N" },
    { NULL, 0, 0, G_OPTION_ARG_NONE, NULL, NULL, NULL },
  };
  g_autoptr(GOptionContext) context = g_option_context_new ("- the benchmarks' host");
  g_option_context_add_main_entries (context, entries, NULL);
  g_autoptr(GError) error = NULL;
  if (!g_option_context_parse (context, &argc, &argv, &error) || plugin_path == NULL)
    {
      fprintf (stderr, "%s\n", error ? error->message : "--plugin is required");
      return 2;
    }

  g_log_set_default_handler (log_handler, NULL);
  main_context = g_main_context_default ();

  /* The stand-in host's channels, printing nothing: a change costs its
   * store under the channel's lock and the notification. */
  sim_channel_set_quiet (TRUE);
  host_make (options);
  channels = host_channels ();
  channel_paths_make ();

  system_bus = g_bus_get_sync (G_BUS_TYPE_SYSTEM, NULL, &error);
  check (system_bus != NULL, error, "connecting to the system bus");

  watch_streamer (&before_plugin);
  gboolean entry_result;
  if (!host_load_plugin (plugin_path, &entry_result))
    return 1;
  if (!entry_result)
    {
      fprintf (stderr, "worker: the plugin's entry failed\n");
      return 1;
    }
  watch_streamer (&after_plugin);

  g_dbus_connection_add_filter (system_bus, count_messages, NULL, NULL);

  kept_proxies = g_ptr_array_new_with_free_func (g_object_unref);
  kept_context = g_main_context_new ();
  g_thread_unref (g_thread_new ("kept-proxies", run_kept_context, NULL));

  static const StandInCommandTable table = { commands, G_N_ELEMENTS (commands), main_context,
                                          "quit" };
  stand_in_start_command_thread (&table);
  sim_output (HOST_READY_LINE);
  run_main_loop ();
  /* The plugin keeps the channels for the life of the process. */
  return 0;
}
