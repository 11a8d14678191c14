#include "kept-proxies.h"

#include <gio/gio.h>
#include <stdio.h>
#include <stdlib.h>

#include "stand-in-names.h"
#include "worker-loop.h"
#include "worker-writes.h"

/* Made and released on the proxies' thread; read by the writers, which run
 * only while no "keep" or "unkeep" does. */
static GPtrArray *kept_proxies;
static GMainContext *kept_context;

/* The proxies' thread, for the life of the process. */
static gpointer
run_kept_context (gpointer data G_GNUC_UNUSED)
{
  g_main_context_push_thread_default (kept_context);
  GMainLoop *loop = g_main_loop_new (kept_context, FALSE);
  g_main_loop_run (loop);
  return NULL;
}

void
kept_proxies_start (void)
{
  kept_proxies = g_ptr_array_new_with_free_func (g_object_unref);
  kept_context = g_main_context_new ();
  g_thread_unref (g_thread_new ("kept-proxies", run_kept_context, NULL));
}

/* Runs on the proxies' thread. */
static void
make_kept_proxies (guint count)
{
  if (count == 0 || count > channel_count ())
    count = channel_count ();
  for (guint i = kept_proxies->len; i < count; i++)
    {
      GError *error = NULL;
      GDBusProxy *proxy = g_dbus_proxy_new_for_bus_sync (
          G_BUS_TYPE_SYSTEM, PLUGIN_PROXY_FLAGS, NULL, STREAMER_BUS_NAME, channel_path (i),
          "org.freedesktop.DBus.Properties", NULL, &error);
      check (proxy != NULL, error, "kept proxy");
      g_ptr_array_add (kept_proxies, proxy);
    }
}

void
keep_proxies (guint count)
{
  run_on (kept_context, G_PRIORITY_DEFAULT, [count] { make_kept_proxies (count); });
}

void
release_kept_proxies (void)
{
  /* Released on their thread, where their releases queue sources; the next
   * iteration there runs them. */
  run_on (kept_context, G_PRIORITY_DEFAULT, [] { g_ptr_array_set_size (kept_proxies, 0); });
  run_on (kept_context, G_PRIORITY_LOW);
}

void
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
