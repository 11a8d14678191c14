/* The host binding on a real bus: the entry, the subscription of every
 * channel, and the forwarding of each change while the streamer is up. */
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "bus-fixture.h"
#include "plugin-texts.h"

/* Matches the host's line for a change of the channel at array index
 * @index from @from to @to. */
static std::function<bool (const std::string &)>
change_of (unsigned index, int from, int to)
{
  return [=] (const std::string &line) {
    auto change = parse_host_change (line);
    return change && change->index == index && change->from == from && change->to == to;
  };
}

class HostBinding : public BusFixture
{
protected:
  explicit HostBinding (std::string config = "system-bus.conf") : BusFixture (std::move (config)) {}

  /* A streamer and a host with 3 channels at 0, 90, 180, past the full
   * write of the first appearance. */
  void start_both (std::vector<std::string> streamer_args = {})
  {
    streamer = start_streamer (streamer_args);
    host = start_host ({ "--rotations=0,90,180" });
    wait_for_sets (*streamer, 3);
    ASSERT_GE (host->wait_for (set_property_line (3), timeout ()), 0) << host->output ();
    streamer_mark = streamer->line_count ();
  }

  /* Sends @command and waits for the host's acknowledgement; returns the
   * index of the first line after the command. */
  size_t run (const std::string &command)
  {
    size_t from = host->line_count ();
    ask (*host, command, "ok " + command);
    return from;
  }

  std::shared_ptr<ChildProcess> streamer, host;
  size_t streamer_mark = 0;
};

/* ---- The entry ---- */

/* Channels are subscribed in array order, with their 0-based index, before
 * the watch starts. */
TEST_F (HostBinding, SubscribesEveryChannelInOrderBeforeTheWatch)
{
  host = start_host ();
  ASSERT_GE (host->wait_for (kGone, timeout ()), 0) << host->output ();
  EXPECT_EQ (plugin_log (*host),
             (std::vector<std::string>{ connect_line (0), connect_line (1), connect_line (2),
                                        kWatch, kGone }));
}

class EntryWithoutChannels : public BusFixture,
                             public ::testing::WithParamInterface<const char *> {};

/* No channels, or no array at all: nothing subscribed, the watch starts, and
 * an appearance only marks the streamer up; no GLib warning or critical. */
TEST_P (EntryWithoutChannels, WatchesAndWritesNothing)
{
  auto streamer = start_streamer ();
  auto host = start_host ({ GetParam () });
  ASSERT_GE (host->wait_for (kUp, timeout ()), 0) << host->output ();

  quit_host (*host);
  ASSERT_FALSE (host->running ());
  EXPECT_EQ (plugin_log (*host), (std::vector<std::string>{ kWatch, kUp }));
  EXPECT_TRUE (lines_with (*host, "[critical").empty ()) << host->output ();
  EXPECT_TRUE (lines_with (*host, "[warning").empty ()) << host->output ();
  EXPECT_NE (host->output ().find ("host: entry returned TRUE"), std::string::npos);
  EXPECT_TRUE (streamer_sets (*streamer).empty ());
}

INSTANTIATE_TEST_SUITE_P (Hosts, EntryWithoutChannels,
                          ::testing::Values ("--channels=0", "--no-channel-array"),
                          [] (const ::testing::TestParamInfo<const char *> &info) {
                            return std::string (info.index == 0 ? "EmptyArray" : "NoArray");
                          });

/* A host whose array holds something other than a channel at index 1. */
struct BrokenElement
{
  const char *name;
  const char *option;
  const char *glib_text; /* what GLib says when the connection is refused */
  const char *glib_before; /* what GLib says before that, or nullptr */
};

static void
PrintTo (const BrokenElement &param, std::ostream *os)
{
  *os << param.name;
}

