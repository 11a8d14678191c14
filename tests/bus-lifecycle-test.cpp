/* The system bus's own life as a device meets it, on a real bus daemon: the
 * bus coming up after the host, the bus restarted under a running host, the
 * host ending while a write is in flight, and a wedged streamer that fills
 * the bus's count of replies the host's connection waits for. Each case
 * shows what the plugin then writes, and what it does not: in most of them
 * it loses writes without a warning. */
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "bus-fixture.h"
#include "plugin-texts.h"
#include "stand-in-clients.h"

/* What the bus refuses a write with once the host's connection waits for
 * as many replies as the configuration allows (dbus-daemon's words). */
static const std::string kPendingRepliesLimit =
    "[warning] GDBus.Error:org.freedesktop.DBus.Error.LimitsExceeded: The maximum number of "
    "pending replies per connection has been reached.";
/* A write that got no answer within GDBus's call timeout (GLib's words). */
static const std::string kTimedOut = "[warning] Timeout was reached.";

class Lifecycle : public BusFixture
{
protected:
  explicit Lifecycle (std::string config = "system-bus.conf", BusStart start = BusStart::at_set_up)
    : BusFixture (std::move (config), start) {}

  /* Sends @command to the host and waits for its acknowledgement; the
   * plugin's lines from the command on. */
  std::vector<std::string> run (const std::string &command)
  {
    size_t from = host->line_count ();
    ask (*host, command, "ok " + command);
    return plugin_log (*host, from);
  }

  std::vector<std::string> host_rotations ()
  {
    auto values = parse_host_values (ask (*host, "print", "values "));
    return values ? values->rotations : std::vector<std::string>{};
  }

  static std::vector<std::string> streamer_rotations (ChildProcess &streamer)
  {
    auto values = parse_streamer_values (ask (streamer, "print", "streamer: values "));
    return values ? values->rotations : std::vector<std::string>{};
  }

  /* The plugin's log of a host with 3 channels up to the watch's first
   * report, @report. */
  static std::vector<std::string> entry_then (const std::string &report)
  {
    return { connect_line (0), connect_line (1), connect_line (2), kWatch, report };
  }

  std::shared_ptr<ChildProcess> host;
};

/* ---- The bus comes up after the host ---- */

struct LateBus
{
  const char *name;
  bool stale_socket; /* a socket file that nobody listens on is there before */
};

static void
PrintTo (const LateBus &param, std::ostream *os)
{
  *os << param.name;
}

class BusAfterTheHost : public Lifecycle, public ::testing::WithParamInterface<LateBus>
{
protected:
  BusAfterTheHost () : Lifecycle ("system-bus.conf", BusStart::later) {}
};

/* The watch's connection fails at the entry: the plugin reports the
 * streamer gone, once, and never looks again. Once the bus is up, a
 * streamer that owns its name, leaves and comes back gets nothing, every
 * change is dropped as if the streamer were away, and there is no warning
 * (nor the fatal "Failed to watch ...", which a missing bus never gives). */
TEST_P (BusAfterTheHost, NothingIsWrittenForTheLifeOfTheHost)
{
  if (GetParam ().stale_socket)
    {
      std::string path = address_.substr (strlen ("unix:path="));
      int fd = socket (AF_UNIX, SOCK_STREAM, 0);
      ASSERT_GE (fd, 0);
      struct sockaddr_un where = {};
      where.sun_family = AF_UNIX;
      g_strlcpy (where.sun_path, path.c_str (), sizeof where.sun_path);
      ASSERT_EQ (bind (fd, (struct sockaddr *) &where, sizeof where), 0) << path;
      close (fd);
      ASSERT_TRUE (g_file_test (path.c_str (), G_FILE_TEST_EXISTS));
    }
  host = start_host ({ "--rotations=0,90,180" });
  ASSERT_GE (host->wait_for (kGone, timeout ()), 0) << host->output ();

  start_bus ();
  auto first = start_streamer ();
  EXPECT_EQ (run ("set 0 45"), (std::vector<std::string>{ kNotUp }));
  EXPECT_EQ (run ("tset 1 135"), (std::vector<std::string>{ kNotUp }));
  first->signal (SIGTERM);
  ASSERT_TRUE (first->wait_exit (timeout ())) << first->output ();
  auto second = start_streamer ();
  EXPECT_EQ (run ("set 2 270"), (std::vector<std::string>{ kNotUp }));

  sync_streamer (*second);
  for (auto *streamer : { first.get (), second.get () })
    EXPECT_TRUE (streamer_sets (*streamer).empty ()) << streamer->output ();
  EXPECT_EQ (host_rotations (), (std::vector<std::string>{ "45", "135", "270" }));
  /* The whole log: no appearance, no write, no warning. */
  auto expected = entry_then (kGone);
  expected.insert (expected.end (), 3, kNotUp);
  EXPECT_EQ (plugin_log (*host), expected) << host->output ();
  EXPECT_TRUE (host->running ());
}

