/*
 * Sends one Set per channel without waiting for each reply, and times the span from the first send
 * to the last reply. The first batch goes out in one main loop callback; after that each reply
 * starts the next Set, which keeps the number in flight steady until the channels run out. The
 * progress lives on the calling thread's stack, which stays valid because that thread blocks until
 * the last reply is counted.
 */
#include "pipelined-write.h"

#include <gio/gio.h>

#include "stand-in-names.h"
#include "worker-loop.h"
#include "worker-writes.h"

enum { PIPELINE_DEPTH = 128 };

/* One full write's progress; main thread only, until done runs. */
struct Pipeline
{
  guint started = 0, answered = 0;
  gint64 start_ns = 0, duration_ns = 0;
  Waiter *done = nullptr;
};

static void pipeline_start_next (Pipeline *pipeline);

/* Called on the main loop for each reply: the next Set goes out in its
 * place. */
static void
pipeline_answered (GObject *source, GAsyncResult *result, gpointer data)
{
  Pipeline *pipeline = (Pipeline *) data;
  GError *error = NULL;
  GVariant *reply = g_dbus_connection_call_finish (G_DBUS_CONNECTION (source), result, &error);
  check (reply != NULL, error, "pipelined Set");
  g_variant_unref (reply);
  // Counts replies, not sends: the last Sets are still in flight when started reaches the channel
  // count.
  if (++pipeline->answered == channel_count ())
    {
      pipeline->duration_ns = now_ns () - pipeline->start_ns;
      waiter_run (pipeline->done);
      return;
    }
  pipeline_start_next (pipeline);
}

// Does nothing once every channel has its Set, so callers need not check. With 200 channels, 128
// go out at first, the first 72 replies start the rest, and later ones start none.
static void
pipeline_start_next (Pipeline *pipeline)
{
  if (pipeline->started == channel_count ())
    return;
  char path[64];
  // Incremented before use: channel paths count from 1.
  g_snprintf (path, sizeof path, CHANNEL_PATH_FORMAT, ++pipeline->started);
  g_dbus_connection_call (
      shared_bus (), STREAMER_BUS_NAME, path, "org.freedesktop.DBus.Properties", "Set",
      g_variant_new ("(ssv)", CHANNEL_INTERFACE, ROTATION_PROPERTY, g_variant_new_int32 (next_value ())),
      NULL, G_DBUS_CALL_FLAGS_NONE, -1, NULL, pipeline_answered, pipeline);
}

gint64
pipelined_full_write (void)
{
  Waiter done;
  Pipeline pipeline;
  pipeline.done = &done;

  run_on_main (G_PRIORITY_DEFAULT, [&] {
    pipeline.start_ns = now_ns ();
    // Without channels no reply would ever end the wait; the duration then stays 0.
    if (channel_count () == 0)
      waiter_run (&done);
    for (guint k = 0; k < PIPELINE_DEPTH; k++)
      pipeline_start_next (&pipeline);
  });
  done.wait ();
  return pipeline.duration_ns;
}