class BrokenChannelArray : public BusFixture,
                           public ::testing::WithParamInterface<BrokenElement>
{
protected:
  /* Starts a host with the element at index 1 and no streamer: its
   * subscription fails with GLib's complaint and the plugin's warning, and
   * the entry still returns TRUE; the host lives on while nothing is
   * written, and drops the changes made meanwhile. */
  void start_host_with_the_broken_element ()
  {
    const BrokenElement &p = GetParam ();
    provokes_glib_message (p.glib_text);
    if (p.glib_before)
      provokes_glib_message (p.glib_before);
    host = start_host ({ "--rotations=0,90,180", p.option });
    ASSERT_GE (host->wait_for (kGone, timeout ()), 0) << host->output ();

    EXPECT_EQ (plugin_log (*host),
               (std::vector<std::string>{
                   connect_line (0), connect_line (1), connect_failed_line (1),
                   connect_line (2), kWatch, kGone }));
    /* GLib's own complaint, once; its level is GLib's to choose (2.74 warns
     * of the non-object, 2.84 makes it a critical). */
    size_t complaints = 0;
    for (const char *level : { "[critical GLib-GObject] ", "[warning GLib-GObject] " })
      for (auto &line : lines_with (*host, level))
        complaints += line.find (p.glib_text) != std::string::npos;
    EXPECT_EQ (complaints, 1u) << host->output ();
    EXPECT_NE (host->output ().find ("host: entry returned TRUE"), std::string::npos);
    /* Nothing is written while the streamer is absent: changes are dropped. */
    ask (*host, "set 0 45", "ok set 0 45");
    ask (*host, "tset 2 135", "ok tset 2 135");
    auto values = parse_host_values (ask (*host, "print", "values "));
    ASSERT_TRUE (values);
    EXPECT_EQ (values->rotations, (std::vector<std::string>{ "45", "-", "135" }));
    EXPECT_TRUE (host->running ());
  }

  std::shared_ptr<ChildProcess> host;
};

/* With no streamer coming, the host ends cleanly: the context of the
 * connection that failed is released (under the sanitizers or valgrind a
 * leak fails the host's end). */
TEST_P (BrokenChannelArray, WarnsAtTheEntryAndEndsCleanlyWithoutAStreamer)
{
  start_host_with_the_broken_element ();
  if (HasFatalFailure ())
    return;
  quit_host (*host);
  auto log = plugin_log (*host);
  ASSERT_GE (log.size (), 6u);
  EXPECT_EQ (std::vector<std::string> (log.begin () + 6, log.end ()),
             (std::vector<std::string>{ kNotUp, kNotUp }))
      << host->output ();
}

/* At the streamer's appearance the full write stops the host through the
 * plugin's assertion, not by a crash. */
TEST_P (BrokenChannelArray, WarnsAtTheEntryAndStopsAtTheFullWrite)
{
  start_host_with_the_broken_element ();
  if (HasFatalFailure ())
    return;
  auto streamer = start_streamer ();
  int status = 0;
  ASSERT_TRUE (host->wait_exit (timeout (), &status)) << host->output ();
  ASSERT_TRUE (WIFSIGNALED (status)) << "status " << status << "\n" << host->output ();
  EXPECT_EQ (WTERMSIG (status), SIGABRT) << host->output ();
  EXPECT_NE (host->output ().find (kChannelAssertion), std::string::npos)
      << host->output ();
  /* The assertion comes before channel 2 is read: the write of channel 1
   * is the only one. */
  sync_streamer (*streamer);
  auto sets = streamer_sets (*streamer);
  ASSERT_EQ (sets.size (), 1u);
  EXPECT_TRUE (sets[0].channel == 1 && sets[0].value == 45);
}