INSTANTIATE_TEST_SUITE_P (
    Bus, BusAfterTheHost,
    ::testing::Values (LateBus{ "NoSocket", false }, LateBus{ "StaleSocket", true }),
    [] (const ::testing::TestParamInfo<LateBus> &info) { return std::string (info.param.name); });

class SocketActivatedBus : public Lifecycle
{
protected:
  SocketActivatedBus () : Lifecycle ("system-bus.conf", BusStart::socket_activated) {}
};

/* With only the socket listening, the host's first connection starts the
 * daemon: the watch gets its answer, and the streamer's appearance brings
 * the full write and forwarding as on a bus that was there before. */
TEST_F (SocketActivatedBus, TheHostsConnectionStartsTheBusAndEverythingIsWritten)
{
  /* systemd-socket-activate says so when it starts the daemon. */
  EXPECT_EQ (bus_output ().find ("Execing"), std::string::npos)
      << "the daemon was started before the host:\n" << bus_output ();
  host = start_host ({ "--rotations=0,90,180" });
  ASSERT_GE (host->wait_for (kGone, timeout ()), 0) << host->output ();
  auto streamer = start_streamer ();
  expect_full_write (wait_for_sets (*streamer, 3), { 0, 90, 180 });
  ASSERT_GE (host->wait_for (set_property_line (3), timeout ()), 0) << host->output ();
  size_t mark = streamer->line_count ();
  run ("tset 1 135");
  auto sets = wait_for_sets (*streamer, 1, mark);
  ASSERT_EQ (sets.size (), 1u);
  EXPECT_TRUE (sets[0].channel == 2 && sets[0].value == 135) << streamer->output ();

  auto expected = entry_then (kGone);
  expected.insert (expected.end (), { kUp, set_property_line (1), set_property_line (2),
                                      set_property_line (3), kReceived, set_property_line (2) });
  EXPECT_EQ (plugin_log (*host), expected) << host->output ();
}

/* ---- The bus restarts under the host ---- */

/* What a host does when its bus goes away. */
enum class Outcome { ends, lives, either };

struct Restart
{
  const char *name;
  std::vector<std::string> host_args;
  Outcome outcome;
};

static void
PrintTo (const Restart &param, std::ostream *os)
{
  *os << param.name;
}

class BusRestart : public Lifecycle, public ::testing::WithParamInterface<Restart> {};

/* The bus stops (its connections close) and a new one starts on the same
 * socket. The watch reports the streamer gone, and then the shared
 * connection's exit-on-close ends the host by SIGTERM. A host that holds
 * the connection with exit-on-close FALSE lives on, but the watch's
 * connection is closed for good: a streamer on the new bus gets nothing,
 * every change is dropped, and nothing warns; the host's own round trip on
 * the shared connection fails too. A host that set it FALSE and dropped
 * its reference before the entry does either, as a race inside GIO goes:
 * the watch made a new connection (exit-on-close TRUE) if GIO had let the
 * old one go by then, and took the old one if GIO still held it. */
TEST_P (BusRestart, EndsTheHostOrLeavesItWithoutWrites)
{
  const Restart &p = GetParam ();
  auto first = start_streamer ();
  std::vector<std::string> args = { "--rotations=0,90,180" };
  args.insert (args.end (), p.host_args.begin (), p.host_args.end ());
  host = start_host (args);
  expect_full_write (wait_for_sets (*first, 3), { 0, 90, 180 });
  wait_host_quiet (*host);
  if (!p.host_args.empty ())
    {
      EXPECT_EQ (lines_with (*host, "host: system bus exit-on-close FALSE").size (), 1u)
          << host->output ();
    }

  size_t from = host->line_count ();
  restart_bus ();
  int status = -1;
  ASSERT_TRUE (first->wait_exit (timeout (), &status)) << first->output ();
  EXPECT_TRUE (WIFEXITED (status) && WEXITSTATUS (status) == 0) << first->output ();
  EXPECT_EQ (lines_with (*first, "streamer: lost " + kStreamerName + " (the bus connection closed").size (),
             1u)
      << first->output ();

  ASSERT_GE (host->wait_for (kGone, timeout (), from), 0) << host->output ();
  /* GIO raises SIGTERM on the main loop right after the watch's report,
   * in the same emission of the connection's "closed": a ping sent once
   * the report is in is answered only by a host that lives on. */
  bool lives = (bool) HostClient (*host, timeout ()).ping ();
  printf ("the host %s\n", lives ? "lived on" : "ended");
  if (p.outcome != Outcome::either)
    {
      EXPECT_EQ (lives, p.outcome == Outcome::lives) << host->output ();
    }
  if (!lives)
    {
      ASSERT_TRUE (host->wait_exit (timeout (), &status)) << host->output ();
      ASSERT_TRUE (WIFSIGNALED (status)) << "status " << status << "\n" << host->output ();
      EXPECT_EQ (WTERMSIG (status), SIGTERM) << host->output ();
      EXPECT_EQ (plugin_log (*host, from), (std::vector<std::string>{ kGone })) << host->output ();
      return;
    }

  auto second = start_streamer ();
  /* The host's own round trip gets the shared connection: the closed one
   * while the host holds it; a new one, on the new bus, after a drop (GIO
   * no longer has the one the watch took as its shared connection). */
  bool holds = p.outcome == Outcome::lives;
  size_t sync_from = host->line_count ();
  auto synced = HostClient (*host, timeout ()).bus_sync ();
  EXPECT_EQ ((bool) synced, !holds) << synced.error () << "\n" << host->output ();
  EXPECT_EQ (lines_with (*host, "error: no round trip to the bus", sync_from).size (),
             holds ? 1u : 0u)
      << host->output ();
  EXPECT_EQ (run ("set 0 45"), (std::vector<std::string>{ kNotUp }));
  EXPECT_EQ (run ("tset 1 135"), (std::vector<std::string>{ kNotUp }));
  sync_streamer (*second);
  EXPECT_TRUE (streamer_sets (*second).empty ()) << second->output ();
  EXPECT_EQ (streamer_rotations (*second), (std::vector<std::string>{ "-", "-", "-" }));
  EXPECT_EQ (plugin_log (*host, from), (std::vector<std::string>{ kGone, kNotUp, kNotUp }))
      << host->output ();
  EXPECT_TRUE (host->running ());
}

