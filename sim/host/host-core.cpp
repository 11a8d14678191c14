#include "host-core.h"

#include <gio/gio.h>
#include <gmodule.h>
#include <stdlib.h>

#include "line-output.h"

/* ---- The channels and the host object ---- */

/* Written once on the main thread before the plugin and the command thread
 * start; only the array's elements change afterwards. Both are kept for the
 * life of the process, reachable from here. */
static GArray *channels;
static SimHost *host;

/* A type instance that is not a GObject, to stand where a channel should
 * be: a GParamSpec has a class and a type, so GLib's checks see it for what
 * it is. */
static gpointer
make_non_object (void)
{
  return g_param_spec_ref_sink (g_param_spec_int ("not-a-channel", NULL, NULL, 0, 1, 0,
                                                  G_PARAM_READABLE));
}

static void
clear_element (gpointer element)
{
  gpointer object = *(gpointer *) element;
  if (object != NULL && G_IS_OBJECT (object))
    g_object_unref (object);
  else if (object != NULL)
    g_param_spec_unref ((GParamSpec *) object);
}

void
host_make (const HostChannels &options)
{
  if (!options.no_array)
    {
      g_auto(GStrv) starts = g_strsplit (options.rotations ? options.rotations : "", ",", -1);
      guint n_starts = g_strv_length (starts);

      channels = g_array_new (FALSE, FALSE, sizeof (gpointer));
      g_array_set_clear_func (channels, clear_element);
      for (gint i = 0; i < options.count; i++)
        {
          gint rotation = (guint) i < n_starts ? atoi (starts[i]) : (i * 90) % 360;
          gpointer element = i == options.null_at         ? NULL
                             : i == options.non_object_at ? make_non_object ()
                                                          : sim_channel_new ((guint) i, rotation);
          g_array_append_val (channels, element);
        }
    }
  host = sim_host_new (channels);
}

GArray *
host_channels (void)
{
  return channels;
}

SimChannel *
host_channel (guint index)
{
  if (channels == NULL || index >= channels->len)
    return NULL;
  gpointer element = g_array_index (channels, gpointer, index);
  return element != NULL && SIM_IS_CHANNEL (element) ? (SimChannel *) element : NULL;
}

/* ---- The plugin ---- */

typedef gboolean (*PluginInit) (GObject *host);

gboolean
host_load_plugin (const gchar *path, gboolean *entry_result)
{
  GModule *module = g_module_open (path, G_MODULE_BIND_LOCAL);
  PluginInit init = NULL;

  if (module == NULL || !g_module_symbol (module, "tessivar_plugin_init", (gpointer *) &init))
    {
      sim_output ("host: cannot load plugin: %s", g_module_error ());
      return FALSE;
    }
  /* The host keeps its plugins for the life of the process. */
  g_module_make_resident (module);
  sim_output ("host: loaded %s", path);

  *entry_result = init (G_OBJECT (host));
  sim_output ("host: entry returned %s", *entry_result ? "TRUE" : "FALSE");
  return TRUE;
}

/* ---- The bus ---- */

gboolean
host_bus_round_trip (GError **error)
{
  g_autoptr(GDBusConnection) bus = g_bus_get_sync (G_BUS_TYPE_SYSTEM, NULL, error);
  if (bus == NULL)
    return FALSE;
  g_autoptr(GVariant) reply = g_dbus_connection_call_sync (
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId",
      NULL, NULL, G_DBUS_CALL_FLAGS_NONE, -1, NULL, error);
  return reply != NULL;
}

/* ---- Commands ---- */

guint
HostCall::unsigned_at (size_t i) const
{
  return i < arguments.size () ? (guint) g_ascii_strtoull (arguments[i].c_str (), NULL, 10) : 0;
}

gint
HostCall::int_at (size_t i) const
{
  return i < arguments.size () ? (gint) g_ascii_strtoll (arguments[i].c_str (), NULL, 10) : 0;
}

const char *
HostCall::word_at (size_t i) const
{
  return i < arguments.size () ? arguments[i].c_str () : "";
}

/* The names of @command's arguments, and how many of them may be left out. */
static std::vector<std::string>
argument_names (const HostCommand *command, size_t *optional)
{
  g_auto(GStrv) names = g_strsplit (command->arguments, " ", -1);
  std::vector<std::string> result;
  *optional = 0;
  for (gchar **name = names; *name != NULL; name++)
    if (**name != '\0')
      {
        result.push_back (*name);
        if (**name == '[')
          (*optional)++;
      }
  return result;
}

