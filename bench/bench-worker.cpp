/* The benchmark worker: a host that loads the plugin, runs its own main loop
 * on the main thread (timing how long each iteration holds it), and on its
 * command thread makes the writes the driver (rotation-bench) asks for:
 * through the plugin (a channel's setter), or directly with GIO as
 * references and as the other designs a writer could have. Every result
 * goes out on stdout as one line, after the timed work. It shares its core
 * with the stand-in host (host-core.h) but stays a program of its own: its
 * timed poll and callgrind hooks stay out of the host that the tests run
 * under memcheck.
 *
 * This file is its commands and its start; the parts: worker-loop.cpp the
 * timed main loop and running work on it, worker-writes.cpp the writers of
 * write-kinds.h, kept-proxies.cpp the proxies kept per channel on a thread
 * of their own, pipelined-write.cpp the limit, appearance-watches.cpp the
 * watches that time the plugin's handler, call-counter.cpp the bus calls a
 * write sends. */
#include <gio/gio.h>
#include <stdio.h>

#include <string>
#include <vector>

#ifdef HAVE_CALLGRIND_H
#include <valgrind/callgrind.h>
#endif

#include "appearance-watches.h"
#include "call-counter.h"
#include "host-core.h"
#include "kept-proxies.h"
#include "line-output.h"
#include "pipelined-write.h"
#include "stand-in-lines.h"
#include "worker-loop.h"
#include "worker-writes.h"
#include "write-kinds.h"

/* The commands all run on the command thread, one after the other: what
 * each times is done (or waited for on the main loop) before the next line
 * is read. */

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
    sim_output (WORKER_WRITE " %c %" G_GINT64_FORMAT " %" G_GINT64_FORMAT, s.kind, s.start,
                s.duration);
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
      write_all (kind);
      duration = now_ns () - start;
    });
  sim_output ("%s %c %" G_GINT64_FORMAT, worker_words::batch.answers[0], kind, duration);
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
  forget_iterations ();
}

/* "hold": the longest iteration since the last reset and the sum of the
 * others, once the main loop has finished what it was doing. */
static void
report_hold (const StandInCall &)
{
  run_on_main (G_PRIORITY_LOW);
  std::vector<gint64> held = timed_iterations ();
  gint64 max = 0, sum = 0;
  for (gint64 h : held)
    {
      max = MAX (max, h);
      sum += h;
    }
  sim_output ("%s %" G_GINT64_FORMAT " %" G_GINT64_FORMAT " %zu", worker_words::hold.answers[0],
              max, sum - max, held.size ());
}

/* "trips KIND": the bus messages of one write of the kind to channel 1 (the
 * limit's: of the pipelined full write, all channels), once all of them
 * have gone out. */
static void
count_trips (const StandInCall &call)
{
  char kind = call.word_at (0)[0];
  g_dbus_connection_flush_sync (shared_bus (), NULL, NULL);
  call_counter_start ();
  if (writer_of (kind) == nullptr)
    pipelined_full_write ();
  else
    write_one (kind, 0);
  g_dbus_connection_flush_sync (shared_bus (), NULL, NULL);
  run_on_main (G_PRIORITY_LOW);
  g_dbus_connection_flush_sync (shared_bus (), NULL, NULL);
  CallCount count = call_counter_stop ();
  sim_output ("%s %c %u %u %s", worker_words::trips.answers[0], kind, count.awaited,
              count.unanswered, count.names.empty () ? "-" : count.names.c_str ());
}

/* "keep [N]": proxies kept for the first N channels (all without N). */
static void
keep (const StandInCall &call)
{
  keep_proxies ((guint) call.int_at (0));
}

static void
unkeep (const StandInCall &)
{
  release_kept_proxies ();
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
  arm_watch (kind, after);
}

/* "appeared": of the last appearance, the armed writes made before the
 * plugin's handler, the handler, the armed writes made after it, and
 * whether both watches ran in the same iteration of the main loop. */
static void
report_appeared (const StandInCall &)
{
  AppearanceTimes t = last_appearance ();
  sim_output ("%s %" G_GINT64_FORMAT " %" G_GINT64_FORMAT " %" G_GINT64_FORMAT " %d",
              worker_words::appeared.answers[0], t.before_writes, t.plugin, t.after_writes,
              t.same_iteration ? 1 : 0);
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
  sim_output (ERROR_START "no write kind '%s' (%s)", word, call.command->words->verb);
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
  quit_main_loop ();
}

/* In the order of worker_words::all, the list that an unknown command
 * gets. */
static const StandInCommand commands[] = {
  { &worker_words::sync, RunsOn::COMMAND_THREAD, [] (const StandInCall &) { sync_with_bus (); },
    NULL },
  { &worker_words::hold_reset, RunsOn::COMMAND_THREAD, reset_hold, NULL },
  { &worker_words::hold, RunsOn::COMMAND_THREAD, report_hold, NULL },
  { &worker_words::fwd, RunsOn::COMMAND_THREAD, forward, NULL },
  { &worker_words::batch, RunsOn::COMMAND_THREAD, batch, any_kind },
  { &worker_words::trips, RunsOn::COMMAND_THREAD, count_trips, any_kind },
  { &worker_words::arm, RunsOn::COMMAND_THREAD, arm, kind_with_writer },
  { &worker_words::appeared, RunsOn::COMMAND_THREAD, report_appeared, NULL },
  { &worker_words::keep, RunsOn::COMMAND_THREAD, keep, NULL },
  { &worker_words::unkeep, RunsOn::COMMAND_THREAD, unkeep, NULL },
  { &worker_words::writes, RunsOn::COMMAND_THREAD, untimed_writes, kind_with_writer },
#ifdef HAVE_CALLGRIND_H
  { &worker_words::czero, RunsOn::COMMAND_THREAD, zero_counts, NULL },
  { &worker_words::cdump, RunsOn::COMMAND_THREAD, dump_counts, NULL },
#endif
  { &worker_words::quit, RunsOn::COMMAND_THREAD, quit, NULL },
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

  /* The stand-in host's channels, printing nothing: a change costs its
   * store under the channel's lock and the notification. */
  sim_channel_set_quiet (TRUE);
  host_make (options);

  GDBusConnection *system_bus = g_bus_get_sync (G_BUS_TYPE_SYSTEM, NULL, &error);
  check (system_bus != NULL, error, "connecting to the system bus");
  writes_setup (host_channels (), system_bus);

  watch_before_plugin ();
  gboolean entry_result;
  if (!host_load_plugin (plugin_path, &entry_result))
    return 1;
  if (!entry_result)
    {
      fprintf (stderr, "worker: the plugin's entry failed\n");
      return 1;
    }
  watch_after_plugin ();

  call_counter_install (system_bus);
  kept_proxies_start ();

  static const StandInCommandTable table = { commands, G_N_ELEMENTS (commands),
                                             g_main_context_default (), &worker_words::quit };
  stand_in_start_command_thread (&table);
  sim_output (HOST_READY_LINE);
  run_main_loop ();
  /* The plugin keeps the channels for the life of the process. */
  return 0;
}
