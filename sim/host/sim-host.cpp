/* The stand-in host: loads a plugin as the host service does, hands it a
 * host object with a "channels" array, runs the main loop and takes line
 * commands on stdin to change the channels from the main thread or from
 * worker threads. */
#include <gio/gio.h>
#include <stdio.h>
#include <string.h>

#include <vector>

#include "host-core.h"
#include "line-output.h"
#include "stand-in-lines.h"

static GMainLoop *main_loop;

/* ---- What the commands do ---- */

static void
print_values (void)
{
  GArray *channels = host_channels ();
  g_autoptr(GString) line = g_string_new (HOST_VALUES);
  for (guint i = 0; channels != NULL && i < channels->len; i++)
    {
      SimChannel *channel = host_channel (i);
      if (channel != NULL)
        g_string_append_printf (line, " %d", sim_channel_get_rotation (channel));
      else
        g_string_append (line, " -");
    }
  sim_output ("%s", line->str);
}

/* The resident set size, from the kernel's accounting of this process. */
static void
print_rss (void)
{
  g_autofree gchar *status = NULL;
  const gchar *line = NULL;

  if (g_file_get_contents ("/proc/self/status", &status, NULL, NULL))
    line = strstr (status, "VmRSS:");
  sim_output ("%s %" G_GINT64_FORMAT " kB", host_words::rss.report,
              line ? g_ascii_strtoll (line + strlen ("VmRSS:"), NULL, 10) : (gint64) -1);
}

/* Runs on the main thread: once the round trip is answered, every signal the
 * bus sent before it is queued here, ahead of any command that comes
 * after. */
static void
sync_with_bus (const StandInCall &)
{
  if (!host_bus_round_trip (NULL))
    sim_output (ERROR_START "no round trip to the bus");
}

static void
report_finalized (gpointer data, GObject *where_the_object_was G_GNUC_UNUSED)
{
  sim_output ("host: channel %u finalized", GPOINTER_TO_UINT (data));
}

/* Runs on the main thread. Replaces the channel at the index by a new one
 * with the same rotation and drops the old one, so that it is finalised with
 * its signal connections; says so when it is: at once, or once the commands
 * on other threads that hold it (tset, the spinners) are done with it. */
static void
finalize_channel (const StandInCall &call)
{
  guint index = call.unsigned_at (0);
  SimChannel *old = host_replace_channel (
      index, sim_channel_new (index, sim_channel_get_rotation (host_channel (index))));
  g_object_weak_ref (G_OBJECT (old), report_finalized, GUINT_TO_POINTER (index));
  g_object_unref (old);
}

/* The commands on one channel hold it while they use it: "finalize" may drop
 * it from the array meanwhile. */
static void
set_rotation (const StandInCall &call)
{
  g_autoptr(SimChannel) channel = host_channel_ref (call.unsigned_at (0));
  if (channel != NULL)
    sim_channel_set_rotation (channel, call.int_at (1));
}

static void
notify_other (const StandInCall &call)
{
  g_autoptr(SimChannel) channel = host_channel_ref (call.unsigned_at (0));
  if (channel != NULL)
    sim_channel_emit_foreign_notify (channel);
}

static void
notify_uint (const StandInCall &call)
{
  g_autoptr(SimChannel) channel = host_channel_ref (call.unsigned_at (0));
  if (channel != NULL)
    sim_channel_emit_uint_notify (channel);
}

/* The unique name of the shared system connection, the one the plugin's
 * watch and writes use: what the tests look for in the bus's traffic. */
static void
print_bus_name (const StandInCall &)
{
  g_autoptr(GError) error = NULL;
  g_autoptr(GDBusConnection) bus = g_bus_get_sync (G_BUS_TYPE_SYSTEM, NULL, &error);
  sim_output ("%s %s", host_words::bus_name.report,
              bus ? g_dbus_connection_get_unique_name (bus) : "-");
}

/* Whether anything waits on the global default context, which a host
 * running its loop on a context of its own never runs. */
static void
print_pending_default (const StandInCall &)
{
  sim_output ("%s %s", host_words::pending_default.report,
              g_main_context_pending (g_main_context_default ()) ? "yes" : "no");
}

static void
quit (const StandInCall &)
{
  g_main_loop_quit (main_loop);
}

/* ---- Spinners: threads that change rotations without pause ---- */

struct Spinner
{
  guint thread;
  gint changes;       /* this many changes, */
  gint64 deadline;    /* or until then (monotonic time) if not 0 */
};

static gint spin_value = 1000; /* the values spinners set: each one once */
static gint spin_stop;         /* set by "spin-stop" */

/* One spinner's thread: change k of thread t goes to channel (k + t) modulo
 * the channel count, each change to a value never set before. */
