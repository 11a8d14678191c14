/* The demo: a private system-shaped bus, the stand-in streamer and the
 * stand-in host with the plugin, and a short story told through both sides'
 * output: the initial synchronisation, live changes, the streamer leaving
 * and coming back, and a closing comparison of both sides' values. With
 * --interactive a person drives it instead. */
#include <glib.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child-process.h"
#include "private-bus.h"
#include "stand-in-lines.h"
#include "stand-in-requests.h"

using namespace std::chrono_literals;

static std::mutex print_lock;
static bool colour = isatty (1);
static auto started = std::chrono::steady_clock::now ();

static void
show (const char *side, const char *ansi, const std::string &text)
{
  std::lock_guard<std::mutex> lock (print_lock);
  double t = std::chrono::duration<double> (std::chrono::steady_clock::now () - started).count ();
  if (colour)
    printf ("%6.2f  \033[%sm%-9s\033[0m %s\n", t, ansi, side, text.c_str ());
  else
    printf ("%6.2f  %-9s %s\n", t, side, text.c_str ());
  fflush (stdout);
}

static void
narrate (const std::string &text)
{
  show ("demo", "1", "== " + text + " ==");
}

struct Paths
{
  std::string bus_config, host, streamer, plugin;
};

class Demo
{
public:
  Demo (Paths paths, int channels) : paths_ (std::move (paths)), channels_ (channels) {}

  bool start_bus ()
  {
    bus_ = std::make_unique<PrivateBus> (DBUS_DAEMON_PATH, paths_.bus_config);
    std::string error;
    if (!bus_->start (10s, &error))
      {
        fprintf (stderr, "%s\n", error.c_str ());
        return false;
      }
    bus_env_ = { "DBUS_SYSTEM_BUS_ADDRESS=" + bus_->address () };
    show ("demo", "1", "private system bus at " + bus_->address ());
    return true;
  }