static void
run_and_acknowledge (const HostCall &call)
{
  if (call.command->handler != NULL)
    call.command->handler (call);
  if (call.command->answer == HostAnswer::OK_VERB)
    sim_output ("ok %s", call.command->verb);
}

/* Runs in the host's main context. */
static gboolean
run_on_main_loop (gpointer data)
{
  run_and_acknowledge (*(const HostCall *) data);
  return G_SOURCE_REMOVE;
}

static void
free_call (gpointer data)
{
  delete (HostCall *) data;
}

/* Runs on a thread of the call's own. */
static gpointer
run_on_worker_thread (gpointer data)
{
  run_and_acknowledge (*(const HostCall *) data);
  free_call (data);
  return NULL;
}

static void
dispatch (const HostCommandTable *table, HostCall *call)
{
  switch (call->command->runs_on)
    {
    case HostRunsOn::COMMAND_THREAD:
      run_and_acknowledge (*call);
      free_call (call);
      break;
    case HostRunsOn::MAIN_LOOP:
      {
        /* Always queued, never run on this thread, as g_main_context_invoke()
         * may while the main loop is not running. */
        GSource *source = g_idle_source_new ();
        g_source_set_callback (source, run_on_main_loop, call, free_call);
        g_source_attach (source, table->main_context);
        g_source_unref (source);
        break;
      }
    case HostRunsOn::WORKER_THREAD:
      g_thread_unref (g_thread_new (call->command->verb, run_on_worker_thread, call));
      break;
    }
}

static void
print_unknown (const HostCommandTable *table, const char *verb)
{
  g_autoptr(GString) line = g_string_new (NULL);
  g_string_printf (line, "error: unknown command '%s' (", verb);
  for (size_t i = 0; i < table->n_commands; i++)
    {
      const HostCommand *command = &table->commands[i];
      g_string_append_printf (line, "%s%s%s%s", i ? ", " : "", command->verb,
                              *command->arguments ? " " : "", command->arguments);
    }
  g_string_append_c (line, ')');
  sim_output ("%s", line->str);
}

/* The command @words name, if they name one with the arguments it takes. */
static const HostCommand *
find_command (const HostCommandTable *table, const std::vector<std::string> &words)
{
  size_t n_arguments = words.size () - 1;

  for (size_t i = 0; i < table->n_commands; i++)
    {
      const HostCommand *command = &table->commands[i];
      if (words[0] != command->verb)
        continue;
      size_t optional;
      size_t n_names = argument_names (command, &optional).size ();
      if (n_names == 0 || (n_arguments <= n_names && n_arguments + optional >= n_names))
        return command;
      return NULL;
    }
  return NULL;
}

static void
run_line (const HostCommandTable *table, const std::vector<std::string> &words)
{
  const HostCommand *command = find_command (table, words);
  if (command == NULL)
    {
      print_unknown (table, words[0].c_str ());
      return;
    }

  HostCall *call = new HostCall{ command, { words.begin () + 1, words.end () } };
  HostCheck check = command->check ? command->check (*call) : HostCheck::TAKEN;
  if (check == HostCheck::TAKEN)
    {
      dispatch (table, call);
      return;
    }
  if (check == HostCheck::UNKNOWN)
    print_unknown (table, command->verb);
  delete call;
}

/* The command thread. It reads on a thread of its own so that the host
 * takes commands even while the plugin holds its main loop. */
static gpointer
read_commands (gpointer data)
{
  const HostCommandTable *table = (const HostCommandTable *) data;

  for (;;)
    {
      g_autofree gchar *line = sim_input_read_line ();
      if (line == NULL)
        break;
      /* Split at every space and tab: two in a row make an empty word. */
      g_auto(GStrv) split = g_strsplit_set (g_strstrip (line), " \t", -1);
      if (split[0] == NULL || split[0][0] == '\0')
        continue;
      run_line (table, { split, split + g_strv_length (split) });
    }

  /* The end of the input ends the host. */
  run_line (table, { table->at_end });
  return NULL;
}

void
host_start_command_thread (const HostCommandTable *table)
{
  g_thread_unref (g_thread_new ("commands", read_commands, (gpointer) table));
}
