#include "stand-in-requests.h"

#include <glib.h>
#include <stdio.h>
#include <stdlib.h>

static std::string
seconds_of (std::chrono::milliseconds timeout)
{
  g_autofree gchar *text = g_strdup_printf ("%g s", timeout.count () / 1000.0);
  return text;
}

bool
start_stand_in (ChildProcess &process, const std::string &ready,
                std::chrono::milliseconds timeout, std::string *error)
{
  if (!process.start (error))
    return false;
  if (process.wait_for (ready, timeout) >= 0)
    return true;
  if (error)
    *error = "no '" + ready + "' within " + seconds_of (timeout) +
             (process.running () ? "" : " (the process ended)");
  return false;
}

std::optional<std::string>
request (ChildProcess &process, const std::string &command, const std::string &answer,
         std::chrono::milliseconds timeout, std::string *error,
         std::vector<std::string> *between)
{
  size_t from = process.line_count ();
  long at = process.ask (command, answer, timeout);
  if (at < 0)
    {
      if (error)
        *error = "no '" + answer + "' after '" + command + "' within " + seconds_of (timeout);
      return std::nullopt;
    }
  auto lines = process.lines ();
  if (between != nullptr)
    between->assign (lines.begin () + (long) from, lines.begin () + at);
  return lines[(size_t) at];
}

void
die (const std::string &message, const ChildProcess *process)
{
  const char *program = g_get_prgname ();
  fprintf (stderr, "%s: %s\n", program ? program : "driver", message.c_str ());
  if (process != nullptr)
    {
      auto lines = process->lines ();
      // At most the last 20 lines: of 25, those from index 5 on. The comparison keeps the unsigned
      // subtraction from wrapping when there are fewer.
      size_t from = lines.size () > 20 ? lines.size () - 20 : 0;
      for (size_t i = from; i < lines.size (); i++)
        fprintf (stderr, "  | %s\n", lines[i].c_str ());
    }
  // exit() does not unwind the stack, so destructors of the callers' local objects do not run.
  exit (1);
}

void
start_stand_in_or_die (ChildProcess &process, const std::string &ready,
                       std::chrono::milliseconds timeout)
{
  std::string error;
  if (!start_stand_in (process, ready, timeout, &error))
    die (error, &process);
}

std::string
request_or_die (ChildProcess &process, const std::string &command, const std::string &answer,
                std::chrono::milliseconds timeout, std::vector<std::string> *between)
{
  std::string error;
  auto line = request (process, command, answer, timeout, &error, between);
  if (!line)
    die (error, &process);
  return *line;
}
