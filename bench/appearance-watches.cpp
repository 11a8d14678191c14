#include "appearance-watches.h"

#include <gio/gio.h>

#include "stand-in-names.h"
#include "worker-loop.h"
#include "worker-writes.h"

/* One watch's part of an appearance. Main thread only. */
struct AppearanceWatch
{
  char armed;              /* the kind to write, or 0 */
  gint64 start_ns, end_ns; /* this watch's handler */
  guint64 iteration;       /* of the main loop it ran in */
};
static AppearanceWatch before_plugin, after_plugin;

/* Called on the main loop when the streamer's name gets an owner. */
static void
on_streamer_appeared (GDBusConnection *, const gchar *, const gchar *, gpointer data)
{
  AppearanceWatch *watch = static_cast<AppearanceWatch *> (data);
  watch->start_ns = now_ns ();
  watch->iteration = current_iteration ();
  if (watch->armed != 0)
    write_all (watch->armed);
  watch->armed = 0;
  watch->end_ns = now_ns ();
}

static void
watch_streamer (AppearanceWatch *watch)
{
  g_bus_watch_name (G_BUS_TYPE_SYSTEM, STREAMER_BUS_NAME, G_BUS_NAME_WATCHER_FLAGS_NONE,
                    on_streamer_appeared, NULL, watch, NULL);
}

void
watch_before_plugin (void)
{
  watch_streamer (&before_plugin);
}

void
watch_after_plugin (void)
{
  watch_streamer (&after_plugin);
}

void
arm_watch (char kind, bool after)
{
  run_on_main (G_PRIORITY_DEFAULT, [kind, after] { (after ? after_plugin : before_plugin).armed = kind; });
}

AppearanceTimes
last_appearance (void)
{
  AppearanceTimes times;
  run_on_main (G_PRIORITY_LOW, [&times] {
    times = { before_plugin.end_ns - before_plugin.start_ns,
              after_plugin.start_ns - before_plugin.end_ns,
              after_plugin.end_ns - after_plugin.start_ns,
              before_plugin.iteration == after_plugin.iteration };
  });
  return times;
}