static gpointer
spin_rotations (gpointer data)
{
  Spinner *spinner = (Spinner *) data;
  guint n_channels = host_channels ()->len;

  for (gint k = 0; spinner->deadline ? g_get_monotonic_time () < spinner->deadline
                                     : k < spinner->changes;
       k++)
    {
      if (g_atomic_int_get (&spin_stop))
        break;
      g_autoptr(SimChannel) channel = host_channel_ref ((k + spinner->thread) % n_channels);
      if (channel != NULL)
        sim_channel_set_rotation (channel, g_atomic_int_add (&spin_value, 1));
    }
  return NULL;
}

/* On a worker thread of its own: T spinners, each making N changes ("spin")
 * or changing for MS milliseconds ("spin-ms"), joined before the answer. */
static void
spin (const StandInCall &call)
{
  guint n_threads = call.unsigned_at (0);
  gint count = call.int_at (1);
  gint milliseconds = call.command->words == &host_words::spin_ms ? count : 0;
  std::vector<GThread *> threads;
  std::vector<Spinner> spinners (n_threads);

  g_atomic_int_set (&spin_stop, 0);
  for (guint t = 0; t < n_threads; t++)
    {
      spinners[t] = { t, milliseconds ? 0 : count,
                      milliseconds ? g_get_monotonic_time () + milliseconds * 1000 : 0 };
      threads.push_back (g_thread_new ("spin", spin_rotations, &spinners[t]));
    }
  for (GThread *thread : threads)
    g_thread_join (thread);
}

/* The running spinners stop; their command answers as they end. */
static void
stop_spinners (const StandInCall &)
{
  g_atomic_int_set (&spin_stop, 1);
}

/* ---- The command table ---- */

static Check
names_a_channel (const StandInCall &call)
{
  if (host_channel (call.unsigned_at (0)) != NULL)
    return Check::TAKEN;
  sim_output (ERROR_START "no channel %u", call.unsigned_at (0));
  return Check::REFUSED;
}

/* Spinners need channels to spin on. */
static Check
has_channels (const StandInCall &call)
{
  GArray *channels = host_channels ();
  if (channels != NULL && channels->len > 0)
    return Check::TAKEN;
  sim_output (ERROR_START "%s needs at least one channel", call.command->words->verb);
  return Check::REFUSED;
}

/* In the order of host_words::all, the list that an unknown command gets.
 * The commands on a channel and the spins answer with their arguments, once
 * done. */
static const StandInCommand commands[] = {
  { &host_words::set, RunsOn::MAIN_LOOP, set_rotation, names_a_channel },
  { &host_words::tset, RunsOn::WORKER_THREAD, set_rotation, names_a_channel },
  { &host_words::spin, RunsOn::WORKER_THREAD, spin, has_channels },
  { &host_words::spin_ms, RunsOn::WORKER_THREAD, spin, has_channels },
  { &host_words::spin_stop, RunsOn::COMMAND_THREAD, stop_spinners, NULL },
  { &host_words::notify_other, RunsOn::MAIN_LOOP, notify_other, names_a_channel },
  { &host_words::notify_uint, RunsOn::MAIN_LOOP, notify_uint, names_a_channel },
  { &host_words::finalize, RunsOn::MAIN_LOOP, finalize_channel, names_a_channel },
  /* A mark in the output, whatever the main loop and the workers do. */
  { &host_words::echo, RunsOn::COMMAND_THREAD, NULL, NULL },
  /* Answered when the main loop gets to it: shows how long it is held. */
  { &host_words::ping, RunsOn::MAIN_LOOP, NULL, NULL },
  { &host_words::bus_sync, RunsOn::MAIN_LOOP, sync_with_bus, NULL },
  { &host_words::bus_name, RunsOn::MAIN_LOOP, print_bus_name, NULL },
  { &host_words::print, RunsOn::MAIN_LOOP, [] (const StandInCall &) { print_values (); }, NULL },
  { &host_words::rss, RunsOn::MAIN_LOOP, [] (const StandInCall &) { print_rss (); }, NULL },
  { &host_words::pending_default, RunsOn::MAIN_LOOP, print_pending_default, NULL },
  { &host_words::quit, RunsOn::MAIN_LOOP, quit, NULL },
};

/* ---- Start ---- */

/* The shared system connection taken before the entry with exit-on-close
 * FALSE ("--no-exit-on-close=keep"): held for the life of the process. */
static GDBusConnection *kept_bus;

/* "keep": takes the shared system connection and sets its exit-on-close
 * FALSE, so that the bus going away does not end the host, and holds it;
 * "drop": the same, then drops the reference, as a host that only meant to
 * set the flag might. Before the entry: the plugin's watch and writes get
 * this connection if it is still there. */
static gboolean
take_shared_bus (const gchar *hold)
{
  if (g_strcmp0 (hold, "keep") != 0 && g_strcmp0 (hold, "drop") != 0)
    {
      fprintf (stderr, "--no-exit-on-close takes keep or drop, not '%s'\n", hold);
      return FALSE;
    }
  g_autoptr(GError) error = NULL;
  kept_bus = g_bus_get_sync (G_BUS_TYPE_SYSTEM, NULL, &error);
  if (kept_bus == NULL)
    {
      sim_output ("host: no system bus: %s", error->message);
      return TRUE;
    }
  g_dbus_connection_set_exit_on_close (kept_bus, FALSE);
  sim_output ("host: system bus exit-on-close FALSE (%s)", hold);
  if (g_str_equal (hold, "drop"))
    g_clear_object (&kept_bus);
  return TRUE;
}

