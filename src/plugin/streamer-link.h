/* The streamer link: what the host binding needs from the side that talks to
 * the streamer service over the system bus. Private to the plugin. */
#pragma once

#include <gio/gio.h>

#define STREAMER_BUS_NAME "com.vemo.Streamer"
#define STREAMER_CHANNEL_PATH_FORMAT "/com/vemo/Streamer/Video/Channel/%d"
#define STREAMER_CHANNEL_INTERFACE "com.vemo.Streamer.Video.Channel"

/* One channel property mirrored to the streamer. */
struct MappedProperty
{
  const gchar *name;      /* property of the host's channel object */
  const gchar *dbus_name; /* property of the streamer's channel interface */
  GType gtype;            /* value type of both */
};

/* Ends with a row whose name is NULL. */
extern const MappedProperty mapped_properties[];

/* Guards streamer_is_up and serialises every write to the streamer: each
 * handler holds it from before it reads the flag until it is done, so a
 * change never interleaves with the full write at an appearance. Statically
 * zero-initialised, never cleared, not recursive. */
extern GMutex streamer_lock;

/* TRUE from the end of an appearance's full write until the next
 * disappearance. Read and written only under streamer_lock. */
extern gboolean streamer_is_up;

const gchar *get_variant_type_from_gtype (GType gtype);

/* Writes one property of one channel object on the streamer with a fresh
 * proxy and a synchronous Set. @value is borrowed. Logs nothing on failure:
 * returns FALSE with @error set. Called with streamer_lock held. */
gboolean set_streamer_property (const gchar *object_path,
                                const gchar *property_name,
                                GVariant *value,
                                GError **error);

void on_streamer_name_appeared (GDBusConnection *connection,
                                const gchar *name,
                                const gchar *name_owner,
                                gpointer user_data);

void on_streamer_name_disappeared (GDBusConnection *connection,
                                   const gchar *name,
                                   gpointer user_data);
