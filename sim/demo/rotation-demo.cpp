/* The demo: a private system-shaped bus, the stand-in streamer and the
 * stand-in host with the plugin, and a short story told through both sides'
 * output: the initial synchronisation, live changes, the streamer leaving
 * and coming back, and a closing comparison of both sides' values. With
 * --interactive a person drives it instead.
 *
 * On a device it runs on the system bus itself (--system-bus), each side as
 * the user its service runs as (--streamer-user, --host-user), and can tell
 * what a bus policy without the streamer's or the host's half gives
 * (--expect=unowned, --expect=rejected). */
#include <glib.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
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

/* A user a side runs as: the command that runs a program as that user, and
 * the environment it is given on top of this process's. Empty: as this
 * process. */
struct RunAs
{
  std::vector<std::string> prefix;
  std::vector<std::string> env;
};

/* What the story is to show. */
enum class Expect
{
  agree,    /* the plugin at work: both sides agree at the end */
  unowned,  /* the bus refuses the streamer its name: every change is dropped */
  rejected, /* the bus rejects every write: a warning for each, nothing written */
};

class Demo
{
public:
  Demo (Paths paths, int channels) : paths_ (std::move (paths)), channels_ (channels) {}

  void use_system_bus () { system_bus_ = true; }
  void run_streamer_as (RunAs as) { streamer_as_ = std::move (as); }
  void run_host_as (RunAs as) { host_as_ = std::move (as); }
  void expect (Expect expect) { expect_ = expect; }
  Expect expected () const { return expect_; }