int
main (int argc, char **argv)
{
  g_autofree gchar *plugin_path = NULL;
  g_autofree gchar *rotations = NULL;
  g_autofree gchar *rotation_type = NULL;
  g_autofree gchar *no_exit_on_close = NULL;
  HostChannels channels;
  gboolean own_context = FALSE;
  gboolean quiet = FALSE;
  gboolean glib_log = FALSE;
  GOptionEntry entries[] = {
    { "quiet", 'q', 0, G_OPTION_ARG_NONE, &quiet,
      "Print neither debug messages nor changes (for long runs)", NULL },
    { "glib-log", 0, 0, G_OPTION_ARG_NONE, &glib_log,
      "Keep GLib's default log output (stderr; debug only with G_MESSAGES_DEBUG) instead of "
      "printing log messages as lines", NULL },
    { "plugin", 'p', 0, G_OPTION_ARG_FILENAME, &plugin_path, "The plugin to load", "PATH" },
    { "channels", 'n', 0, G_OPTION_ARG_INT, &channels.count, "Number of channels (3)", "N" },
    { "rotations", 'r', 0, G_OPTION_ARG_STRING, &rotations,
      "Starting rotations, comma-separated (default 0,90,180,...)", "R,R,..." },
    { "no-channel-array", 0, 0, G_OPTION_ARG_NONE, &channels.no_array,
      "Give no array for \"channels\"", NULL },
    { "own-context", 0, 0, G_OPTION_ARG_NONE, &own_context,
      "Run the main loop on a context of its own, pushed as thread-default", NULL },
    { "null-channel", 0, 0, G_OPTION_ARG_INT, &channels.null_at,
      "Put NULL in the array at index I instead of a channel", "I" },
    { "non-object-channel", 0, 0, G_OPTION_ARG_INT, &channels.non_object_at,
      "Put a type instance that is not a GObject at index I", "I" },
    { "rotation-type", 0, 0, G_OPTION_ARG_STRING, &rotation_type,
      "Type of \"current-rotation\": int (default), uint or string", "TYPE" },
    { "no-exit-on-close", 0, 0, G_OPTION_ARG_STRING, &no_exit_on_close,
      "Before the entry, set the shared system connection's exit-on-close FALSE and keep it "
      "(keep) or drop it again (drop)", "HOLD" },
    { NULL, 0, 0, G_OPTION_ARG_NONE, NULL, NULL, NULL },
  };

  setvbuf (stdout, NULL, _IOLBF, 0);

  g_autoptr(GOptionContext) options = g_option_context_new ("- stand-in video host");
  g_option_context_add_main_entries (options, entries, NULL);
  g_autoptr(GError) error = NULL;
  if (!g_option_context_parse (options, &argc, &argv, &error) || plugin_path == NULL)
    {
      fprintf (stderr, "%s\n", error ? error->message : "--plugin is required");
      return 2;
    }
  channels.rotations = rotations;

  /* A host that keeps GLib's default handler shows what a real host that
   * does shows of the plugin's messages. */
  if (!glib_log)
    sim_output_install_log_handler (quiet);
  sim_channel_set_quiet (quiet);

  if (g_strcmp0 (rotation_type, "uint") == 0)
    sim_channel_set_rotation_type (G_TYPE_UINT);
  else if (g_strcmp0 (rotation_type, "string") == 0)
    sim_channel_set_rotation_type (G_TYPE_STRING);

  GMainContext *main_context;
  if (own_context)
    {
      main_context = g_main_context_new ();
      g_main_context_push_thread_default (main_context);
    }
  else
    main_context = g_main_context_ref (g_main_context_default ());
  main_loop = g_main_loop_new (main_context, FALSE);

  /* The host object and its channels live as long as the process. */
  host_make (channels);
  if (no_exit_on_close != NULL && !take_shared_bus (no_exit_on_close))
    return 2;
  gboolean entry_result;
  if (!host_load_plugin (plugin_path, &entry_result))
    return 1;
  print_values ();

  /* SIGTERM and SIGINT keep their default action: the host ends at once,
   * even while the plugin holds the main loop (a wedged streamer holds it
   * for the call timeout per channel), which a handler on the main loop
   * would have to wait out. Nothing is lost: every line is flushed as it is
   * printed, and the plugin and the channels live as long as the process. */
  static const StandInCommandTable table = { commands, G_N_ELEMENTS (commands), main_context,
                                             &host_words::quit };
  stand_in_start_command_thread (&table);
  sim_output (HOST_READY_LINE);
  g_main_loop_run (main_loop);
  sim_output ("host: bye");

  /* The plugin lives as long as the process and holds references to the
   * channels; exit without tearing the host down. */
  fflush (stdout);
  return 0;
}
