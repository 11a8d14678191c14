#include "worker-writes.h"

#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "host-core.h"
#include "kept-proxies.h"
#include "stand-in-names.h"
#include "write-kinds.h"

static GArray *channels;
static GDBusConnection *system_bus;
static std::vector<std::string> channel_paths;
static gint32 last_value;

void
writes_setup (GArray *host_channels, GDBusConnection *bus)
{
  channels = host_channels;
  system_bus = bus;
  for (guint i = 0; i < channels->len; i++)
    {
      char path[64];
      g_snprintf (path, sizeof path, CHANNEL_PATH_FORMAT, i + 1);
      channel_paths.push_back (path);
    }
}

guint
channel_count (void)
{
  return channels->len;
}

const gchar *
channel_path (guint index)
{
  return channel_paths[index].c_str ();
}

GDBusConnection *
shared_bus (void)
{
  return system_bus;
}

gint32
next_value (void)
{
  return ++last_value;
}

void
check (gboolean ok, GError *error, const char *what)
{
  if (!ok)
    {
      fprintf (stderr, "worker: %s failed: %s\n", what, error ? error->message : "?");
      exit (1);
    }
}

/* Through the plugin: the host's setter, which returns after the plugin's
 * write. The channel is taken without host_channel()'s checks, which the
 * timed writes need not pay. */
static void
write_through_plugin (guint index, gint32 value)
{
  sim_channel_set_rotation (g_array_index (channels, SimChannel *, index), value);
}

/* A fresh proxy with @flags, a synchronous Set, the release. Inlined, so
 * that callgrind gives its calls to the write that uses it. */
static inline __attribute__ ((always_inline)) void
write_through_fresh_proxy (const gchar *path, gint32 value, GDBusProxyFlags flags,
                           const char *what)
{
  GError *error = NULL;
  GDBusProxy *proxy = g_dbus_proxy_new_for_bus_sync (
      G_BUS_TYPE_SYSTEM, flags, NULL, STREAMER_BUS_NAME, path,
      "org.freedesktop.DBus.Properties", NULL, &error);
  check (proxy != NULL, error, what);
  GVariant *reply = g_dbus_proxy_call_sync (
      proxy, "Set",
      g_variant_new ("(ssv)", CHANNEL_INTERFACE, ROTATION_PROPERTY, g_variant_new_int32 (value)),
      G_DBUS_CALL_FLAGS_NONE, -1, NULL, &error);
  check (reply != NULL, error, what);
  g_variant_unref (reply);
  g_object_unref (proxy);
}

/* Reference (i): the sequence the plugin's design makes for one write, a
 * fresh proxy with the plugin's flags, a synchronous Set, the release. Out
 * of line, so that callgrind gives its calls to it by name. */
__attribute__ ((noinline)) static void
designed_write (guint index, gint32 value)
{
  write_through_fresh_proxy (channel_path (index), value, PLUGIN_PROXY_FLAGS,
                             "the designed write");
}

/* The designed sequence with G_DBUS_PROXY_FLAGS_DO_NOT_AUTO_START added. */
static void
no_auto_start_write (guint index, gint32 value)
{
  write_through_fresh_proxy (
      channel_path (index), value,
      (GDBusProxyFlags) (PLUGIN_PROXY_FLAGS | G_DBUS_PROXY_FLAGS_DO_NOT_AUTO_START),
      "the write without auto-start");
}

/* Reference (ii), the floor: one call of Set on the shared connection. */
static void
connection_write (guint index, gint32 value)
{
  GError *error = NULL;
  GVariant *reply = g_dbus_connection_call_sync (
      system_bus, STREAMER_BUS_NAME, channel_path (index), "org.freedesktop.DBus.Properties",
      "Set",
      g_variant_new ("(ssv)", CHANNEL_INTERFACE, ROTATION_PROPERTY, g_variant_new_int32 (value)),
      NULL, G_DBUS_CALL_FLAGS_NONE, -1, NULL, &error);
  check (reply != NULL, error, "Set on the connection");
  g_variant_unref (reply);
}

/* The writers of write-kinds.h, by letter; the limit's is nullptr (its full
 * write is pipelined_full_write()). */
struct WriterRow
{
  char letter;
  Writer write;
};
#define WRITER_ENTRY(id, letter, writer, name, sequence, tables) { letter, writer },
static const WriterRow writers[] = { BENCH_WRITE_KINDS (WRITER_ENTRY) };
#undef WRITER_ENTRY

Writer
writer_of (char letter)
{
  for (const WriterRow &w : writers)
    if (w.letter == letter)
      return w.write;
  return nullptr;
}

/* Out of line: callgrind's split of the instructions starts from it. */
__attribute__ ((noinline)) void
write_one (char kind, guint index)
{
  writer_of (kind) (index, next_value ());
}

void
write_all (char kind)
{
  for (guint i = 0; i < channels->len; i++)
    write_one (kind, i);
}