INSTANTIATE_TEST_SUITE_P (
    Index1, BrokenChannelArray,
    ::testing::Values (
        BrokenElement{ "Null", "--null-channel=1",
                       "g_signal_connect_data: assertion 'G_TYPE_CHECK_INSTANCE (instance)' failed",
                       "invalid (NULL) pointer instance" },
        BrokenElement{ "NotAnObject", "--non-object-channel=1",
                       "signal 'notify::current-rotation' is invalid for instance", nullptr }),
    [] (const ::testing::TestParamInfo<BrokenElement> &info) { return std::string (info.param.name); });

/* ---- Forwarding ---- */

class Forwarding : public HostBinding,
                   public ::testing::WithParamInterface<const char *> {};

/* A change of channel index 1, on the main thread or a worker thread, goes
 * to the object of channel number 2 as "Rotation" with the new int32, and
 * the setter returns only once the streamer has answered the Set.
 *
 * The streamer holds its reply. Once its line for the Set is read, the host
 * is told to echo a mark, which its command thread prints at once. The
 * host's output is one ordered stream, and the mark is printed after the
 * Set was sent: a setter that returned before the write (one left for the
 * main loop) has printed its acknowledgement before the mark. */
TEST_P (Forwarding, WritesTheChangeBeforeTheSetterReturns)
{
  std::string command = std::string (GetParam ()) + " 1 45";
  start_both ();
  ask (*streamer, "hold", "streamer: holding replies");
  size_t streamer_from = streamer->line_count ();
  size_t from = host->line_count ();
  host->send (command);

  auto sets = wait_for_sets (*streamer, 1, streamer_from);
  ASSERT_EQ (sets.size (), 1u) << streamer->output ();
  /* The reply is still held: no acknowledgement may be there yet, neither
   * before the mark nor after it. */
  ASSERT_EQ (ask (*host, "echo written", "echo written"), "echo written");
  auto early = lines_with (*host, "ok " + command, from);
  streamer->send ("answer");
  ASSERT_TRUE (early.empty ()) << "the setter returned before its write was answered:\n"
                               << host->output ();
  ASSERT_GE (host->wait_for ("ok " + command, timeout (), from), 0) << host->output ();
  EXPECT_EQ (sets[0].channel, 2);
  EXPECT_EQ (sets[0].interface, kChannelInterface);
  EXPECT_EQ (sets[0].property, kRotationProperty);
  EXPECT_EQ (sets[0].type, "i");
  EXPECT_EQ (sets[0].value, 45);
  EXPECT_EQ (plugin_log (*host, from), (std::vector<std::string>{ kReceived, set_property_line (2) }));
}

INSTANTIATE_TEST_SUITE_P (Threads, Forwarding, ::testing::Values ("set", "tset"),
                          [] (const ::testing::TestParamInfo<const char *> &info) {
                            return std::string (info.index == 0 ? "MainThread" : "WorkerThread");
                          });

/* ---- While the streamer is absent ---- */

struct Absence
{
  const char *name;
  bool after_departure; /* the streamer was there and left (else it has not come yet) */
  bool activatable;     /* the bus would start a service for the streamer's name */
};

static void
PrintTo (const Absence &param, std::ostream *os)
{
  *os << param.name;
}

class Absent : public HostBinding, public ::testing::WithParamInterface<Absence>
{
protected:
  Absent ()
    : HostBinding (GetParam ().activatable ? "system-bus-activatable.conf" : "system-bus.conf")
  {
    /* The bus's environment, and so its services', has it from here. */
    g_autoptr (GError) error = nullptr;
    g_autofree gchar *dir = g_dir_make_tmp ("tessivar-activation-XXXXXX", &error);
    if (dir == nullptr)
      {
        dir_error = error->message;
        return;
      }
    activation_dir = dir;
    activation_log = activation_dir + "/started";
    g_setenv ("TESSIVAR_ACTIVATION_LOG", activation_log.c_str (), TRUE);
  }
  ~Absent () override
  {
    if (activation_dir.empty ())
      return;
    unlink (activation_log.c_str ());
    rmdir (activation_dir.c_str ());
  }
  void SetUp () override
  {
    ASSERT_EQ (dir_error, "") << "no directory for the activation log";
    HostBinding::SetUp ();
  }

