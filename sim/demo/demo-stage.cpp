/*
 * Runs the streamer and the host as child processes on one bus and retells their output as
 * labelled, timed lines. Commands go out from the main thread through the clients; what the
 * children print comes back on reader threads, where the on_line handlers drop, reword or show it.
 * The bus has to be started first. A subclass hears of the plugin's log lines and of changed
 * rotations through plugin_logged() and changed().
 */
#include "demo-stage.h"

#include <glib.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <mutex>

#include "plugin-texts.h"

using namespace std::chrono_literals;

static std::mutex print_lock;
static bool colour = isatty (1);
static auto started_at = std::chrono::steady_clock::now ();

void
show (const char *side, const char *ansi, const std::string &text)
{
  // The time is read under the lock, so that times never run backwards from one printed line to
  // the next.
  std::lock_guard<std::mutex> lock (print_lock);
  double t = std::chrono::duration<double> (std::chrono::steady_clock::now () - started_at).count ();
  if (colour)
    printf ("%6.2f  \033[%sm%-9s\033[0m %s\n", t, ansi, side, text.c_str ());
  else
    printf ("%6.2f  %-9s %s\n", t, side, text.c_str ());
  fflush (stdout);
}

Demo::Demo (StandInPaths paths, int channels)
  : channels_ (channels), rig_ (std::move (paths), scaled_timeout (10s))
{
}

Demo::~Demo ()
{
  // Does nothing if a subclass's destructor has called end() already, as host_ and streamer_ are
  // empty by then. From here a virtual call reaches only Demo's own methods.
  end ();
}

void
Demo::fail (const std::string &why)
{
  fprintf (stderr, "demo: %s\n", why.c_str ());
}

void
Demo::end ()
{
  /* Once the host has ended, its reader calls the hooks no more. */
  if (host_ && !host ().quit ())
    {
      host_->signal (SIGKILL);
      host_->wait_exit (rig_.timeout ());
    }
  // Emptied before stop_streamer(), whose override asks a remaining host to catch up; with none
  // there it goes straight on.
  host_.reset ();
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
      return true;
    }
  std::string error;
  if (!rig_.start_bus (&error))
    {
      fprintf (stderr, "%s\n", error.c_str ());
      return false;
    }
  show ("demo", "1", "private system bus at " + rig_.bus ().address ());
  return true;
}

StartedStreamer
Demo::launch_streamer ()
{
  // A copy, so that each start sets its own line handler while the user given to run_streamer_as()
  // stays for the next start.
  Launch launch = streamer_as_;
  launch.on_line = [] (const std::string &line) {
    if (parse_streamer_values (line))
      return;
    auto set = parse_streamer_set (line);
    // Only a write of type "i" is reworded; one of another type is shown as the streamer printed
    // it, less a leading "streamer: ".
    if (set && set->type == "i")
      show ("streamer", "36", "channel " + std::to_string (set->channel) + " " + set->property +
                                  " = " + std::to_string (set->value) +
                                  (set->rejected ? " rejected" : ""));
    else
      show ("streamer", "36",
            line.rfind (STREAMER_START, 0) == 0 ? line.substr (strlen (STREAMER_START)) : line);
  };
  StreamerOptions options;
  options.channels = (unsigned) channels_;
  return rig_.start_streamer (options, launch);
}

bool
Demo::start_streamer ()
{
  auto started = launch_streamer ();
  if (!started)
    fail (started.error);
  else if (started.state != StreamerState::OWNS)
    fail ("the streamer did not get its name");
  else
    streamer_ = started.process;
  return streamer_ != nullptr;
}

void
Demo::stop_streamer ()
{
  if (!streamer_)
    return;
  streamer_->signal (SIGTERM);
  streamer_->wait_exit (rig_.timeout ());
  streamer_.reset ();
}

/* A line that answers one of the host's commands, which the story does not
 * show. */
static bool
answers_host_command (const std::string &line)
{
  // spin-stop has no answer of its own, hence the null test. Looking at the first answer is
  // enough, as no host command has a second: "ok set 0 90" is caught by "ok set".
  for (const StandInWords *words : host_words::all)
    if (words->answers[0] != nullptr && starts_answer (line, words->answers[0]))
      return true;
  return false;
}

bool
Demo::start_host (const std::string &rotations)
{
  Launch launch = host_as_;
  /* On the host's reader thread. */
  launch.on_line = [this] (const std::string &line) {
    if (answers_host_command (line) || parse_host_values (line))
      return;
    // The host counts channels from 0 and the demo from 1, so a change at index 0 is shown as
    // channel 1.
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
        if (line == kNotUp)
          show ("demo", "1", "(the streamer is absent: the change is dropped)");
        // Only lines logged without a domain get here, so an override does not count messages of
        // GLib or GIO as the plugin's.
        plugin_logged (line, *log);
      }
    else
      show ("host", "33", line.rfind ("host: ", 0) == 0 ? line.substr (6) : line);
  };
  HostOptions options;
  options.channels = (unsigned) channels_;
  options.rotations = rotations;
  auto started = rig_.start_host (options, launch);
  // Taken before the result is tested, so that end() deals with whatever process a failed start
  // hands back.
  host_ = started.process;
  if (!started)
    fail (started.error);
  return (bool) started;
}

bool
Demo::turn (int number, int rotation, bool worker)
{
  // Marks where the host's output stood before the command, so that only change lines printed from
  // here on are counted below.
  size_t from = host_->line_count ();
  HostClient host = this->host ();
  // @number must be 1 or more: 3 becomes index 2, but 0 would wrap to a huge unsigned index.
  if (!told (worker ? host.tset ((unsigned) number - 1, rotation)
                    : host.set ((unsigned) number - 1, rotation)))
    return false;
  /* A set to the value the channel has is no change: nothing to write. */
  auto lines = host_->lines ();
  for (size_t i = from; i < lines.size (); i++)
    if (parse_host_change (lines[i]))
      changed ();
  return true;
}

std::vector<std::string>
Demo::host_values ()
{
  auto values = host ().print ();
  return told (values) ? values->rotations : std::vector<std::string> ();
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
  auto host_side = host_values ();
  std::vector<std::string> streamer_side;
  if (streamer_)
    {
      auto values = streamer ().print ();
      if (told (values))
        streamer_side = values->rotations;
    }
  // An empty host side never counts as agreement, so two failed queries do not pass as equal. With
  // the streamer away its side stays empty and the result is false.
  bool agree = !host_side.empty () && host_side == streamer_side;
  show ("demo", "1", "host rotations: " + joined (host_side) + " | streamer rotations: " +
                         joined (streamer_side) + " | " + (agree ? "they agree" : "they DIFFER"));
  return agree;
}
