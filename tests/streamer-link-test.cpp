/* The streamer link on a real bus: the full write at each appearance, what
 * a failed write logs, and what stops the host. */
#include <sys/wait.h>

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

/* On a bus that refuses StartServiceByName no proxy for the streamer's name
 * can be made: each write fails before its debug line, and the warning is
 * the proxy's error. */
TEST_F (ProxyRefused, WarnsWithoutTheWriterDebugLine)
{
  auto streamer = start_streamer ();
  auto host = start_host ();

  ASSERT_GE (host->wait_for (kUp, timeout ()), 0) << host->output ();
  ASSERT_GE (host->wait_for_count (
                [] (const std::string &l) { return l.rfind ("[warning]", 0) == 0; }, 3, timeout ()),
             0)
      << host->output ();

  auto warnings = lines_with (*host, "[warning]");
  EXPECT_EQ (warnings.size (), 3u);
  for (auto &warning : warnings)
    {
      EXPECT_NE (warning.find ("StartServiceByName for com.vemo.Streamer"), std::string::npos) << warning;
      EXPECT_EQ (warning.back (), '.');
    }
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
