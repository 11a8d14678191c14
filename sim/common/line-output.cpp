/*
 * Turns each message into one finished string, then writes it to stdout under a single lock.
 * GLib's log messages take the same path: the installed handler escapes them, so that none spans
 * two lines, and hands them to the function other code calls directly.
 */
#include "line-output.h"

#include <stdio.h>
#include <string.h>

static GMutex output_lock;

void
sim_output (const gchar *format, ...)
{
  va_list args;

  va_start (args, format);
  g_autofree gchar *line = g_strdup_vprintf (format, args);
  va_end (args);

  // Held across all three calls: stdio locks each call alone, so another thread's text could land
  // before the newline.
  g_mutex_lock (&output_lock);
  fputs (line, stdout);
  fputc ('\n', stdout);
  fflush (stdout);
  g_mutex_unlock (&output_lock);
}

static const gchar *
level_name (GLogLevelFlags level)
{
  // GLib may add flag bits such as G_LOG_FLAG_FATAL; unmasked, a fatal error would match no case
  // and read "debug".
  switch (level & G_LOG_LEVEL_MASK)
    {
    case G_LOG_LEVEL_ERROR: return "error";
    case G_LOG_LEVEL_CRITICAL: return "critical";
    case G_LOG_LEVEL_WARNING: return "warning";
    case G_LOG_LEVEL_MESSAGE: return "message";
    case G_LOG_LEVEL_INFO: return "info";
    default: return "debug";
    }
}

static void
print_log_message (const gchar *domain, GLogLevelFlags level,
                   const gchar *message, gpointer user_data)
{
  gboolean quiet = GPOINTER_TO_INT (user_data);

  if (quiet && (level & G_LOG_LEVEL_DEBUG))
    return;

  GString *escaped = g_string_sized_new (strlen (message) + 8);

  for (const gchar *p = message; *p != '\0'; p++)
    {
      // Unsigned, since UTF-8 bytes from 0x80 up could be negative as gchar and pass for control
      // bytes. A tab (9) becomes \x09.
      guchar c = (guchar) *p;
      if (c == '\n')
        g_string_append (escaped, "\\n");
      else if (c == '\\')
        g_string_append (escaped, "\\\\");
      else if (c < 0x20 || c == 0x7f)
        g_string_append_printf (escaped, "\\x%02x", c);
      else
        g_string_append_c (escaped, (gchar) c);
    }

  if (domain == NULL)
    sim_output ("[%s] %s", level_name (level), escaped->str);
  else
    sim_output ("[%s %s] %s", level_name (level), domain, escaped->str);
  g_string_free (escaped, TRUE);
}

void
sim_output_install_log_handler (gboolean quiet)
{
  g_log_set_default_handler (print_log_message, GINT_TO_POINTER (quiet));
}
