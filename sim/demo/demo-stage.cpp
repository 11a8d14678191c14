#include "demo-stage.h"

#include <glib.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <mutex>

#include "stand-in-requests.h"

using namespace std::chrono_literals;

static std::mutex print_lock;
static bool colour = isatty (1);
// Set during static initialisation, so the seconds shown count from about the start of the
// program; the steady clock keeps them from jumping when the system time is changed.
static auto started_at = std::chrono::steady_clock::now ();

void
show (const char *side, const char *ansi, const std::string &text)
{
  std::lock_guard<std::mutex> lock (print_lock);
  double t = std::chrono::duration<double> (std::chrono::steady_clock::now () - started_at).count ();
  if (colour)
    printf ("%6.2f  \033[%sm%-9s\033[0m %s\n", t, ansi, side, text.c_str ());
  else
    printf ("%6.2f  %-9s %s\n", t, side, text.c_str ());
  fflush (stdout);
}

Demo::~Demo ()
{
  end ();
}

void
Demo::end ()
{
  // The host's callback holds this object and calls a virtual hook from another thread, so the
  // host has to be gone before the object is. Resetting the pointer makes a second end(), such as
  // the destructor's after a check's own, do nothing here.
  if (host_)
    {
      host_->send ("quit");
      host_->wait_exit (5s);
      host_.reset ();
    }
  stop_streamer ();
}

bool
Demo::start_bus ()
{
  if (system_bus_)
    {
      /* The children inherit DBUS_SYSTEM_BUS_ADDRESS, if it is set. */
      const char *address = g_getenv ("DBUS_SYSTEM_BUS_ADDRESS");
      show ("demo", "1", address ? std::string ("the system bus at ") + address
                                 : std::string ("the system bus (its default address)"));
      // bus_env_ stays empty on this path, so env() adds nothing about the bus.
      return true;
    }
  bus_ = std::make_unique<PrivateBus> (DBUS_DAEMON_PATH, paths_.bus_config);
  std::string error;
  if (!bus_->start (10s, &error))
    {
      fprintf (stderr, "%s\n", error.c_str ());
      return false;
    }
  bus_env_ = bus_->client_env ();
  show ("demo", "1", "private system bus at " + bus_->address ());
  return true;
}

std::unique_ptr<ChildProcess>
Demo::make_streamer ()
{
  auto streamer = std::make_unique<ChildProcess> (
      streamer_as_.command ({ paths_.streamer, "--channels=" + std::to_string (channels_) }),
      env (streamer_as_));
  streamer->on_line ([] (const std::string &line) {
    // Answers to "print" are left out, as compare() shows both sides' values itself. A Set of an
    // int32 is reworded, for example to "channel 2 Rotation = 90"; other lines, including a Set of
    // another type, are shown as they are without their "streamer: " prefix.
    if (parse_streamer_values (line))
      return;
    auto set = parse_streamer_set (line);
    if (set && set->type == "i")
      show ("streamer", "36", "channel " + std::to_string (set->channel) + " " + set->property +
                                  " = " + std::to_string (set->value) +
                                  (set->rejected ? " rejected" : ""));
    else
      show ("streamer", "36", line.rfind ("streamer: ", 0) == 0 ? line.substr (10) : line);
  });
  return streamer;
}

bool
Demo::start_streamer ()
{
  streamer_ = make_streamer ();
  return started (*streamer_, STREAMER_READY_LINE);
}

void
Demo::stop_streamer ()
{
  // There may be no streamer, because it was never started or a scene has already stopped it;
  // end() relies on this being harmless.
  if (!streamer_)
    return;
  streamer_->signal (SIGTERM);
  streamer_->wait_exit (10s);
  streamer_.reset ();
}