  bool service_started () const { return g_file_test (activation_log.c_str (), G_FILE_TEST_EXISTS); }

  std::string activation_dir, activation_log, dir_error;
};

/* Before the streamer's first appearance and after a departure alike, each
 * change gives exactly the debug line "not up", no warning, and nothing
 * at all goes from the host's connection to the bus: no write, no proxy,
 * no StartServiceByName (an activatable streamer stays unstarted). The
 * return then brings the streamer the current values in one full write. */
TEST_P (Absent, ChangesAreDroppedWithoutAWordToTheBus)
{
  const Absence &p = GetParam ();
  /* dbus-broker starts a service only by asking systemd, and the test's
   * bus has none: it could not show that the name is activatable. */
  if (p.activatable && on_broker ())
    GTEST_SKIP () << "dbus-broker activates through systemd, which this bus lacks";
  size_t before_departure = 0;
  if (p.after_departure)
    {
      start_both ();
      wait_host_quiet (*host);
      before_departure = bus_mark (*host);
      streamer->signal (SIGTERM);
      ASSERT_TRUE (streamer->wait_exit (timeout ())) << streamer->output ();
    }
  else
    host = start_host ({ "--rotations=0,90,180" });
  ASSERT_GE (host->wait_for (kGone, timeout ()), 0) << host->output ();
  wait_host_quiet (*host);

  size_t mark = bus_mark (*host);
  size_t from = host->line_count ();
  for (std::string command : { "set 1 45", "tset 2 135" })
    {
      size_t at = run (command);
      EXPECT_EQ (plugin_log (*host, at), (std::vector<std::string>{ kNotUp })) << command;
    }
  /* Forty changes from one thread (two would have GObject fold some):
   * forty lines, nothing else. */
  size_t at = host->line_count ();
  ask (*host, "spin 1 40", "ok spin 1 40");
  auto log = plugin_log (*host, at);
  EXPECT_EQ (log, std::vector<std::string> (40, kNotUp)) << host->output ();

  auto sent = sent_by_host (*host, mark);
  EXPECT_TRUE (sent.empty ()) << "the host sent, while the streamer was away:\n" << describe (sent);
  EXPECT_TRUE (lines_with (*host, "[warning", from).empty ()) << host->output ();
  EXPECT_TRUE (lines_with (*host, "[critical", from).empty ()) << host->output ();

  /* Nor did the departure itself, nor anything up to the changes: the
   * host had nothing to write when the streamer left, so nothing may ask
   * for it to be started or call it (a write racing the departure may: see
   * docs/hosting.md; there is none here). */
  if (p.after_departure)
    for (auto &m : sent_by_host (*host, before_departure))
      {
        EXPECT_NE (m.member, "StartServiceByName") << m;
        EXPECT_NE (m.destination, kStreamerName) << m;
      }

  /* The watch never asks for the streamer to be started: nothing did up
   * to the watch's GetNameOwner, which ends its setting up (after it, the
   * streamer there, a write's proxy may: see docs/hosting.md). Absent
   * from the start, nothing did nor called the streamer at all. */
  bool watch_set_up = false;
  for (auto &m : sent_by_host (*host, 0))
    {
      if (watch_set_up && p.after_departure)
        break;
      EXPECT_NE (m.member, "StartServiceByName") << m;
      EXPECT_NE (m.destination, kStreamerName) << m;
      watch_set_up = watch_set_up || m.member == "GetNameOwner";
    }
  EXPECT_TRUE (watch_set_up) << describe (sent_by_host (*host, 0));
  /* Only an activatable bus has a service the plugin could start. */
  if (p.activatable)
    {
      EXPECT_FALSE (service_started ());
    }

  auto values = parse_host_values (ask (*host, "print", "values "));
  ASSERT_TRUE (values);
  std::vector<int> now;
  for (auto &v : values->rotations)
    now.push_back (std::stoi (v));
  auto back = start_streamer ();
  wait_host_quiet (*host);
  sync_streamer (*back);
  expect_full_write (streamer_sets (*back), now);

  if (p.activatable)
    {
      /* The service is there to be started: once the name is free, one
       * ask from the test's own connection starts it. */
      back->signal (SIGTERM);
      ASSERT_TRUE (back->wait_exit (timeout ()));
      g_autoptr(GError) error = nullptr;
      g_autoptr(GVariant) reply = g_dbus_connection_call_sync (
          bus_connection (), "org.freedesktop.DBus", "/org/freedesktop/DBus",
          "org.freedesktop.DBus", "StartServiceByName",
          g_variant_new ("(su)", kStreamerName.c_str (), 0u), nullptr, G_DBUS_CALL_FLAGS_NONE,
          -1, nullptr, &error);
      EXPECT_TRUE (service_started ()) << (error ? error->message : "started");
    }
}

