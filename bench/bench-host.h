/* The benchmark's host side: a minimal host object and channel type, and the
 * worker that loads the plugin into them and answers the driver's commands. */
#pragma once

#include <glib-object.h>

G_BEGIN_DECLS

#define BENCH_TYPE_CHANNEL (bench_channel_get_type ())
G_DECLARE_FINAL_TYPE (BenchChannel, bench_channel, BENCH, CHANNEL, GObject)

BenchChannel *bench_channel_new (gint rotation);
gint bench_channel_get_rotation (BenchChannel *self);
/* Stores the rotation and emits notify on the calling thread, as the host
 * does; nothing else (no output), so that its cost is the notification's. */
void bench_channel_set_rotation (BenchChannel *self, gint rotation);

#define BENCH_TYPE_HOST (bench_host_get_type ())
G_DECLARE_FINAL_TYPE (BenchHost, bench_host, BENCH, HOST, GObject)

/* Takes @channels (BenchChannel *, owned by the array). */
BenchHost *bench_host_new (GArray *channels);

G_END_DECLS

/* Runs the worker: loads @plugin_path into a host with @n_channels channels
 * and reads commands on stdin until it ends. Returns the exit status. */
int bench_worker_main (const char *plugin_path, int n_channels);
