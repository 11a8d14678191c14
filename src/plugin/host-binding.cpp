/* The host binding: the plugin's entry, called by the host with its host
 * object. */
#include "streamer-link.h"

extern "C" G_MODULE_EXPORT gboolean tessivar_plugin_init (GObject *host);

/* Called once by the host, on the thread whose thread-default main context
 * the host's main loop dispatches: the watch delivers its callbacks there. */
gboolean
tessivar_plugin_init (GObject *host)
{
  g_autoptr(GArray) channels = NULL;

  g_object_get (host, "channels", &channels, NULL);

  /* A host without an array is served as one with no channels, so that the
   * watch always holds an array to read and to release. */
  if (channels == NULL)
    channels = g_array_new (FALSE, FALSE, sizeof (GObject *));

  g_debug ("Start watching for name changes for com.vemo.Streamer\n");

  guint watch_id = g_bus_watch_name (G_BUS_TYPE_SYSTEM, STREAMER_BUS_NAME,
                                     G_BUS_NAME_WATCHER_FLAGS_NONE,
                                     on_streamer_name_appeared,
                                     on_streamer_name_disappeared,
                                     g_steal_pointer (&channels),
                                     (GDestroyNotify) g_array_unref);
  if (watch_id == 0)
    g_error ("Failed to watch for com.vemo.Streamer on DBus.");

  /* The watch is never removed: it lives, with the array, as long as the
   * process. */
  return TRUE;
}