  bool start_bus ()
  {
    if (system_bus_)
      {
        /* The children inherit DBUS_SYSTEM_BUS_ADDRESS, if it is set. */
        const char *address = g_getenv ("DBUS_SYSTEM_BUS_ADDRESS");
        show ("demo", "1", address ? std::string ("the system bus at ") + address
                                   : std::string ("the system bus (its default address)"));
        return true;
      }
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
        as (streamer_as_, { paths_.streamer, "--channels=" + std::to_string (channels_) }),
        env (streamer_as_));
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
    if (expect_ == Expect::unowned)
      return refused (*streamer_);
    if (!started (*streamer_, STREAMER_READY_LINE))
      return false;
    streamer_owns_ = true;
    if (host_)
      writes_tried_ += channels_;
    return host_synced ();
  }

  void stop_streamer ()
  {
    if (!streamer_)
      return;
    streamer_->signal (SIGTERM);
    streamer_->wait_exit (10s);
    streamer_.reset ();
    streamer_owns_ = false;
    host_synced ();
  }

  bool start_host (const std::string &rotations)
  {
    host_ = std::make_unique<ChildProcess> (
        as (host_as_, { paths_.host, "--plugin=" + paths_.plugin,
                        "--channels=" + std::to_string (channels_),
                        "--rotations=" + rotations }),
        env (host_as_));
    host_->on_line ([this] (const std::string &line) {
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
          if (log->level == "warning")
            warnings_++;
          if (log->level == "debug" &&
              log->message == "property_notify called but streamer is not up")
            {
              drops_++;
              show ("demo", "1", "(the streamer is absent: the change is dropped)");
            }
        }
      else
        show ("host", "33", line.rfind ("host: ", 0) == 0 ? line.substr (6) : line);
    });
    if (!started (*host_, HOST_READY_LINE))
      return false;
    if (streamer_owns_)
      writes_tried_ += channels_;
    return true;
  }

  /* Channel @number (from 1) to @rotation; from a worker thread of the
   * host's if @worker. Returns once the host's setter, and with it the
   * plugin's write, is done. */
  bool turn (int number, int rotation, bool worker = false)
  {
    std::string command = std::string (worker ? "tset " : "set ") +
                          std::to_string (number - 1) + " " + std::to_string (rotation);
    std::string error;
    size_t from = host_->line_count ();
    if (!request (*host_, command, "ok " + command, 10s, &error))
      {
        fprintf (stderr, "demo: %s\n", error.c_str ());
        return false;
      }
    /* A set to the value the channel has is no change: nothing to write. */
    auto lines = host_->lines ();
    for (size_t i = from; i < lines.size (); i++)
      if (parse_host_change (lines[i]))
        {
          changes_++;
          (streamer_owns_ ? writes_tried_ : dropped_expected_)++;
        }
    return true;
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

  /* The closing line; true if what was expected happened. */
  bool close ()
  {
    return expect_ == Expect::agree ? compare () : as_expected ();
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

  /* The closing line of --expect=unowned and --expect=rejected: true if
   * the host runs on, the plugin tried each write it was to try and every
   * one failed with a warning, each other change was dropped, and the
   * streamer received nothing. */
  bool as_expected ()
  {
    std::string error;
    /* host_synced () pings it too. */
    bool host_runs = host_synced () && host_->running ();
    auto host_values = values (*host_, "values", parse_host_values);
    std::string streamer_side;
    long received = 0;
    if (streamer_)
      {
        auto line = request (*streamer_, "print", "streamer: values", 10s, &error);
        auto values = line ? parse_streamer_values (*line) : std::nullopt;
        received = values ? values->writes : -1;
        streamer_side = "streamer received " + std::to_string (received) + " writes";
      }
    else
      streamer_side = "streamer refused its name " + std::to_string (refusals_) +
                      " times, not on the bus";
    std::string host_side;
    for (auto &x : host_values)
      host_side += (host_side.empty () ? "" : " ") + x;
    bool ok = host_runs && received == 0 && warnings_ == writes_tried_ &&
              drops_ == dropped_expected_ && changes_ > 0 &&
              (expect_ == Expect::unowned ? refusals_ > 0 && writes_tried_ == 0
                                          : writes_tried_ > 0);
    show ("demo", "1",
          "host rotations: " + (host_side.empty () ? std::string ("(none)") : host_side) +
              " | " + streamer_side + " | " + std::to_string (changes_) + " changes, " +
              std::to_string (drops_.load ()) + " dropped, " + std::to_string (writes_tried_) +
              " writes tried, " + std::to_string (warnings_.load ()) + " warnings, host " +
              (host_runs ? "running" : "NOT running") + " | " +
              (ok ? "as expected" : "NOT as expected"));
    return ok;
  }

  bool streamer_up () const { return streamer_ != nullptr; }

  ~Demo ()
  {
    if (host_)
      {
        host_->send ("quit");
        host_->wait_exit (5s);
        host_.reset ();
      }
    stop_streamer ();
  }

private:
  /* @argv run as @run_as says. */
  static std::vector<std::string> as (const RunAs &run_as, std::vector<std::string> argv)
  {
    argv.insert (argv.begin (), run_as.prefix.begin (), run_as.prefix.end ());
    return argv;
  }

  /* What a side is started with: the private bus, if there is one, as its
   * system bus, and its user's environment. */
  std::vector<std::string> env (const RunAs &run_as) const
  {
    std::vector<std::string> env = bus_env_;
    env.insert (env.end (), run_as.env.begin (), run_as.env.end ());
    return env;
  }

  /* In --expect modes other than agree, the writes and drops are counted
   * from the host's state: once the streamer has come or gone, the host is
   * to have handled its name's change before the next turn. The signal is
   * queued on the host's main loop ahead of the ping's answer. */
  bool host_synced ()
  {
    if (expect_ == Expect::agree || !host_)
      return true;
    std::string error;
    if (request (*host_, "bus-sync", "ok bus-sync", 10s, &error) &&
        request (*host_, "ping", "ok ping", 10s, &error))
      return true;
    fprintf (stderr, "demo: %s\n", error.c_str ());
    return false;
  }

  /* The streamer is to be refused its name and end with status 1. */
  bool refused (ChildProcess &streamer)
  {
    std::string error;
    if (!streamer.start (&error))
      {
        fprintf (stderr, "demo: %s\n", error.c_str ());
        streamer_.reset ();
        return false;
      }
    long at = streamer.wait_for (
        [] (const std::string &line) {
          return line.rfind ("streamer: could not own", 0) == 0 ||
                 line.find (STREAMER_READY_LINE) != std::string::npos;
        },
        10s);
    int status = 0;
    bool ended = at >= 0 && streamer.wait_exit (10s, &status);
    bool as_expected = ended && streamer.lines ()[(size_t) at].rfind ("streamer: could not own", 0) == 0 &&
                       WIFEXITED (status) && WEXITSTATUS (status) == 1;
    streamer_.reset ();
    if (!as_expected)
      {
        fprintf (stderr, "demo: the streamer was to be refused its name and end with status 1; %s\n",
                 at < 0 ? "it said neither that nor that it owns it within 10 s"
                        : ended ? "it ended otherwise" : "it owns the name");
        return false;
      }
    refusals_++;
    show ("demo", "1", "(the bus refused the streamer its name: it has ended)");
    return true;
  }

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
  bool system_bus_ = false;
  RunAs streamer_as_, host_as_;
  Expect expect_ = Expect::agree;
  /* What each side is started with: the private bus as its system bus. */
  std::vector<std::string> bus_env_;
  std::unique_ptr<PrivateBus> bus_;
  std::unique_ptr<ChildProcess> streamer_, host_;
  /* The streamer owns its name (as far as the host has been told). */
  bool streamer_owns_ = false;
  /* Counted from the host's lines (on the reader thread) ... */
  std::atomic<long> warnings_{ 0 }, drops_{ 0 };
  /* ... and what they are to be: each change while the streamer owns its
   * name and each channel at each appearance is a write, each other change
   * a drop. */
  long changes_ = 0, writes_tried_ = 0, dropped_expected_ = 0, refusals_ = 0;
};

/* The story's steps, told as the mode expects them to go. */
static const char *
step (const Demo &demo, const char *agree, const char *unowned, const char *rejected)
{
  switch (demo.expected ())
    {
    case Expect::unowned:
      return unowned;
    case Expect::rejected:
      return rejected;
    default:
      return agree;
    }
}

static int
run_story (Demo &demo)
{
  narrate (step (demo,
                 "the streamer is on the bus; the host starts with 4 channels and loads the plugin",
                 "the streamer asks for its name; the host starts with 4 channels and loads the plugin",
                 "the streamer is on the bus; the host starts with 4 channels and loads the plugin, "
                 "whose full write the bus rejects"));
  if (!demo.start_streamer () || !demo.start_host ("0,90,180,270"))
    return 1;
  std::this_thread::sleep_for (1500ms);

  narrate (step (demo, "the host turns its channels: each change goes to the streamer at once",
                 "the host turns its channels: with no streamer on the bus each change is dropped",
                 "the host turns its channels: each write is tried, and the bus rejects it"));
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

  narrate (step (demo, "the streamer comes back: the full write brings it up to date",
                 "the streamer asks for its name again: the bus refuses it again",
                 "the streamer comes back: the full write is tried, and the bus rejects it"));
  if (!demo.start_streamer ())
    return 1;
  std::this_thread::sleep_for (1500ms);

  narrate ("two more changes, from host worker threads");
  if (!demo.turn (3, 0, true) || !demo.turn (1, 270, true))
    return 1;
  std::this_thread::sleep_for (800ms);

  narrate (step (demo, "both sides compared", "what the host did, and the streamer received",
                 "what the host did, and the streamer received"));
  return demo.close () ? 0 : 1;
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
        demo.close ();
      else if (std::istringstream (first) >> number && words >> rotation && number >= 1 &&
               number <= channels)
        demo.turn (number, rotation);
      else
        show ("demo", "1", "not understood: " + line);
    }
  narrate ("both sides compared");
  return demo.close () ? 0 : 1;
}

