/* The stand-in host: loads a plugin as the host service does, hands it a
 * host object with a "channels" array, runs the main loop and takes line
 * commands on stdin to change the channels from the main thread or from
 * worker threads. */
#include <gio/gio.h>
#include <gmodule.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "sim-channel.h"
#include "sim-host-object.h"
#include "line-output.h"

/* The channels given to the host object: the host keeps them, and its
 * array, for the life of the process. NULL for a host without an array. */
static GArray *channels;
/* The host object the plugin is given, kept as long as the process. */
static SimHost *host;

/* The channel at @index, or NULL where there is none or the array holds
 * something other than a channel (--null-channel, --non-object-channel). */
static SimChannel *
host_channel (guint index)
{
  if (channels == NULL || index >= channels->len)
    return NULL;
  gpointer element = g_array_index (channels, gpointer, index);
  return element != NULL && SIM_IS_CHANNEL (element) ? (SimChannel *) element : NULL;
}

/* ---- Commands ---- */

static GMainContext *main_context;
static GMainLoop *main_loop;

struct Command
{
  gchar *verb;
  guint index;
  gint value;
};

static void
command_free (Command *command)
{
  g_free (command->verb);
  g_free (command);
}

static void
print_values (void)
{
  g_autoptr(GString) line = g_string_new ("values");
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
  sim_output ("rss %" G_GINT64_FORMAT " kB",
              line ? g_ascii_strtoll (line + strlen ("VmRSS:"), NULL, 10) : (gint64) -1);
}

/* A round trip to the bus on the shared system connection, the one the
 * plugin's watch uses. The bus sends in order, so once it is answered every
 * signal the bus sent before (the streamer's name changes among them) is
 * queued on this context, ahead of any command that comes after. */
static void
sync_with_bus (void)
{
  g_autoptr(GDBusConnection) bus = g_bus_get_sync (G_BUS_TYPE_SYSTEM, NULL, NULL);
  g_autoptr(GVariant) reply = NULL;

  if (bus != NULL)
    reply = g_dbus_connection_call_sync (bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                         "org.freedesktop.DBus", "GetId", NULL, NULL,
                                         G_DBUS_CALL_FLAGS_NONE, -1, NULL, NULL);
  if (reply == NULL)
    sim_output ("error: no round trip to the bus");
}

static void
report_finalized (gpointer data, GObject *where_the_object_was G_GNUC_UNUSED)
{
  sim_output ("host: channel %u finalized", GPOINTER_TO_UINT (data));
}

/* Replaces the channel at @index by a new one with the same rotation and
 * drops the old one, so that it is finalised with its signal connections;
 * says so when it is. */
static void
finalize_channel (guint index)
{
  SimChannel *old = host_channel (index);
  g_array_index (channels, SimChannel *, index) =
      sim_channel_new (index, sim_channel_get_rotation (old));
  g_object_weak_ref (G_OBJECT (old), report_finalized, GUINT_TO_POINTER (index));
  g_object_unref (old);
}

/* Runs in the main context, on the main thread. */
static gboolean
run_on_main_thread (gpointer data)
{
  Command *command = (Command *) data;
  SimChannel *channel = host_channel (command->index);

  if (g_str_equal (command->verb, "set"))
    sim_channel_set_rotation (channel, command->value);
  else if (g_str_equal (command->verb, "notify-other"))
    sim_channel_emit_foreign_notify (channel);
  else if (g_str_equal (command->verb, "notify-uint"))
    sim_channel_emit_uint_notify (channel);
  else if (g_str_equal (command->verb, "finalize"))
    finalize_channel (command->index);
  else if (g_str_equal (command->verb, "print"))
    print_values ();
  else if (g_str_equal (command->verb, "rss"))
    print_rss ();
  else if (g_str_equal (command->verb, "bus-sync"))
    sync_with_bus ();
  else if (g_str_equal (command->verb, "pending-default"))
    /* Whether anything waits on the global default context, which a host
     * running its loop on a context of its own never runs. */
    sim_output ("pending-default %s",
                g_main_context_pending (g_main_context_default ()) ? "yes" : "no");
  else if (g_str_equal (command->verb, "quit"))
    g_main_loop_quit (main_loop);

  if (g_str_equal (command->verb, "set"))
    sim_output ("ok set %u %d", command->index, command->value);
  else if (g_str_equal (command->verb, "notify-other") ||
           g_str_equal (command->verb, "notify-uint") ||
           g_str_equal (command->verb, "finalize"))
    sim_output ("ok %s %u", command->verb, command->index);
  else
    sim_output ("ok %s", command->verb);
  return G_SOURCE_REMOVE;
}

