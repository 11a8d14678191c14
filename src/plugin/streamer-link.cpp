/* The streamer link: the mapping of channel properties to streamer
 * properties, the writer of one property, and the tracking of the streamer's
 * presence with the full write at each appearance. */
#include "streamer-link.h"

const MappedProperty mapped_properties[] = {
  { "current-rotation", "Rotation", G_TYPE_INT },
  { NULL, NULL, G_TYPE_NONE },
};

GMutex streamer_lock;
gboolean streamer_is_up = FALSE;

const gchar *
get_variant_type_from_gtype (GType gtype)
{
  if (gtype == G_TYPE_INT)
    return "i";

  g_assert_not_reached ();
}

/* One write: a fresh proxy for the channel's object, a synchronous Set,
 * the release of the reply and the proxy. */
static gboolean
set_with_fresh_proxy (const gchar *object_path,
                      const gchar *property_name,
                      GVariant *value,
                      GError **error)
{
  g_autoptr(GDBusProxy) proxy = g_dbus_proxy_new_for_bus_sync (
      G_BUS_TYPE_SYSTEM,
      (GDBusProxyFlags) (G_DBUS_PROXY_FLAGS_DO_NOT_LOAD_PROPERTIES |
                         G_DBUS_PROXY_FLAGS_DO_NOT_CONNECT_SIGNALS),
      NULL, STREAMER_BUS_NAME, object_path,
      "org.freedesktop.DBus.Properties", NULL, error);
  if (proxy == NULL)
    return FALSE;

  g_debug ("set property '%s' in '%s' of '%s'.",
           property_name, STREAMER_CHANNEL_INTERFACE, object_path);

  /* The floating tuple is consumed by the call; it takes its own reference
   * to the borrowed value. */
  g_autoptr(GVariant) reply = g_dbus_proxy_call_sync (
      proxy, "Set",
      g_variant_new ("(ssv)", STREAMER_CHANNEL_INTERFACE, property_name, value),
      G_DBUS_CALL_FLAGS_NONE, -1, NULL, error);

  return *error == NULL;
}

/* The proxy's release queues a source on the thread-default context of the
 * thread that made it, which on a host's worker thread may never run: so
 * the proxy is made under a private context, run dry afterwards. That
 * context is made once and reused: every write runs under streamer_lock,
 * so one thread at a time pushes (acquires) it, and pop and the iterations
 * release it for whichever thread writes next. */
gboolean
set_streamer_property (const gchar *object_path,
                       const gchar *property_name,
                       GVariant *value,
                       GError **error)
{
  static GMainContext *write_context;

  if (g_once_init_enter (&write_context))
    g_once_init_leave (&write_context, g_main_context_new ());
  GMainContext *context = write_context;

  g_main_context_push_thread_default (context);
  gboolean written = set_with_fresh_proxy (object_path, property_name, value, error);
  g_main_context_pop_thread_default (context);

  while (g_main_context_iteration (context, FALSE))
    ;

  return written;
}

/* Asserts that the channel's property has the row's type: GObject would
 * otherwise convert a value of another type, or warn and leave the default,
 * and a wrong rotation would reach the streamer. */
static void
assert_property_type (GObject *channel, const MappedProperty *mp)
{
  /* A host array with NULL or a non-object in it: stop here, not by a
   * crash in the class lookup below. */
  g_assert (G_IS_OBJECT (channel));

  GParamSpec *pspec =
      g_object_class_find_property (G_OBJECT_GET_CLASS (channel), mp->name);

  g_assert (pspec != NULL && G_PARAM_SPEC_VALUE_TYPE (pspec) == mp->gtype);
}

/* Called in the thread-default main context of the thread that started the
 * watch, once the name has an owner. @user_data is the host's channel array. */
void
on_streamer_name_appeared (GDBusConnection *connection G_GNUC_UNUSED,
                           const gchar *name,
                           const gchar *name_owner G_GNUC_UNUSED,
                           gpointer user_data)
{
  GArray *channels = (GArray *) user_data;

  /* The name is written out, not STREAMER_BUS_NAME: the assertion's text
   * and the debug line show it as it stands. */
  g_assert (g_strcmp0 (name, "com.vemo.Streamer") == 0);
  g_debug ("com.vemo.Streamer is up, set the rotations properties.\n");

  g_mutex_lock (&streamer_lock);

  for (guint i = 0; i < channels->len; i++)
    {
      GObject *channel = g_array_index (channels, GObject *, i);
      g_autofree gchar *object_path =
          g_strdup_printf (STREAMER_CHANNEL_PATH_FORMAT, i + 1);

      for (const MappedProperty *mp = mapped_properties; mp->name != NULL; mp++)
        {
          GError *error = NULL;
          GValue property_value = G_VALUE_INIT;

          assert_property_type (channel, mp);
          g_value_init (&property_value, mp->gtype);
          g_object_get_property (channel, mp->name, &property_value);
          g_assert (G_VALUE_HOLDS (&property_value, mp->gtype));

          /* After the read, unlike forward_change: here the type was
           * asserted above, so the order shows nowhere. */
          const GVariantType *type =
              G_VARIANT_TYPE (get_variant_type_from_gtype (mp->gtype));
          GVariant *value = g_dbus_gvalue_to_gvariant (&property_value, type);
          g_value_unset (&property_value);

          if (!set_streamer_property (object_path, mp->dbus_name, value, &error))
            {
              g_warning ("%s.", error->message);
              g_clear_error (&error);
            }

          g_variant_unref (value);
        }
    }

  streamer_is_up = TRUE;
  g_mutex_unlock (&streamer_lock);
}

/* Called in the same context as on_streamer_name_appeared, when the name has
 * no owner: at the start if the streamer is absent, and each time it leaves. */
void
on_streamer_name_disappeared (GDBusConnection *connection G_GNUC_UNUSED,
                              const gchar *name,
                              gpointer user_data G_GNUC_UNUSED)
{
  /* Written out as in on_streamer_name_appeared. */
  g_assert (g_strcmp0 (name, "com.vemo.Streamer") == 0);
  g_debug ("com.vemo.Streamer disappeared from DBus.\n");

  g_mutex_lock (&streamer_lock);
  streamer_is_up = FALSE;
  g_mutex_unlock (&streamer_lock);
}