INSTANTIATE_TEST_SUITE_P (
    Streamer, Absent,
    ::testing::Values (Absence{ "BeforeTheFirstAppearance", false, false },
                       Absence{ "AfterADeparture", true, false },
                       Absence{ "ActivatableBeforeTheFirstAppearance", false, true },
                       Absence{ "ActivatableAfterADeparture", true, true }),
    [] (const ::testing::TestParamInfo<Absence> &info) { return std::string (info.param.name); });

/* A change dropped while the streamer was away is never written later:
 * after the return the streamer gets the full write with the current
 * values and then nothing, and the host's connection sends it those three
 * Sets alone. What it shows is that nothing comes, so it waits fixed
 * times, the only case that does: WATCH after the full write, and the
 * change "long before" the return is made WATCH / 2 before it, so that a
 * dropped change written back after any delay up to 1.5 WATCH would be
 * seen. */
TEST_F (HostBinding, DroppedChangesStayDroppedAfterTheReturn)
{
  const auto watch = timeout (4);
  start_both ();
  streamer->signal (SIGTERM);
  ASSERT_TRUE (streamer->wait_exit (timeout ()));
  ASSERT_GE (host->wait_for (kGone, timeout ()), 0) << host->output ();
  wait_host_quiet (*host);

  size_t from = run ("set 0 11");
  EXPECT_LT (host->wait_for (kSetPropertyStart, watch / 2, from), 0) << host->output ();
  run ("tset 1 22");

  size_t mark = bus_mark (*host);
  size_t host_from = host->line_count ();
  auto back = start_streamer ();
  auto is_set = [] (const std::string &l) { return parse_streamer_set (l).has_value (); };
  long third = back->wait_for_count (is_set, 3, timeout ());
  ASSERT_GE (third, 0) << back->output ();
  EXPECT_LT (back->wait_for (is_set, watch, (size_t) third + 1), 0) << back->output ();

  wait_host_quiet (*host);
  sync_streamer (*back);
  expect_full_write (streamer_sets (*back), { 11, 22, 180 });
  EXPECT_EQ (plugin_log (*host, host_from),
             (std::vector<std::string>{ kUp, set_property_line (1), set_property_line (2),
                                        set_property_line (3) }));
  size_t sets_sent = 0;
  for (auto &m : sent_by_host (*host, mark))
    sets_sent += m.type == "call" && m.member == "Set";
  EXPECT_EQ (sets_sent, 3u);
}

/* A notification that reaches the handler for another property is logged
 * and ignored; the next change is written as usual. */
TEST_F (HostBinding, IgnoresANotificationForAnotherProperty)
{
  start_both ();
  size_t from = run ("notify-other 1");
  EXPECT_EQ (plugin_log (*host, from),
             (std::vector<std::string>{ kReceivedOther }));

  run ("set 0 7");
  auto sets = wait_for_sets (*streamer, 1, streamer_mark);
  ASSERT_EQ (sets.size (), 1u);
  EXPECT_EQ (sets[0].channel, 1);
  EXPECT_EQ (sets[0].value, 7);
}