bool
Demo::start_host (const std::string &rotations)
{
  host_ = std::make_unique<ChildProcess> (
      host_as_.command ({ paths_.host, "--plugin=" + paths_.plugin,
                          "--channels=" + std::to_string (channels_), "--rotations=" + rotations }),
      env (host_as_));
  /* On the host's reader thread. */
  host_->on_line ([this] (const std::string &line) {
    // The answers to this class's own commands are dropped: "ok ..." belongs to turn() and the
    // values line to compare().
    if (line.rfind ("ok ", 0) == 0 || parse_host_values (line))
      return;
    // Both parsers run on the line, and at most one can match, since a change starts with "host: "
    // and a log line with "[". The printed index counts from 0 and the demo's channels from 1, so
    // "host: channel 0 current-rotation 0 -> 90" shows as "channel 1 rotation 0 -> 90".
    auto change = parse_host_change (line);
    auto log = parse_log_line (line);
    if (change)
      show ("host", "33", "channel " + std::to_string (change->index + 1) + " rotation " +
                              std::to_string (change->from) + " -> " + std::to_string (change->to));
    else if (log && !log->domain.empty () && log->level == "debug")
      /* A library's own debug message, not the plugin's (the plugin logs
       * with no domain): GIO's, such as GLib 2.74's note on the
       * authentication it uses, whose warning of a deadlock concerns a bus
       * that GDBus itself serves, not dbus-daemon. Left out. */
      return;
    else if (log && !log->domain.empty ())
      /* A library's warning or worse is shown, under its own label. */
      show ("glib", "2", line);
    else if (log)
      {
        show ("plugin", "35", line);
        // Compared as a whole, so the plugin's wording and this text have to change together, or
        // the explanation silently disappears.
        if (log->level == "debug" && log->message == "property_notify called but streamer is not up")
          show ("demo", "1", "(the streamer is absent: the change is dropped)");
        plugin_logged (*log);
      }
    else
      show ("host", "33", line.rfind ("host: ", 0) == 0 ? line.substr (6) : line);
  });
  return started (*host_, HOST_READY_LINE);
}

bool
Demo::turn (int number, int rotation, bool worker)
{
  std::string command = std::string (worker ? "tset " : "set ") + std::to_string (number - 1) +
                        " " + std::to_string (rotation);
  std::string error;
  // Counted before the command is sent, because the host may print its change line ahead of the
  // "ok" that request() waits for. Turning channel 1 to 90 sends "set 0 90" and waits for "ok set
  // 0 90".
  size_t from = host_->line_count ();
  if (!request (*host_, command, "ok " + command, 10s, &error))
    {
      fprintf (stderr, "demo: %s\n", error.c_str ());
      return false;
    }
  /* A set to the value the channel has is no change: nothing to write. */
  auto lines = host_->lines ();
  // changed() runs here on the caller's thread, once per change line, unlike plugin_logged(),
  // which runs on the host's reader thread.
  for (size_t i = from; i < lines.size (); i++)
    if (parse_host_change (lines[i]))
      changed ();
  return true;
}

std::vector<std::string>
Demo::values (ChildProcess &side, const std::string &answer,
              std::optional<Values> (*parse) (const std::string &))
{
  std::string error;
  auto line = request (side, "print", answer, 10s, &error);
  // Two failures end up here: no answer in time, where error has the text, and an answer that
  // starts correctly but does not parse, where the line itself is printed.
  auto values = line ? parse (*line) : std::nullopt;
  if (!values)
    {
      fprintf (stderr, "demo: %s\n",
               line ? ("not a values line: " + *line).c_str () : error.c_str ());
      return {};
    }
  return values->rotations;
}

std::string
Demo::joined (const std::vector<std::string> &values)
{
  std::string s;
  for (auto &x : values)
    s += (s.empty () ? "" : " ") + x;
  return s.empty () ? std::string ("(none)") : s;
}

bool
Demo::compare ()
{
  auto host_values = values (*host_, "values", parse_host_values);
  std::vector<std::string> streamer_values;
  if (streamer_)
    streamer_values = values (*streamer_, "streamer: values", parse_streamer_values);
  // values() returns an empty list on failure, so without the first test two failed requests would
  // count as agreement. The rotations are compared as text and in order; with no streamer up its
  // list is empty and the result is false.
  bool agree = !host_values.empty () && host_values == streamer_values;
  show ("demo", "1", "host rotations: " + joined (host_values) + " | streamer rotations: " +
                         joined (streamer_values) + " | " + (agree ? "they agree" : "they DIFFER"));
  return agree;
}

bool
Demo::started (ChildProcess &side, const std::string &ready)
{
  std::string error;
  if (start_stand_in (side, ready, 10s, &error))
    return true;
  fprintf (stderr, "demo: %s\n", error.c_str ());
  return false;
}

std::vector<std::string>
Demo::env (const RunAs &run_as) const
{
  // The bus's entries come first and the user's after them; the copy leaves bus_env_ unchanged for
  // the other side.
  std::vector<std::string> env = bus_env_;
  env.insert (env.end (), run_as.env.begin (), run_as.env.end ());
  return env;
}