/* A worker thread that changes one channel, as a host's own threads do. */
static gpointer
run_on_worker_thread (gpointer data)
{
  Command *command = (Command *) data;

  sim_channel_set_rotation (host_channel (command->index), command->value);
  sim_output ("ok tset %u %d", command->index, command->value);
  command_free (command);
  return NULL;
}

struct Spinner
{
  guint thread;
  gint changes;       /* this many changes, */
  gint64 deadline;    /* or until then (monotonic time) if not 0 */
};

static gint spin_value = 1000; /* the values spinners set: each one once */
static gint spin_stop;         /* set by "spin-stop" */

/* One of several threads that change rotations without pause: change k of
 * thread t goes to channel (k + t) modulo the channel count, each change to
 * a value never set before. */
static gpointer
spin_rotations (gpointer data)
{
  Spinner *spinner = (Spinner *) data;
  guint n_channels = channels->len;

  for (gint k = 0; spinner->deadline ? g_get_monotonic_time () < spinner->deadline
                                     : k < spinner->changes;
       k++)
    {
      if (g_atomic_int_get (&spin_stop))
        break;
      SimChannel *channel = host_channel ((k + spinner->thread) % n_channels);
      if (channel != NULL)
        sim_channel_set_rotation (channel, g_atomic_int_add (&spin_value, 1));
    }
  return NULL;
}

struct SpinJob
{
  guint threads;
  gint changes;
  gint milliseconds;
};

static gpointer
run_spin (gpointer data)
{
  SpinJob *job = (SpinJob *) data;
  std::vector<GThread *> threads;
  std::vector<Spinner> spinners (job->threads);

  g_atomic_int_set (&spin_stop, 0);
  for (guint t = 0; t < job->threads; t++)
    {
      spinners[t] = { t, job->changes,
                      job->milliseconds ? g_get_monotonic_time () + job->milliseconds * 1000 : 0 };
      threads.push_back (g_thread_new ("spin", spin_rotations, &spinners[t]));
    }
  for (GThread *thread : threads)
    g_thread_join (thread);
  if (job->milliseconds)
    sim_output ("ok spin-ms %u %d", job->threads, job->milliseconds);
  else
    sim_output ("ok spin %u %d", job->threads, job->changes);
  g_free (job);
  return NULL;
}

/* Queues @command for the main thread. Never runs it on the calling thread,
 * as g_main_context_invoke() may while the main loop is not running. */
static void
invoke_on_main_thread (Command *command)
{
  GSource *source = g_idle_source_new ();

  g_source_set_callback (source, run_on_main_thread, command,
                         (GDestroyNotify) command_free);
  g_source_attach (source, main_context);
  g_source_unref (source);
}

static gboolean
valid_index (guint index)
{
  if (host_channel (index) != NULL)
    return TRUE;
  sim_output ("error: no channel %u", index);
  return FALSE;
}

/* Reads commands on a thread of its own so that the host takes commands even
 * while its main loop is held by the plugin. The lines come from
 * sim_input_read_line(), not stdio, so that the host can end after "quit"
 * while its input is still open. */