  bool start_streamer ()
  {
    streamer_ = std::make_unique<ChildProcess> (
        std::vector<std::string>{ paths_.streamer, "--channels=" + std::to_string (channels_) },
        bus_env_);
    streamer_->on_line ([] (const std::string &line) {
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
    return started (*streamer_, STREAMER_READY_LINE);
  }

  void stop_streamer ()
  {
    if (!streamer_)
      return;
    streamer_->signal (SIGTERM);
    streamer_->wait_exit (10s);
    streamer_.reset ();
  }

  bool start_host (const std::string &rotations)
  {
    host_ = std::make_unique<ChildProcess> (
        std::vector<std::string>{ paths_.host, "--plugin=" + paths_.plugin,
                                  "--channels=" + std::to_string (channels_),
                                  "--rotations=" + rotations },
        bus_env_);
    host_->on_line ([] (const std::string &line) {
      if (line.rfind ("ok ", 0) == 0 || parse_host_values (line))
        return;
      auto change = parse_host_change (line);
      auto log = parse_log_line (line);
      if (change)
        show ("host", "33", "channel " + std::to_string (change->index + 1) + " rotation " +
                                std::to_string (change->from) + " -> " +
                                std::to_string (change->to));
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
          if (log->level == "debug" &&
              log->message == "property_notify called but streamer is not up")
            show ("demo", "1", "(the streamer is absent: the change is dropped)");
        }
      else
        show ("host", "33", line.rfind ("host: ", 0) == 0 ? line.substr (6) : line);
    });
    return started (*host_, HOST_READY_LINE);
  }

  /* Channel @number (from 1) to @rotation; from a worker thread of the
   * host's if @worker. Returns once the host's setter, and with it the
   * plugin's write, is done. */
  bool turn (int number, int rotation, bool worker = false)
  {
    std::string command = std::string (worker ? "tset " : "set ") +
                          std::to_string (number - 1) + " " + std::to_string (rotation);
    std::string error;
    if (request (*host_, command, "ok " + command, 10s, &error))
      return true;
    fprintf (stderr, "demo: %s\n", error.c_str ());
    return false;
  }

  /* Asks a side for its rotations; "-" where the streamer has none. */
  std::vector<std::string> values (ChildProcess &side, const std::string &answer,
                                   std::optional<Values> (*parse) (const std::string &))
  {
    std::string error;
    auto line = request (side, "print", answer, 10s, &error);
    auto values = line ? parse (*line) : std::nullopt;
    if (!values)
      {
        fprintf (stderr, "demo: %s\n", line ? ("not a values line: " + *line).c_str ()
                                             : error.c_str ());
        return {};
      }
    return values->rotations;
  }

  /* The closing line; true if both sides agree. */
  bool compare ()
  {
    auto host_values = values (*host_, "values", parse_host_values);
    std::vector<std::string> streamer_values;
    if (streamer_)
      streamer_values = values (*streamer_, "streamer: values", parse_streamer_values);
    auto join = [] (const std::vector<std::string> &v) {
      std::string s;
      for (auto &x : v)
        s += (s.empty () ? "" : " ") + x;
      return s.empty () ? std::string ("(none)") : s;
    };
    bool agree = !host_values.empty () && host_values == streamer_values;
    show ("demo", "1", "host rotations: " + join (host_values) + " | streamer rotations: " +
                           join (streamer_values) + " | " + (agree ? "they agree" : "they DIFFER"));
    return agree;
  }

  bool streamer_up () const { return streamer_ != nullptr; }

  ~Demo ()
  {
    if (host_)
      {
        host_->send ("quit");
        host_->wait_exit (5s);
      }
    stop_streamer ();
  }

private:
  /* Starts a side and waits for its @ready line. A failure is told, not
   * died of: the bus's directory is removed on the way out. */
  static bool started (ChildProcess &side, const std::string &ready)
  {
    std::string error;
    if (start_stand_in (side, ready, 10s, &error))
      return true;
    fprintf (stderr, "demo: %s\n", error.c_str ());
    return false;
  }

  Paths paths_;
  int channels_;
  /* What each side is started with: the private bus as its system bus. */
  std::vector<std::string> bus_env_;
  std::unique_ptr<PrivateBus> bus_;
  std::unique_ptr<ChildProcess> streamer_, host_;
};

static int
run_story (Demo &demo)
{
  narrate ("the streamer is on the bus; the host starts with 4 channels and loads the plugin");
  if (!demo.start_streamer () || !demo.start_host ("0,90,180,270"))
    return 1;
  std::this_thread::sleep_for (1500ms);

  narrate ("the host turns its channels: each change goes to the streamer at once");
  const int turns[][3] = { { 1, 90, 0 }, { 3, 270, 1 }, { 2, 0, 0 }, { 4, 90, 1 } };
  for (auto &t : turns)
    {
      if (!demo.turn (t[0], t[1], t[2]))
        return 1;
      std::this_thread::sleep_for (900ms);
    }

  narrate ("the streamer leaves the bus: the plugin writes nothing while it is away");
  demo.stop_streamer ();
  std::this_thread::sleep_for (800ms);
  const int away[][2] = { { 1, 180 }, { 2, 270 }, { 4, 180 } };
  for (auto &t : away)
    {
      if (!demo.turn (t[0], t[1]))
        return 1;
      std::this_thread::sleep_for (900ms);
    }

  narrate ("the streamer comes back: the full write brings it up to date");
  if (!demo.start_streamer ())
    return 1;
  std::this_thread::sleep_for (1500ms);

  narrate ("two more changes, from host worker threads");
  if (!demo.turn (3, 0, true) || !demo.turn (1, 270, true))
    return 1;
  std::this_thread::sleep_for (800ms);

  narrate ("both sides compared");
  return demo.compare () ? 0 : 1;
}

static int
run_interactive (Demo &demo, int channels)
{
  if (!demo.start_streamer () || !demo.start_host ("0,90,180,270"))
    return 1;
  show ("demo", "1",
        "type: '<channel 1-" + std::to_string (channels) +
            "> <rotation>' to turn a channel, 'stop' or 'start' for the streamer, "
            "'compare', 'quit'");
  for (std::string line; std::getline (std::cin, line);)
    {
      std::istringstream words (line);
      std::string first;
      int number, rotation;
      if (!(words >> first))
        continue;
      if (first == "quit" || first == "q")
        break;
      else if (first == "stop")
        demo.stop_streamer ();
      else if (first == "start" && !demo.streamer_up ())
        demo.start_streamer ();
      else if (first == "compare")
        demo.compare ();
      else if (std::istringstream (first) >> number && words >> rotation && number >= 1 &&
               number <= channels)
        demo.turn (number, rotation);
      else
        show ("demo", "1", "not understood: " + line);
    }
  narrate ("both sides compared");
  return demo.compare () ? 0 : 1;
}

int
main (int argc, char **argv)
{
  Paths paths;
  g_autofree gchar *config = nullptr, *host = nullptr, *streamer = nullptr, *plugin = nullptr;
  gboolean interactive = FALSE;
  int channels = 4;
  GOptionEntry entries[] = {
    { "bus-config", 0, 0, G_OPTION_ARG_FILENAME, &config, "Bus configuration", "PATH" },
    { "host", 0, 0, G_OPTION_ARG_FILENAME, &host, "The stand-in host", "PATH" },
    { "streamer", 0, 0, G_OPTION_ARG_FILENAME, &streamer, "The stand-in streamer", "PATH" },
    { "plugin", 0, 0, G_OPTION_ARG_FILENAME, &plugin, "The plugin", "PATH" },
    { "interactive", 'i', 0, G_OPTION_ARG_NONE, &interactive, "Let a person drive it", nullptr },
    { nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr },
  };
  g_autoptr(GOptionContext) context = g_option_context_new ("- the plugin at work");
  g_option_context_add_main_entries (context, entries, nullptr);
  g_autoptr(GError) error = nullptr;
  if (!g_option_context_parse (context, &argc, &argv, &error) || !config || !host ||
      !streamer || !plugin)
    {
      fprintf (stderr, "%s\n", error ? error->message
                                     : "--bus-config, --host, --streamer and --plugin are needed");
      return 2;
    }
  paths.bus_config = config;
  paths.host = host;
  paths.streamer = streamer;
  paths.plugin = plugin;

  Demo demo (paths, channels);
  if (!demo.start_bus ())
    {
      return 1;
    }
  return interactive ? run_interactive (demo, channels) : run_story (demo);
}