/* A rejected change warns with the bus error's message and "." and leaves
 * the lock free: the next change on that channel and on another are still
 * written. */
TEST_F (HostBinding, RejectedChangeWarnsAndReleasesTheLock)
{
  start_both ({ "--reject=2" });
  size_t from = run ("set 1 45");
  run ("tset 1 50");
  run ("set 0 7");

  auto sets = wait_for_sets (*streamer, 3, streamer_mark);
  ASSERT_EQ (sets.size (), 3u);
  EXPECT_TRUE (sets[0].channel == 2 && sets[0].value == 45 && sets[0].rejected);
  EXPECT_TRUE (sets[1].channel == 2 && sets[1].value == 50 && sets[1].rejected);
  EXPECT_TRUE (sets[2].channel == 1 && sets[2].value == 7 && !sets[2].rejected);

  std::string warning = write_warning (set_error_message (2));
  EXPECT_EQ (lines_with (*host, "[warning]", from),
             (std::vector<std::string>{ warning, warning }));
}

/* Changes made while the full write runs are written after it with the
 * value current then. GObject folds the second worker's notification into
 * the first's, which is still waiting for the lock: the second setter
 * returns at once and the first worker's emission runs again, each run
 * writing 22. When the second emission comes before the first has reached
 * its handlers, the restart happens before they run and they run once,
 * writing 22 once: either way every write after the full write is of 22. */
TEST_F (HostBinding, ChangesDuringTheFullWriteComeAfterItWithTheCurrentValue)
{
  host = start_host ({ "--rotations=0,90,180" });
  ASSERT_GE (host->wait_for (kGone, timeout ()), 0) << host->output ();

  /* Each Set is answered a second late (scaled, as the host's own pace
   * is): the full write takes three. */
  streamer = start_streamer ({ "--delay-ms=" + std::to_string (timeout (1).count ()) });
  ASSERT_GE (streamer->wait_for ("streamer: set channel=1", timeout ()), 0);
  host->send ("tset 0 11");
  ASSERT_GE (host->wait_for (change_of (0, 0, 11), timeout ()), 0) << host->output ();
  host->send ("tset 0 22");
  ASSERT_GE (host->wait_for (change_of (0, 11, 22), timeout ()), 0) << host->output ();
  ASSERT_LT (streamer_sets (*streamer).size (), 3u) << "the full write ended too soon";

  /* A setter returns once whatever its emission wrote is answered: after
   * both, every write has reached the streamer. */
  ASSERT_GE (host->wait_for ("ok tset 0 11", timeout ()), 0) << host->output ();
  ASSERT_GE (host->wait_for ("ok tset 0 22", timeout ()), 0) << host->output ();
  sync_streamer (*streamer);
  std::vector<std::pair<int, int>> written;
  for (auto &s : streamer_sets (*streamer))
    written.push_back ({ s.channel, s.value });
  const std::vector<std::pair<int, int>> full = { { 1, 0 }, { 2, 90 }, { 3, 180 } };
  auto once = full, twice = full;
  once.push_back ({ 1, 22 });
  twice.insert (twice.end (), { { 1, 22 }, { 1, 22 } });
  EXPECT_TRUE (written == once || written == twice)
      << "the full write, then 22 on channel 1 once or twice; written:\n"
      << streamer->output ();
}

/* A channel that is finalised releases its context once, with its
 * connection (under the sanitizers or valgrind a leak or a double free
 * fails the host's clean end), and the other channels are still written. */
