/* Whole lines on stdout from any thread, flushed at once so that a reader on
 * the other end of a pipe sees each as it happens. */
#pragma once

#include <glib.h>

void sim_output (const gchar *format, ...) G_GNUC_PRINTF (1, 2);

/* Prints every log message of every domain and level as one line:
 * "[level] message" for the plugin's (no domain), "[level domain] message"
 * for others. Newlines, backslashes and control bytes in the message are
 * escaped (a trailing newline shows as \n); other bytes are printed as
 * they are. With @quiet, debug messages are dropped. */
void sim_output_install_log_handler (gboolean quiet);
