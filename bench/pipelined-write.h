/* The limit: the full write as asynchronous Sets on the shared connection,
 * as many in flight as the bus lets one connection have replies pending
 * (max_replies_per_connection), started and collected on the main loop. */
#pragma once

#include <glib.h>

/* Any thread but the main one: runs the pipelined full write from the main
 * loop and waits for its last reply; returns its duration in nanoseconds. */
gint64 pipelined_full_write (void);
