/* One proxy per channel, made with the plugin's flags and kept: a write
 * through one is the Set alone. The proxies follow the name's owner, and
 * every proxy made for the name (the plugin's too) joins one list of
 * subscribers to its owner changes, so they exist only while the driver
 * wants them ("keep" / "unkeep"), not while the plugin is measured. They are
 * made on a thread of their own whose context runs: the streamer's
 * appearances reach each of them there, not in the main loop's iteration
 * being measured. */
#pragma once

#include <glib.h>

/* Starts the proxies' thread; after writes_setup(). */
void kept_proxies_start (void);
/* Any thread but the proxies': makes the proxies of the first @count
 * channels (all of them with 0 or more than there are) that are not made
 * yet, on their thread, and waits for it. */
void keep_proxies (guint count);
/* Any thread but the proxies': releases them all on their thread, and waits
 * until what their release queued there has run. */
void release_kept_proxies (void);

/* The writer of the kept proxy kind: a Set through channel @index's kept
 * proxy; with none made, "worker: no kept proxy ..." and status 1. */
void kept_proxy_write (guint index, gint32 value);
