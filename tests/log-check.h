/* What no process of a case may print: a critical or a warning from one of
 * GLib's own log domains (GLib, GLib-GObject, GLib-GIO, ...) and a
 * sanitizer's report. The plugin's own warnings have no log domain and are
 * the cases' to check. */
#pragma once

#include <string>
#include <vector>

/* The lines of @output that are such a message, but for the allowed ones. */
std::vector<std::string> forbidden_lines (const std::vector<std::string> &output);

/* The check of one case's processes, less the GLib messages the case
 * provokes on purpose (a line that contains one of @provoked's texts). */
class ForbiddenLines
{
public:
  explicit ForbiddenLines (std::vector<std::string> provoked)
    : provoked_ (std::move (provoked)), seen_ (provoked_.size (), false) {}
  /* The forbidden lines of @output that the case did not provoke. */
  std::vector<std::string> in (const std::vector<std::string> &output);
  /* The provoked texts that no output checked so far held. */
  std::vector<std::string> never_seen () const;

private:
  std::vector<std::string> provoked_;
  std::vector<bool> seen_;
};

/* From the first call on, this process's own log messages of those levels
 * and domains are kept (and still printed); later calls do nothing. */
void keep_own_glib_messages ();
/* The messages kept since the @from-th. */
std::vector<std::string> own_glib_messages (size_t from = 0);
size_t own_glib_message_count ();
