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

/* Guards the array's elements, which host_replace_channel() changes on the
 * main thread while other threads look them up. */
static GMutex elements_lock;

static SimChannel *
channel_at (guint index)
{
  if (channels == NULL || index >= channels->len)
    return NULL;
  gpointer element = g_array_index (channels, gpointer, index);
  return element != NULL && SIM_IS_CHANNEL (element) ? (SimChannel *) element : NULL;
}

SimChannel *
host_channel (guint index)
{
  g_mutex_lock (&elements_lock);
  SimChannel *channel = channel_at (index);
  g_mutex_unlock (&elements_lock);
  return channel;
}

SimChannel *
host_channel_ref (guint index)
{
  g_mutex_lock (&elements_lock);
  SimChannel *channel = channel_at (index);
  if (channel != NULL)
    g_object_ref (channel);
  g_mutex_unlock (&elements_lock);
  return channel;
}

SimChannel *
host_replace_channel (guint index, SimChannel *channel)
{
  g_mutex_lock (&elements_lock);
  SimChannel *old = channel_at (index);
  g_assert (old != NULL);
  g_array_index (channels, SimChannel *, index) = channel;
  g_mutex_unlock (&elements_lock);
  return old;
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
