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
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child-process.h"
#include "private-bus.h"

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
  std::string dbus_daemon = "/usr/bin/dbus-daemon";
  std::string bus_config, host, streamer, plugin;
};

class Demo
{
public:
  Demo (Paths paths, int channels) : paths_ (std::move (paths)), channels_ (channels) {}

  bool start_bus ()
  {
    bus_ = std::make_unique<PrivateBus> (paths_.dbus_daemon, paths_.bus_config);
    std::string error;
    if (!bus_->start (10s, &error))
      {
        fprintf (stderr, "%s\n", error.c_str ());
        return false;
      }
    g_setenv ("DBUS_SYSTEM_BUS_ADDRESS", bus_->address ().c_str (), TRUE);
    show ("demo", "1", "private system bus at " + bus_->address ());
    return true;
  }

  bool start_streamer ()
  {
    streamer_ = std::make_unique<ChildProcess> (std::vector<std::string>{
        paths_.streamer, "--channels=" + std::to_string (channels_) });
    streamer_->on_line ([] (const std::string &line) {
      std::string text = line.rfind ("streamer: ", 0) == 0 ? line.substr (10) : line;
      if (text.rfind ("values", 0) == 0)
        return;
      static const std::regex set ("set channel=(\\d+) .*property=(\\S+) type=i value=(-?\\d+)(.*)");
      std::smatch m;
      if (std::regex_match (text, m, set))
        text = "channel " + m[1].str () + " " + m[2].str () + " = " + m[3].str () + m[4].str ();
      show ("streamer", "36", text);
    });
    return started (*streamer_) && streamer_->wait_for ("owns com.vemo.Streamer", 10s) >= 0;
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
    host_ = std::make_unique<ChildProcess> (std::vector<std::string>{
        paths_.host, "--plugin=" + paths_.plugin, "--channels=" + std::to_string (channels_),
        "--rotations=" + rotations });
    host_->on_line ([] (const std::string &line) {
      static const std::regex change ("host: channel (\\d+) current-rotation (-?\\d+) -> (-?\\d+)");
      std::smatch m;
      if (line.rfind ("ok ", 0) == 0 || line.rfind ("values", 0) == 0)
        return;
      if (std::regex_match (line, m, change))
        show ("host", "33", "channel " + std::to_string (std::stoi (m[1]) + 1) + " rotation " +
                                m[2].str () + " -> " + m[3].str ());
      else if (std::regex_match (line, std::regex ("\\[debug [^\\]]+\\] .*")))
        /* A library's own debug message, not the plugin's (the plugin logs
         * with no domain): GIO's, such as GLib 2.74's note on the
         * authentication it uses, whose warning of a deadlock concerns a bus
         * that GDBus itself serves, not dbus-daemon. Left out. */
        return;
      else if (std::regex_match (line, std::regex ("\\[[a-z]+ [^\\]]+\\] .*")))
        /* A library's warning or worse is shown, under its own label. */
        show ("glib", "2", line);
      else if (line.rfind ("[", 0) == 0)
        {
          show ("plugin", "35", line);
          if (line == "[debug] property_notify called but streamer is not up")
            show ("demo", "1", "(the streamer is absent: the change is dropped)");
        }
      else
        show ("host", "33", line.rfind ("host: ", 0) == 0 ? line.substr (6) : line);
    });
    return started (*host_) && host_->wait_for ("host: ready", 10s) >= 0;
  }

  /* Channel @number (from 1) to @rotation; from a worker thread of the
   * host's if @worker. Returns once the host's setter, and with it the
   * plugin's write, is done. */
  bool turn (int number, int rotation, bool worker = false)
  {
    std::string command = std::string (worker ? "tset " : "set ") +
                          std::to_string (number - 1) + " " + std::to_string (rotation);
    return host_->ask (command, "ok " + command, 10s) >= 0;
  }

  /* Asks a side for its values; "-" where the streamer has none. */
  std::vector<std::string> values (ChildProcess &side, const std::string &prefix)
  {
    long line = side.ask ("print", prefix, 10s);
    std::vector<std::string> result;
    if (line < 0)
      return result;
    std::istringstream words (side.lines ()[line].substr (prefix.size ()));
    for (std::string word; words >> word;)
      if (word.rfind ("writes=", 0) != 0)
        result.push_back (word.find ('=') != std::string::npos ? word.substr (word.find ('=') + 1) : word);
    return result;
  }

  /* The closing line; true if both sides agree. */
  bool compare ()
  {
    auto host_values = values (*host_, "values");
    std::vector<std::string> streamer_values;
    if (streamer_)
      streamer_values = values (*streamer_, "streamer: values");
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
  static bool started (ChildProcess &side)
  {
    std::string error;
    if (side.start (&error))
      return true;
    fprintf (stderr, "demo: %s\n", error.c_str ());
    return false;
  }

  Paths paths_;
  int channels_;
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
  gchar *dbus_daemon = nullptr, *config = nullptr, *host = nullptr, *streamer = nullptr,
        *plugin = nullptr;
  gboolean interactive = FALSE;
  int channels = 4;
  GOptionEntry entries[] = {
    { "bus-config", 0, 0, G_OPTION_ARG_FILENAME, &config, "Bus configuration", "PATH" },
    { "dbus-daemon", 0, 0, G_OPTION_ARG_FILENAME, &dbus_daemon, "dbus-daemon to run", "PATH" },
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
  if (dbus_daemon)
    paths.dbus_daemon = dbus_daemon;
  paths.bus_config = config;
  paths.host = host;
  paths.streamer = streamer;
  paths.plugin = plugin;
  signal (SIGPIPE, SIG_IGN);

  Demo demo (paths, channels);
  if (!demo.start_bus ())
    {
      return 1;
    }
  return interactive ? run_interactive (demo, channels) : run_story (demo);
}
