/* What both hosts do around the plugin: the stand-in host (sim-host, which
 * the tests run under memcheck) and the benchmark worker (whose main loop is
 * timed). They load the plugin the way the host service does, give it a host
 * object with an array of channels, and make round trips to the bus on the
 * shared system connection; each takes its line commands from a table of
 * its own (stand-in-commands.h). */
#pragma once

#include <glib-object.h>

#include <string>
#include <vector>

#include "sim-channel.h"
#include "sim-host-object.h"
#include "stand-in-commands.h"

/* ---- The channels and the host object ---- */

/* What the channel array holds. */
struct HostChannels
{
  gint count = 3;
  /* Starting rotations, comma-separated; channel i without one starts at
   * (i * 90) % 360. */
  const gchar *rotations = nullptr;
  /* Elements that are not channels, to show what a broken host gives: NULL
   * at @null_at, a type instance that is not a GObject at @non_object_at
   * (-1: none). */
  gint null_at = -1, non_object_at = -1;
  /* Give the host object no array at all. */
  gboolean no_array = FALSE;
};

/* Makes the host's channels and the host object that host_load_plugin()
 * gives the plugin, both kept for the life of the process. Call once, on the
 * main thread. */
void host_make (const HostChannels &channels);

/* The host's channel array (NULL for a host without one). */
GArray *host_channels (void);
/* The channel at @index, or NULL where there is none or the array holds
 * something other than a channel there. Borrowed: for the main thread,
 * which alone replaces channels (host_replace_channel()). */
SimChannel *host_channel (guint index);
/* The same with a reference of the caller's own, for any thread: a channel
 * replaced meanwhile lives on until the caller is done with it. */
SimChannel *host_channel_ref (guint index);
/* Puts @channel (the array takes the reference) at @index, where there is a
 * channel; returns the one it replaces, with the array's reference. Main
 * thread only. */
SimChannel *host_replace_channel (guint index, SimChannel *channel);

/* ---- The plugin ---- */

/* Loads the plugin at @path, keeps it resident, and calls its entry
 * "tessivar_plugin_init" with the host object. Prints "host: loaded PATH" and
 * "host: entry returned TRUE|FALSE", with @entry_result set to what the
 * entry returned; or "host: cannot load plugin: WHY" and returns FALSE. */
gboolean host_load_plugin (const gchar *path, gboolean *entry_result);

/* ---- The bus ---- */

/* A round trip to the bus (GetId) on the shared system connection, the one
 * the plugin's watch uses. The bus sends in order, so once it is answered
 * every signal the bus sent before (the streamer's name changes among them)
 * has been read and queued on its context. FALSE with @error set if there is
 * no bus or no answer. Any thread. */
gboolean host_bus_round_trip (GError **error);
