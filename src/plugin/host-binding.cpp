/* The host binding: the plugin's entry, the subscription to each channel's
 * rotation notification, and the forwarding of each change to the
 * streamer. */
#include "streamer-link.h"

/* Exported with default visibility by hand: the module is built with hidden
 * visibility, and older GLib releases define G_MODULE_EXPORT as nothing on
 * ELF platforms. */
extern "C" __attribute__ ((visibility ("default"))) gboolean
tessivar_plugin_init (GObject *host);

/* The user data of one channel's notification handler, owned by its signal
 * connection. */
struct ChannelContext
{
  gchar *object_path; /* the channel's object on the streamer */
};

/* Called by GObject when the connection is destroyed: the handler is
 * disconnected or the channel object finalised. */
static void
channel_context_free (gpointer data, GClosure *closure G_GNUC_UNUSED)
{
  ChannelContext *context = (ChannelContext *) data;

  g_free (context->object_path);
  g_free (context);
}

/* Writes the channel's current rotation to its object on the streamer.
 * Called with streamer_lock held and the streamer up. */
static void
forward_change (GObject *channel, GParamSpec *pspec, ChannelContext *context)
{
  GError *error = NULL;
  GValue obj_value = G_VALUE_INIT;
  const gchar *name = g_param_spec_get_name (pspec);

  g_debug ("Received notification for '%s' property.", name);

  GType obj_type = G_PARAM_SPEC_VALUE_TYPE (pspec);
  /* "current-rotation" and "Rotation" are written out, not taken from
   * mapped_properties: this handler forwards that one pair, and the type
   * comes from the notification's GParamSpec, not from the table. */
  if (g_strcmp0 (name, "current-rotation") != 0)
    return;

  /* Looked up before the read: a wrong type stops the process before the
   * host's getter runs. */
  const GVariantType *type = G_VARIANT_TYPE (get_variant_type_from_gtype (obj_type));
  g_value_init (&obj_value, obj_type);
  g_object_get_property (channel, name, &obj_value);
  g_assert (G_VALUE_HOLDS (&obj_value, obj_type));

  GVariant *value = g_dbus_gvalue_to_gvariant (&obj_value, type);
  g_value_unset (&obj_value);

  if (!set_streamer_property (context->object_path, "Rotation", value, &error))
    {
      g_warning ("%s.", error->message);
      g_clear_error (&error);
    }
  g_variant_unref (value);
}

/* Runs on whichever thread changed the channel's property, and holds
 * streamer_lock for its whole body: a change that arrives during the full
 * write of an appearance waits for it, then writes the value current at
 * that moment. */
static void
property_notify (GObject *channel, GParamSpec *pspec, gpointer user_data)
{
  g_mutex_lock (&streamer_lock);

  if (streamer_is_up)
    forward_change (channel, pspec, (ChannelContext *) user_data);
  else
    g_debug ("property_notify called but streamer is not up");

  g_mutex_unlock (&streamer_lock);
}

/* Connects the channel at @index of the host's array to property_notify for
 * every mapped property. Each connection gets a context of its own and
 * releases it once, when it is destroyed; a context whose connection could
 * not be made is released at once. */
static void
subscribe_channel (GObject *channel, guint index)
{
  for (const MappedProperty *mp = mapped_properties; mp->name != NULL; mp++)
    {
      ChannelContext *context = g_new0 (ChannelContext, 1);
      context->object_path = g_strdup_printf (STREAMER_CHANNEL_PATH_FORMAT, index + 1);

      g_autofree gchar *detailed_signal = g_strdup_printf ("notify::%s", mp->name);

      g_debug ("Connect to '%s' for channel %d from streamer plugin.", detailed_signal, index);
      /* A NULL or non-object channel is not asserted here: GLib's critical
       * and handler 0 lead to the warning below, and the full write at the
       * next appearance stops the process. */
      gulong handler = g_signal_connect_data (channel, detailed_signal, G_CALLBACK (property_notify),
                                              context, channel_context_free,
                                              (GConnectFlags) 0);
      if (handler == 0)
        {
          g_warning ("Failed to connect to '%s' for channel %d from streamer plugin.",
                     mp->name, index);
          channel_context_free (context, NULL);
        }
    }
}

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

  /* Every channel is subscribed before the watch exists, so no appearance
   * can run before all are. */
  for (guint i = 0; i < channels->len; i++)
    subscribe_channel (g_array_index (channels, GObject *, i), i);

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
