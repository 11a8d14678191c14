#include "log-check.h"

#include <glib.h>

#include <string.h>

#include <mutex>


/* Messages that come from outside this tree, each with why it is allowed:
 * none so far. A line that contains one of these texts passes. */
static const std::vector<std::string> allowed;

static bool
is_glib_domain (const std::string &domain)
{
  return domain == "GLib" || domain.rfind ("GLib-", 0) == 0;
}

static bool
ends_with (const std::string &text, const std::string &end)
{
  return text.size () >= end.size () && text.compare (text.size () - end.size (), end.size (), end) == 0;
}

/* (By searching, not by regular expressions (parse_log_line () too): lines of 64 KiB come by, and
 * std::regex recurses per character.) */
static bool
is_forbidden (const std::string &line)
{
  /* What the stand-ins' log handler prints: "[critical GLib-GIO] ...". */
  for (const char *level : { "[critical ", "[warning " })
    if (line.rfind (level, 0) == 0)
      {
        size_t from = strlen (level), end = line.find ("] ", from);
        if (end != std::string::npos && is_glib_domain (line.substr (from, end - from)))
          return true;
      }
  /* What GLib's own writer prints where no handler took the message:
   * "(program:PID): GLib-GIO-CRITICAL **: ...". */
  size_t at = line.find ("): GLib");
  size_t stars = at == std::string::npos ? at : line.find (" **", at);
  if (stars != std::string::npos)
    {
      std::string domain_level = line.substr (at + 3, stars - at - 3);
      if (ends_with (domain_level, "-CRITICAL") || ends_with (domain_level, "-WARNING"))
        return true;
    }
  /* The first line of a report of ThreadSanitizer, AddressSanitizer,
   * LeakSanitizer or UndefinedBehaviorSanitizer. */
  for (const char *report : { "WARNING: ThreadSanitizer", "ERROR: AddressSanitizer",
                              "ERROR: LeakSanitizer", ": runtime error: " })
    if (line.find (report) != std::string::npos)
      return true;
  return false;
}

static bool
is_allowed (const std::string &line)
{
  for (auto &text : allowed)
    if (line.find (text) != std::string::npos)
      return true;
  return false;
}

std::vector<std::string>
forbidden_lines (const std::vector<std::string> &output)
{
  std::vector<std::string> found;
  for (auto &line : output)
    if (is_forbidden (line) && !is_allowed (line))
      found.push_back (line);
  return found;
}

std::vector<std::string>
ForbiddenLines::in (const std::vector<std::string> &output)
{
  std::vector<std::string> left;
  for (auto &line : forbidden_lines (output))
    {
      bool provoked = false;
      for (size_t i = 0; i < provoked_.size (); i++)
        if (line.find (provoked_[i]) != std::string::npos)
          provoked = seen_[i] = true;
      if (!provoked)
        left.push_back (line);
    }
  return left;
}

std::vector<std::string>
ForbiddenLines::never_seen () const
{
  std::vector<std::string> missing;
  for (size_t i = 0; i < provoked_.size (); i++)
    if (!seen_[i])
      missing.push_back (provoked_[i]);
  return missing;
}

static std::mutex own_mutex;
static std::vector<std::string> own_messages;

/* Runs on whichever thread logged (GDBus's worker thread too). */
static GLogWriterOutput
keep_and_write (GLogLevelFlags level, const GLogField *fields, gsize n_fields, gpointer)
{
  if (level & (G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING))
    {
      std::string domain, message;
      for (gsize i = 0; i < n_fields; i++)
        {
          std::string key = fields[i].key;
          std::string value = fields[i].length < 0 ? (const char *) fields[i].value
                                                   : std::string ((const char *) fields[i].value,
                                                                  (size_t) fields[i].length);
          if (key == "GLIB_DOMAIN")
            domain = value;
          else if (key == "MESSAGE")
            message = value;
        }
      /* One line, as the stand-ins print it. */
      for (size_t at = 0; (at = message.find ('\n', at)) != std::string::npos; at += 2)
        message.replace (at, 1, "\\n");
      std::string line = "[" + std::string (level & G_LOG_LEVEL_CRITICAL ? "critical" : "warning") +
                         (domain.empty () ? "" : " " + domain) + "] " + message;
      if (is_glib_domain (domain) && !is_allowed (line))
        {
          std::lock_guard<std::mutex> lock (own_mutex);
          own_messages.push_back (line);
        }
    }
  return g_log_writer_default (level, fields, n_fields, nullptr);
}

void
keep_own_glib_messages ()
{
  static std::once_flag once;
  std::call_once (once, [] { g_log_set_writer_func (keep_and_write, nullptr, nullptr); });
}

std::vector<std::string>
own_glib_messages (size_t from)
{
  std::lock_guard<std::mutex> lock (own_mutex);
  return std::vector<std::string> (own_messages.begin () + (long) std::min (from, own_messages.size ()),
                                   own_messages.end ());
}

size_t
own_glib_message_count ()
{
  std::lock_guard<std::mutex> lock (own_mutex);
  return own_messages.size ();
}