static gpointer
read_commands (gpointer data G_GNUC_UNUSED)
{
  for (;;)
    {
      g_autofree gchar *line = sim_input_read_line ();
      if (line == NULL)
        break;
      g_auto(GStrv) words = g_strsplit_set (g_strstrip (line), " \t", -1);
      guint n = g_strv_length (words);
      if (n == 0 || words[0][0] == '\0')
        continue;

      Command *command = g_new0 (Command, 1);
      command->verb = g_strdup (words[0]);
      command->index = n > 1 ? (guint) g_ascii_strtoull (words[1], NULL, 10) : 0;
      command->value = n > 2 ? (gint) g_ascii_strtoll (words[2], NULL, 10) : 0;

      const gchar *verb = words[0];
      if ((g_str_equal (verb, "set") || g_str_equal (verb, "tset")) && n == 3)
        {
          if (!valid_index (command->index))
            command_free (command);
          else if (g_str_equal (verb, "tset"))
            g_thread_unref (g_thread_new ("worker", run_on_worker_thread, command));
          else
            invoke_on_main_thread (command);
        }
      else if ((g_str_equal (verb, "notify-other") || g_str_equal (verb, "notify-uint") ||
                g_str_equal (verb, "finalize")) && n == 2)
        {
          if (!valid_index (command->index))
            command_free (command);
          else
            invoke_on_main_thread (command);
        }
      else if ((g_str_equal (verb, "spin") || g_str_equal (verb, "spin-ms")) && n == 3 &&
               channels != NULL && channels->len > 0)
        {
          SpinJob *job = g_new0 (SpinJob, 1);
          job->threads = command->index;
          if (g_str_equal (verb, "spin"))
            job->changes = command->value;
          else
            job->milliseconds = command->value;
          command_free (command);
          g_thread_unref (g_thread_new ("spin", run_spin, job));
        }
      else if (g_str_equal (verb, "spin-stop"))
        {
          g_atomic_int_set (&spin_stop, 1);
          command_free (command);
        }
      else if (g_str_equal (verb, "echo") && n == 2)
        {
          /* Answered on this thread at once, whatever the main loop and
           * the workers do: a mark in the host's output. */
          sim_output ("echo %s", words[1]);
          command_free (command);
        }
      else if (g_str_equal (verb, "ping"))
        {
          /* Answered when the main loop gets to it: shows how long it is held. */
          invoke_on_main_thread (command);
        }
      else if (g_str_equal (verb, "print") || g_str_equal (verb, "quit") ||
               g_str_equal (verb, "rss") || g_str_equal (verb, "pending-default") ||
               g_str_equal (verb, "bus-sync"))
        invoke_on_main_thread (command);
      else
        {
          sim_output ("error: unknown command '%s' (set I V, tset I V, spin T N, "
                      "spin-ms T MS, spin-stop, notify-other I, notify-uint I, finalize I, echo WORD, "
                      "ping, bus-sync, print, rss, pending-default, quit)", verb);
          command_free (command);
        }
    }

  /* The end of the input ends the host. */
  Command *quit = g_new0 (Command, 1);
  quit->verb = g_strdup ("quit");
  invoke_on_main_thread (quit);
  return NULL;
}

/* ---- Start ---- */

typedef gboolean (*PluginInit) (GObject *host);

/* A type instance that is not a GObject, to stand where a channel should
 * be: a GParamSpec has a class and a type, so GLib's checks see it for what
 * it is. */
static gpointer
make_non_object (void)
{
  return g_param_spec_ref_sink (g_param_spec_int ("not-a-channel", NULL, NULL, 0, 1, 0,
                                                  G_PARAM_READABLE));
}

static GArray *
make_channels (gint count, const gchar *rotations, gint null_at, gint non_object_at)
{
  g_auto(GStrv) starts = g_strsplit (rotations ? rotations : "", ",", -1);
  guint n_starts = g_strv_length (starts);
  GArray *array = g_array_new (FALSE, FALSE, sizeof (gpointer));

  g_array_set_clear_func (array, [] (gpointer element) {
    gpointer object = *(gpointer *) element;
    if (object != NULL && G_IS_OBJECT (object))
      g_object_unref (object);
    else if (object != NULL)
      g_param_spec_unref ((GParamSpec *) object);
  });
  for (gint i = 0; i < count; i++)
    {
      gint rotation = (guint) i < n_starts ? atoi (starts[i]) : (i * 90) % 360;
      gpointer element = i == null_at       ? NULL
                         : i == non_object_at ? make_non_object ()
                                              : sim_channel_new ((guint) i, rotation);
      g_array_append_val (array, element);
    }
  return array;
}

