/* The streamer link on a real bus: the full write at each appearance, what
 * a failed write logs, and what stops the host. */
#include <sys/wait.h>

#include <regex>

#include "bus-fixture.h"
#include "plugin-texts.h"

/* ---- Appearances ---- */

struct Presence
{
  const char *name;
  bool streamer_first; /* on the bus before the entry runs */
  int restarts;        /* times the streamer leaves and comes back */
};

static void
PrintTo (const Presence &param, std::ostream *os)
{
  *os << param.name;
}

class StreamerPresence : public BusFixture,
                         public ::testing::WithParamInterface<Presence> {};

/* Every appearance writes channels 1, 2, 3 in order with the host's values,
 * and the plugin logs the appearance and one debug line per write. */
TEST_P (StreamerPresence, WritesEveryChannelAtEachAppearance)
{
  const Presence &p = GetParam ();
  const std::vector<int> rotations = { 90, 180, 270 };
  std::shared_ptr<ChildProcess> streamer, host;

  if (p.streamer_first)
    streamer = start_streamer ();
  host = start_host ({ "--rotations=90,180,270" });
  if (!p.streamer_first)
    {
      ASSERT_GE (host->wait_for (kGone, timeout ()), 0) << host->output ();
      EXPECT_TRUE (lines_with (*host, kSetPropertyStart).empty ());
      streamer = start_streamer ();
    }

  long host_from = host->wait_for (kUp, timeout ());
  for (int round = 0; round <= p.restarts; round++)
    {
      SCOPED_TRACE ("appearance " + std::to_string (round + 1));
      ASSERT_GE (host_from, 0) << host->output ();
      expect_full_write (wait_for_sets (*streamer, 3), rotations);
      ASSERT_GE (host->wait_for (set_property_line (3), timeout (), (size_t) host_from), 0);
      EXPECT_EQ (plugin_log (*host, (size_t) host_from),
                 (std::vector<std::string>{ kUp, set_property_line (1),
                                            set_property_line (2), set_property_line (3) }));

      if (round < p.restarts)
        {
          streamer->signal (SIGTERM);
          ASSERT_TRUE (streamer->wait_exit (timeout ()));
          ASSERT_GE (host->wait_for (kGone, timeout (), host_from), 0) << host->output ();
          size_t after_gone = host->line_count ();
          streamer = start_streamer ();
          host_from = host->wait_for (kUp, timeout (), after_gone);
        }
    }
  EXPECT_TRUE (lines_with (*host, "[warning]").empty ()) << host->output ();
}

INSTANTIATE_TEST_SUITE_P (
    Appearances, StreamerPresence,
    ::testing::Values (Presence{ "StreamerBeforeEntry", true, 0 },
                       Presence{ "StreamerAfterEntry", false, 0 },
                       Presence{ "StreamerRestarts", true, 2 }),
    [] (const ::testing::TestParamInfo<Presence> &info) { return std::string (info.param.name); });

/* ---- A write that fails ---- */

struct FailedWrite
{
  const char *name;
  std::vector<std::string> streamer_args;
  size_t sets_received; /* a rejected Set reaches the streamer; one to a missing object does not */
};

static void
PrintTo (const FailedWrite &param, std::ostream *os)
{
  *os << param.name;
}

class FailedWrites : public BusFixture,
                     public ::testing::WithParamInterface<FailedWrite> {};

/* A failed write to channel 1 logs the bus error's message and "." once, and
 * channels 2 and 3 are still written. */
TEST_P (FailedWrites, WarnOnceAndWriteTheOtherChannels)
{
  auto streamer = start_streamer (GetParam ().streamer_args);
  auto host = start_host ({ "--rotations=10,20,30" });

  /* Read once the host has handled the last reply and the streamer's lines
   * are all in: a warning after channel 3's write would be seen. */
  wait_host_quiet (*host);
  sync_streamer (*streamer);
  auto sets = streamer_sets (*streamer);
  ASSERT_EQ (sets.size (), GetParam ().sets_received) << streamer->output ();
  std::vector<std::pair<int, int>> written;
  for (auto &s : sets)
    if (!s.rejected)
      written.push_back ({ s.channel, s.value });
  EXPECT_EQ (written, (std::vector<std::pair<int, int>>{ { 2, 20 }, { 3, 30 } }));

  /* The same Set from the test's own connection gets the same error. */
  std::string message = set_error_message (1);
  ASSERT_FALSE (message.empty ());
  EXPECT_EQ (lines_with (*host, "[warning]"),
             (std::vector<std::string>{ write_warning (message) }));
}

INSTANTIATE_TEST_SUITE_P (
    Channel1, FailedWrites,
    ::testing::Values (FailedWrite{ "MissingObject", { "--missing=1" }, 2 },
                       FailedWrite{ "RejectedWrite", { "--reject=1" }, 3 }),
    [] (const ::testing::TestParamInfo<FailedWrite> &info) { return std::string (info.param.name); });

/* ---- A proxy that cannot be made ---- */

class ProxyRefused : public BusFixture
{
protected:
  ProxyRefused () : BusFixture ("system-bus-no-start.conf") {}
};

/* The bus names the caller of a refused call by its unique name, user,
 * process id and command line: the same text for the host's proxy and the
 * test's but for these. */