INSTANTIATE_TEST_SUITE_P (
    Host, BusRestart,
    ::testing::Values (Restart{ "ExitOnClose", {}, Outcome::ends },
                       Restart{ "ExitOnCloseFalseDropped", { "--no-exit-on-close=drop" },
                                Outcome::either },
                       Restart{ "ExitOnCloseFalseKept", { "--no-exit-on-close=keep" },
                                Outcome::lives }),
    [] (const ::testing::TestParamInfo<Restart> &info) { return std::string (info.param.name); });

/* ---- The host ends with a write in flight ---- */

/* The host returns from main while a worker's write waits for the
 * streamer's answer, holding the plugin's lock: the process ends cleanly,
 * whatever of the plugin is torn down at its exit, and the plugin logs
 * nothing more. */
TEST_F (Lifecycle, TheHostEndsCleanlyWithAWriteInFlight)
{
  auto streamer = start_streamer ();
  host = start_host ({ "--rotations=0,90,180" });
  expect_full_write (wait_for_sets (*streamer, 3), { 0, 90, 180 });
  wait_host_quiet (*host);
  ask (*streamer, "hold", "streamer: holding replies");
  size_t mark = streamer->line_count ();
  size_t host_mark = host->line_count ();
  host->send ("tset 1 135");
  auto sets = wait_for_sets (*streamer, 1, mark);
  ASSERT_EQ (sets.size (), 1u) << streamer->output ();
  EXPECT_TRUE (sets[0].channel == 2 && sets[0].value == 135) << streamer->output ();
  /* The host's line of that write may be read after the streamer's: the
   * lines to check begin after it. */
  long write_line = host->wait_for (set_property_line (2), timeout (), host_mark);
  ASSERT_GE (write_line, 0) << host->output ();
  size_t from = (size_t) write_line + 1;
  quit_host (*host);
  EXPECT_EQ (plugin_log (*host, from), std::vector<std::string>{}) << host->output ();
}

/* ---- The bus's count of pending replies ---- */

/* A copy of data/system-bus.conf in a directory of its own, with one
 * pending reply allowed per connection: a single write that timed out
 * meets the limit. A base of its own, made before the fixture that starts
 * the bus with it. */
struct LimitedConfig
{
  LimitedConfig ()
  {
    g_autofree gchar *made = g_dir_make_tmp ("tessivar-config-XXXXXX", nullptr);
    dir = made ? made : "";
    path = dir + "/system-bus.conf";
    const char *data = g_getenv ("TESSIVAR_DATA_DIR");
    std::ifstream in (std::string (data ? data : ".") + "/system-bus.conf");
    std::stringstream text;
    text << in.rdbuf ();
    std::string conf = text.str ();
    const std::string from = "<limit name=\"max_replies_per_connection\">128</limit>";
    size_t at = conf.find (from);
    /* Without the line, an empty file: the bus does not start, and the
     * case fails in SetUp(). */
    if (at == std::string::npos)
      conf.clear ();
    else
      conf.replace (at, from.size (), "<limit name=\"max_replies_per_connection\">1</limit>");
    std::ofstream (path) << conf;
  }
  ~LimitedConfig ()
  {
    unlink (path.c_str ());
    rmdir (dir.c_str ());
  }

