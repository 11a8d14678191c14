/* The worker's writes: each channel's object path, the shared connection,
 * the values written, and one writer per kind of write-kinds.h, chosen by
 * its letter. The writers run on whichever thread calls them (the command
 * thread, or the main loop for a full write). */
#pragma once

#include <gio/gio.h>

/* Keeps @channels (host_channels(): every element a channel) and @bus (the
 * shared system connection) and makes each channel's object path. Main
 * thread, before any write. */
void writes_setup (GArray *channels, GDBusConnection *bus);

guint channel_count (void);
/* Channel @index's object path, made once as the plugin makes its
 * channels' paths once for their changes. */
const gchar *channel_path (guint index);
GDBusConnection *shared_bus (void);
/* The next value to write: every write writes a new one. Writes never run
 * at once (the command thread waits for those it runs on the main loop). */
gint32 next_value (void);

/* The flags the plugin makes its proxies with. */
static const GDBusProxyFlags PLUGIN_PROXY_FLAGS = (GDBusProxyFlags) (
    G_DBUS_PROXY_FLAGS_DO_NOT_LOAD_PROPERTIES | G_DBUS_PROXY_FLAGS_DO_NOT_CONNECT_SIGNALS);

/* With @ok false: "worker: WHAT failed: MESSAGE" on stderr and status 1. */
void check (gboolean ok, GError *error, const char *what);

using Writer = void (*) (guint index, gint32 value);
/* The writer of the kind @letter, or nullptr (the limit, or no kind). */
Writer writer_of (char letter);
/* One write of @kind to channel @index; the kind has a writer. */
void write_one (char kind, guint index);
/* One write of @kind to every channel, back to back. */
void write_all (char kind);