int
main (int argc, char **argv)
{
  g_autofree gchar *plugin_path = NULL;
  gint n_channels = 3;
  g_autofree gchar *rotations = NULL;
  gboolean no_array = FALSE;
  gboolean own_context = FALSE;
  g_autofree gchar *rotation_type = NULL;
  gboolean quiet = FALSE;
  gint null_at = -1, non_object_at = -1;
  GOptionEntry entries[] = {
    { "quiet", 'q', 0, G_OPTION_ARG_NONE, &quiet,
      "Print neither debug messages nor changes (for long runs)", NULL },
    { "plugin", 'p', 0, G_OPTION_ARG_FILENAME, &plugin_path, "The plugin to load", "PATH" },
    { "channels", 'n', 0, G_OPTION_ARG_INT, &n_channels, "Number of channels (3)", "N" },
    { "rotations", 'r', 0, G_OPTION_ARG_STRING, &rotations,
      "Starting rotations, comma-separated (default 0,90,180,...)", "R,R,..." },
    { "no-channel-array", 0, 0, G_OPTION_ARG_NONE, &no_array,
      "Give no array for \"channels\"", NULL },
    { "own-context", 0, 0, G_OPTION_ARG_NONE, &own_context,
      "Run the main loop on a context of its own, pushed as thread-default", NULL },
    { "null-channel", 0, 0, G_OPTION_ARG_INT, &null_at,
      "Put NULL in the array at index I instead of a channel", "I" },
    { "non-object-channel", 0, 0, G_OPTION_ARG_INT, &non_object_at,
      "Put a type instance that is not a GObject at index I", "I" },
    { "rotation-type", 0, 0, G_OPTION_ARG_STRING, &rotation_type,
      "Type of \"current-rotation\": int (default), uint or string", "TYPE" },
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

  sim_output_install_log_handler (quiet);
  sim_channel_set_quiet (quiet);

  if (g_strcmp0 (rotation_type, "uint") == 0)
    sim_channel_set_rotation_type (G_TYPE_UINT);
  else if (g_strcmp0 (rotation_type, "string") == 0)
    sim_channel_set_rotation_type (G_TYPE_STRING);

  if (own_context)
    {
      main_context = g_main_context_new ();
      g_main_context_push_thread_default (main_context);
    }
  else
    main_context = g_main_context_ref (g_main_context_default ());
  main_loop = g_main_loop_new (main_context, FALSE);

  if (!no_array)
    channels = make_channels (n_channels, rotations, null_at, non_object_at);
  host = sim_host_new (channels);

  GModule *module = g_module_open (plugin_path, G_MODULE_BIND_LOCAL);
  PluginInit init = NULL;
  if (module == NULL || !g_module_symbol (module, "tessivar_plugin_init", (gpointer *) &init))
    {
      sim_output ("host: cannot load plugin: %s", g_module_error ());
      return 1;
    }
  /* The host keeps its plugins for the life of the process. */
  g_module_make_resident (module);
  sim_output ("host: loaded %s", plugin_path);

  gboolean result = init (G_OBJECT (host));
  sim_output ("host: entry returned %s", result ? "TRUE" : "FALSE");
  print_values ();

  /* SIGTERM and SIGINT keep their default action: the host ends at once,
   * even while the plugin holds the main loop (a wedged streamer holds it
   * for the call timeout per channel), which a handler on the main loop
   * would have to wait out. Nothing is lost: every line is flushed as it is
   * printed, and the plugin and the channels live as long as the process. */
  g_thread_unref (g_thread_new ("commands", read_commands, NULL));
  sim_output ("host: ready");
  g_main_loop_run (main_loop);
  sim_output ("host: bye");

  /* The plugin lives as long as the process and holds references to the
   * channels; exit without tearing the host down. */
  fflush (stdout);
  return 0;
}