TEST_F (HostBinding, FinalisedChannelReleasesItsContext)
{
  start_both ();
  size_t from = run ("finalize 1");
  EXPECT_EQ (lines_with (*host, "host: channel 1 finalized", from).size (), 1u) << host->output ();
  run ("set 0 7");

  auto sets = wait_for_sets (*streamer, 1, streamer_mark);
  ASSERT_EQ (sets.size (), 1u);
  EXPECT_TRUE (sets[0].channel == 1 && sets[0].value == 7);

  quit_host (*host);
  EXPECT_FALSE (host->running ());
}

/* ---- The host's end ---- */

struct HostEnd
{
  const char *name;
  int signum; /* 0: the "quit" command */
};

class HostEnds : public HostBinding, public ::testing::WithParamInterface<HostEnd> {};

/* With its input still open and the plugin at work, the host ends on
 * "quit" (cleanly, after its last line) and by SIGTERM or SIGINT. A command
 * thread that holds a lock exit() needs keeps it alive after "host: bye". */
TEST_P (HostEnds, WhileItsInputIsOpen)
{
  start_both ();
  run ("set 0 7");
  wait_for_sets (*streamer, 1, streamer_mark);

  if (GetParam ().signum == 0)
    {
      quit_host (*host);
      ASSERT_FALSE (host->running ());
      EXPECT_EQ (host->lines ().back (), "host: bye");
      return;
    }
  host->signal (GetParam ().signum);
  int status = -1;
  ASSERT_TRUE (host->wait_exit (timeout (), &status)) << "the host did not end:\n"
                                                      << host->output ();
  ASSERT_TRUE (WIFSIGNALED (status)) << "status " << status << ":\n" << host->output ();
  EXPECT_EQ (WTERMSIG (status), GetParam ().signum);
}

INSTANTIATE_TEST_SUITE_P (Ends, HostEnds,
                          ::testing::Values (HostEnd{ "quit", 0 }, HostEnd{ "SIGTERM", SIGTERM },
                                             HostEnd{ "SIGINT", SIGINT }),
                          [] (const ::testing::TestParamInfo<HostEnd> &info) {
                            return std::string (info.param.name);
                          });

/* ---- The stand-ins' command lines ---- */

/* How a stand-in reads a command line (the host's table here; the streamer
 * and the benchmark worker read theirs the same way): words at runs of
 * spaces and tabs, and an error line for a line it cannot take. */
struct CommandLine
{
  const char *name;
  const char *line;
  const char *answer; /* how the line that answers it starts */
};

static void
PrintTo (const CommandLine &param, std::ostream *os)
{
  *os << param.name;
}

class CommandLines : public HostBinding, public ::testing::WithParamInterface<CommandLine> {};

TEST_P (CommandLines, AreSplitIntoWordsOrAnsweredWithAnError)
{
  host = start_host ();
  size_t from = host->line_count ();
  host->send (GetParam ().line);
  long at = host->wait_for (
      [] (const std::string &l) { return l.rfind ("ok ", 0) == 0 || l.rfind ("error: ", 0) == 0; },
      timeout (), from);
  ASSERT_GE (at, 0) << host->output ();
  std::string expected = GetParam ().answer;
  EXPECT_EQ (host->lines ()[(size_t) at].substr (0, expected.size ()), expected);
}

INSTANTIATE_TEST_SUITE_P (
    Lines, CommandLines,
    ::testing::Values (CommandLine{ "TwoSpaces", "set  1 2", "ok set 1 2" },
                       CommandLine{ "TabsAndSpaces", "\tset 1 \t2 ", "ok set 1 2" },
                       CommandLine{ "TooFewArguments", "set 1", "error: usage: set I V" },
                       CommandLine{ "TooManyArguments", "set 1 2 3", "error: usage: set I V" },
                       CommandLine{ "UnknownVerb", "turn 1 2",
                                    "error: unknown command 'turn' (set I V, tset I V, " }),
    [] (const ::testing::TestParamInfo<CommandLine> &info) {
      return std::string (info.param.name);
    });