/* How to run a program as @user (needs root): setpriv, which execs the
 * program itself, so that a signal sent to the child reaches the program. */
static bool
run_as_user (const char *user, RunAs *as, std::string *error)
{
  struct passwd *pw = getpwnam (user);
  if (pw == nullptr)
    {
      *error = std::string ("no user ") + user;
      return false;
    }
  as->prefix = { "setpriv", "--reuid=" + std::to_string (pw->pw_uid),
                 "--regid=" + std::to_string (pw->pw_gid), "--init-groups", "--" };
  as->env = { std::string ("HOME=") + pw->pw_dir, std::string ("USER=") + pw->pw_name,
              std::string ("LOGNAME=") + pw->pw_name };
  return true;
}

int
main (int argc, char **argv)
{
  Paths paths;
  g_autofree gchar *config = nullptr, *host = nullptr, *streamer = nullptr, *plugin = nullptr;
  g_autofree gchar *streamer_user = nullptr, *host_user = nullptr, *expect = nullptr;
  gboolean interactive = FALSE, system_bus = FALSE;
  int channels = 4;
  GOptionEntry entries[] = {
    { "bus-config", 0, 0, G_OPTION_ARG_FILENAME, &config, "Bus configuration", "PATH" },
    { "host", 0, 0, G_OPTION_ARG_FILENAME, &host, "The stand-in host", "PATH" },
    { "streamer", 0, 0, G_OPTION_ARG_FILENAME, &streamer, "The stand-in streamer", "PATH" },
    { "plugin", 0, 0, G_OPTION_ARG_FILENAME, &plugin, "The plugin", "PATH" },
    { "interactive", 'i', 0, G_OPTION_ARG_NONE, &interactive, "Let a person drive it", nullptr },
    { "system-bus", 0, 0, G_OPTION_ARG_NONE, &system_bus,
      "Use the system bus (DBUS_SYSTEM_BUS_ADDRESS's, or the default) instead of a private one",
      nullptr },
    { "streamer-user", 0, 0, G_OPTION_ARG_STRING, &streamer_user,
      "Run the streamer as this user (needs root)", "USER" },
    { "host-user", 0, 0, G_OPTION_ARG_STRING, &host_user,
      "Run the host as this user (needs root)", "USER" },
    { "expect", 0, 0, G_OPTION_ARG_STRING, &expect,
      "What the bus is to give: agree (the default), unowned (the streamer is refused its name) "
      "or rejected (every write is rejected)", "MODE" },
    { nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr },
  };
  g_autoptr(GOptionContext) context = g_option_context_new ("- the plugin at work");
  g_option_context_add_main_entries (context, entries, nullptr);
  g_autoptr(GError) error = nullptr;
  if (!g_option_context_parse (context, &argc, &argv, &error) || (!config && !system_bus) ||
      !host || !streamer || !plugin)
    {
      fprintf (stderr, "%s\n",
               error ? error->message
                     : "--host, --streamer, --plugin and --bus-config (or --system-bus) are needed");
      return 2;
    }
  paths.bus_config = config ? config : "";
  paths.host = host;
  paths.streamer = streamer;
  paths.plugin = plugin;

  Demo demo (paths, channels);
  if (system_bus)
    demo.use_system_bus ();
  std::string user_error;
  RunAs as;
  if (streamer_user && !run_as_user (streamer_user, &as, &user_error))
    {
      fprintf (stderr, "--streamer-user: %s\n", user_error.c_str ());
      return 2;
    }
  demo.run_streamer_as (as);
  as = {};
  if (host_user && !run_as_user (host_user, &as, &user_error))
    {
      fprintf (stderr, "--host-user: %s\n", user_error.c_str ());
      return 2;
    }
  demo.run_host_as (as);
  if (expect == nullptr || g_strcmp0 (expect, "agree") == 0)
    demo.expect (Expect::agree);
  else if (g_strcmp0 (expect, "unowned") == 0)
    demo.expect (Expect::unowned);
  else if (g_strcmp0 (expect, "rejected") == 0)
    demo.expect (Expect::rejected);
  else
    {
      fprintf (stderr, "--expect takes agree, unowned or rejected, not '%s'\n", expect);
      return 2;
    }
  if (!demo.start_bus ())
    {
      return 1;
    }
  return interactive ? run_interactive (demo, channels) : run_story (demo);
}