static std::string
without_callers (std::string text)
{
  static const std::regex caller (R"(":1\.[0-9]+" \(uid=[0-9]+ pid=[0-9]+ comm="[^"]*"\))");
  return std::regex_replace (text, caller, "(caller)");
}

/* On a bus that refuses StartServiceByName no proxy for the streamer's name
 * can be made: each write fails before its debug line, at the full write
 * and for a change alike, and the warning is the proxy's error whole, as
 * the test's own connection gets it for the same proxy, and a period. */
TEST_F (ProxyRefused, WarnsWithoutTheWriterDebugLine)
{
  auto streamer = start_streamer ();
  auto host = start_host ();

  ASSERT_GE (host->wait_for (kUp, timeout ()), 0) << host->output ();
  ASSERT_GE (host->wait_for_count (
                [] (const std::string &l) { return l.rfind ("[warning]", 0) == 0; }, 3, timeout ()),
             0)
      << host->output ();
  size_t from = host->line_count ();
  for (std::string command : { "set 0 45", "tset 1 135" })
    ask (*host, command, "ok " + command);

  g_autoptr(GError) error = nullptr;
  g_autoptr(GDBusProxy) proxy = g_dbus_proxy_new_sync (
      bus_connection (),
      (GDBusProxyFlags) (G_DBUS_PROXY_FLAGS_DO_NOT_LOAD_PROPERTIES |
                         G_DBUS_PROXY_FLAGS_DO_NOT_CONNECT_SIGNALS),
      nullptr, kStreamerName.c_str (), channel_path (1).c_str (),
      "org.freedesktop.DBus.Properties", nullptr, &error);
  ASSERT_EQ (proxy, nullptr) << "the test's own proxy was made";
  ASSERT_NE (error, nullptr);
  std::string warning = write_warning (without_callers (error->message));
  EXPECT_EQ (warning.rfind ("[warning] Error calling StartServiceByName for com.vemo.Streamer: ", 0), 0u)
      << warning;
  std::vector<std::string> warnings;
  for (auto &line : lines_with (*host, "[warning]"))
    warnings.push_back (without_callers (line));
  EXPECT_EQ (warnings, std::vector<std::string> (5, warning));
  std::vector<std::string> change_log;
  for (auto &line : plugin_log (*host, from))
    change_log.push_back (without_callers (line));
  EXPECT_EQ (change_log, (std::vector<std::string>{ kReceived, warning, kReceived, warning }))
      << host->output ();
  EXPECT_TRUE (lines_with (*host, kSetPropertyStart).empty ()) << host->output ();
  EXPECT_TRUE (streamer_sets (*streamer).empty ());
}

/* ---- A host that breaks its contract ---- */

class WrongRotationType : public BusFixture,
                          public ::testing::WithParamInterface<const char *> {};

/* A "current-rotation" that is not an int stops the host through the
 * plugin's assertion at the appearance, before anything is written. */
TEST_P (WrongRotationType, StopsTheHostThroughTheAssertion)
{
  auto streamer = start_streamer ();
  auto host = start_host ({ std::string ("--rotation-type=") + GetParam () });

  int status = 0;
  ASSERT_TRUE (host->wait_exit (timeout (), &status)) << host->output ();
  ASSERT_TRUE (WIFSIGNALED (status)) << host->output ();
  EXPECT_EQ (WTERMSIG (status), SIGABRT);
  EXPECT_NE (host->output ().find (kRotationTypeAssertion), std::string::npos) << host->output ();
  EXPECT_TRUE (streamer_sets (*streamer).empty ());
}

INSTANTIATE_TEST_SUITE_P (Types, WrongRotationType, ::testing::Values ("uint", "string"),
                          [] (const ::testing::TestParamInfo<const char *> &info) {
                            return std::string (info.index == 0 ? "Uint" : "String");
                          });

class HostContract : public BusFixture {};

/* A change notification whose GParamSpec is of another type than int, on a
 * host whose channels passed the full write: the change path's own type
 * check stops the host before the property is read or anything written. */
TEST_F (HostContract, ChangeOfTheWrongTypeStopsTheHostThroughTheAssertion)
{
  auto streamer = start_streamer ();
  auto host = start_host ();
  wait_host_quiet (*host);
  sync_streamer (*streamer);
  size_t mark = streamer->line_count ();
  ASSERT_EQ (streamer_sets (*streamer).size (), 3u);

  host->send ("notify-uint 1");
  int status = 0;
  ASSERT_TRUE (host->wait_exit (timeout (), &status)) << host->output ();
  ASSERT_TRUE (WIFSIGNALED (status)) << "status " << status << "\n" << host->output ();
  EXPECT_EQ (WTERMSIG (status), SIGABRT);
  auto errors = lines_with (*host, "ERROR:");
  ASSERT_EQ (errors.size (), 1u) << host->output ();
  EXPECT_NE (errors[0].find (kChangeTypeFunction), std::string::npos) << errors[0];
  EXPECT_NE (errors[0].find ("code should not be reached"), std::string::npos) << errors[0];
  EXPECT_EQ (plugin_log (*host).back (), kReceived);
  sync_streamer (*streamer);
  EXPECT_TRUE (streamer_sets (*streamer, mark).empty ());
}