  std::string dir, path;
};

class PendingReplies : private LimitedConfig, public Lifecycle
{
protected:
  PendingReplies () : Lifecycle (LimitedConfig::path) {}
};

/* The streamer holds its replies past one write's call timeout. Its call
 * stays pending at the bus (the configuration sets no reply timeout), so on
 * dbus-daemon, with one pending reply allowed, the writes behind it are
 * refused at once, with one warning each; once the streamer answers, the
 * refused channels stay stale (it never left: no full write) until each
 * changes again or the streamer restarts. dbus-broker does not apply the
 * limit: the writes behind wait for the streamer like the first, and
 * nothing stays stale. */
TEST_F (PendingReplies, AWedgeLongerThanTheCallTimeoutMeetsTheLimit)
{
  auto streamer = start_streamer ();
  host = start_host ({ "--rotations=0,90,180" });
  expect_full_write (wait_for_sets (*streamer, 3), { 0, 90, 180 });
  wait_host_quiet (*host);
  std::string streamer_name = lines_with (*streamer, "streamer: connected as ").at (0).substr (
      strlen ("streamer: connected as "));

  ask (*streamer, "hold", "streamer: holding replies");
  size_t held_from = streamer->line_count ();
  size_t from = host->line_count ();
  /* One after the other on the main loop, each waiting for the one before. */
  for (std::string command : { "set 0 11", "set 1 22", "set 2 33" })
    host->send (command);
  ASSERT_GE (host->wait_for (kTimedOut, timeout (60), from), 0) << host->output ();

  std::vector<std::string> stale;
  if (on_broker ())
    {
      /* Channel 2's write reaches the streamer too, and waits there. */
      auto sets = wait_for_sets (*streamer, 2, held_from);
      ASSERT_EQ (sets.size (), 2u) << streamer->output ();
      EXPECT_TRUE (sets[1].channel == 2 && sets[1].value == 22) << streamer->output ();
      ask (*streamer, "answer", "streamer: answering 2 held");
      ASSERT_GE (host->wait_for ("ok set 2 33", timeout (), from), 0) << host->output ();
      EXPECT_EQ (lines_with (*host, "[warning]", from), (std::vector<std::string>{ kTimedOut }));
      sync_streamer (*streamer);
      expect_full_write (streamer_sets (*streamer, held_from), { 11, 22, 33 });
    }
  else
    {
      ASSERT_GE (host->wait_for ("ok set 2 33", timeout (), from), 0) << host->output ();
      EXPECT_EQ (lines_with (*host, "[warning]", from),
                 (std::vector<std::string>{ kTimedOut, kPendingRepliesLimit, kPendingRepliesLimit }));
      sync_streamer (*streamer);
      auto sets = streamer_sets (*streamer, held_from);
      ASSERT_EQ (sets.size (), 1u) << streamer->output ();
      EXPECT_TRUE (sets[0].channel == 1 && sets[0].value == 11);
      /* The streamer's answer frees the host's pending reply at the bus. */
      size_t mark = bus_messages ().size ();
      ask (*streamer, "answer", "streamer: answering 1 held");
      ASSERT_GE (wait_for_bus_message (
                     [&] (const BusMessage &m) {
                       return m.type == "return" && m.sender == streamer_name;
                     },
                     mark),
                 0)
          << describe (bus_messages ());
      stale = { "2", "3" };
    }
  std::vector<std::string> written = streamer_rotations (*streamer);
  std::vector<std::string> current = host_rotations ();
  ASSERT_EQ (current, (std::vector<std::string>{ "11", "22", "33" }));
  ASSERT_EQ (written.size (), 3u);
  std::vector<std::string> differ;
  for (size_t i = 0; i < 3; i++)
    if (written[i] != current[i])
      differ.push_back (std::to_string (i + 1));
  EXPECT_EQ (differ, stale) << "streamer " << streamer->output ();

  /* A change is written again at once; the restarted streamer gets every
   * channel's current rotation. */
  size_t mark = streamer->line_count ();
  EXPECT_EQ (run ("set 1 23"), (std::vector<std::string>{ kReceived, set_property_line (2) }));
  auto sets = wait_for_sets (*streamer, 1, mark);
  ASSERT_EQ (sets.size (), 1u);
  EXPECT_TRUE (sets[0].channel == 2 && sets[0].value == 23 && !sets[0].rejected);
  streamer->signal (SIGTERM);
  ASSERT_TRUE (streamer->wait_exit (timeout ()));
  auto back = start_streamer ();
  expect_full_write (wait_for_sets (*back, 3), { 11, 23, 33 });
  wait_host_quiet (*host);
  EXPECT_EQ (lines_with (*host, "[warning]", from).size (), on_broker () ? 1u : 3u)
      << host->output ();
}
