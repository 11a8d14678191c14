/* The plugin's handler, timed from the worker's own watches: two watches of
 * the streamer's name on the shared connection, one made before the
 * plugin's entry and one after it. GIO calls a name's watches in the order
 * they were made, so at an appearance the first is called right before the
 * plugin's handler and the second right after it. They stamp the times,
 * and when armed one of them makes a kind's N writes, as the plugin's full
 * write would: the first right after the name change, before the plugin's
 * handler, or the second right after that handler. */
#pragma once

#include <glib.h>

/* Main thread: the watch called before the plugin's handler (before the
 * plugin's entry), and the one called after it (after the entry). */
void watch_before_plugin (void);
void watch_after_plugin (void);

/* Any thread but the main one: the next appearance makes @kind's N writes
 * in the first watch (with @after, in the second). */
void arm_watch (char kind, bool after);

/* Of the last appearance, in nanoseconds. */
struct AppearanceTimes
{
  gint64 before_writes; /* the armed writes before the plugin's handler, or 0 */
  gint64 plugin;        /* the handler: from those writes' end (or the first
                         * watch) to the second watch */
  gint64 after_writes;  /* the armed writes after it, or 0 */
  bool same_iteration;  /* both watches ran in one main-loop iteration */
};
/* Any thread but the main one: once the main loop is idle. */
AppearanceTimes last_appearance (void);
