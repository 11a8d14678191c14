/* Faults of the streamer and load from the host's threads, on a real bus.
 * Every case ends with the host alive. The streamer's comings and goings
 * (killed, taken over, flapping, slow) end with the same two checks: every
 * failed write gave exactly one warning, and once the streamer is up and
 * the host quiet, the streamer holds every channel's current rotation. The
 * others check what their fault is about: the wedged streamer and the
 * replies with a body end with that second check, the odd messages with
 * their warning's text, the unrun default context with what waits on it
 * and then that second check, the thousands of writes with the host's
 * memory. */
#include <signal.h>

#include <algorithm>
#include <fstream>
#include <map>

#include "bus-fixture.h"
#include "plugin-texts.h"

using Clock = std::chrono::steady_clock;

class Faults : public BusFixture
{
protected:
  /* The streamer holds every channel's current rotation: both print the
   * same rotations, channel by channel. */
  void expect_converged (ChildProcess &streamer)
  {
    auto host_values = parse_host_values (ask (*host, "print", "values "));
    auto streamer_values = parse_streamer_values (ask (streamer, "print", "streamer: values "));
    ASSERT_TRUE (host_values && streamer_values);
    ASSERT_FALSE (host_values->rotations.empty ());
    EXPECT_EQ (streamer_values->rotations, host_values->rotations);
  }

  /* Walks the plugin's log: a write opens with its debug line, and at most
   * one warning may follow it before the next write; a warning with no
   * write open is a proxy that could not be made. The failed writes are
   * those the streamers did not answer. @serving are the streamers the case
   * knows to be serving still; every other one it has seen end (wait_exit()
   * after its kill, signal or lost name), as one on its way out answers no
   * command. */
  void expect_one_warning_per_failed_write (std::initializer_list<ChildProcess *> serving)
  {
    /* A streamer prints a Set's line just before its reply: the host may
     * have had the reply before this process has read the line. */
    for (ChildProcess *streamer : serving)
      sync_streamer (*streamer);
    long writes = 0, warnings = 0, unopened = 0;
    bool open = false;
    for (auto &line : plugin_log (*host))
      {
        if (line.rfind (kSetPropertyStart, 0) == 0)
          writes++, open = true;
        else if (line.rfind ("[warning]", 0) == 0)
          {
            EXPECT_TRUE (open) << "a second warning for one write: " << line;
            open ? warnings++ : unopened++;
            open = false;
          }
      }
    long answered = 0;
    for (auto &streamer : streamers ())
      for (auto &set : streamer_sets (*streamer))
        answered += set.rejected ? 0 : 1;
    RecordProperty ("writes", (int) writes);
    RecordProperty ("warnings", (int) warnings);
    printf ("%ld writes, %ld answered, %ld warnings\n", writes, answered, warnings);
    EXPECT_EQ (unopened, 0);
    EXPECT_EQ (warnings, writes - answered)
        << writes << " writes, " << answered << " answered, " << warnings << " warnings";
  }

  void TearDown () override
  {
    if (host)
      {
        EXPECT_TRUE (host->running ()) << "the host died:\n" << host->output ();
      }
    BusFixture::TearDown ();
  }

  /* The host's resident set size, in kB, as it reads it from the kernel. */
  long host_rss_kb ()
  {
    auto numbers = numbers_after (ask (*host, "rss", "rss "), 1);
    return numbers.empty () ? -1 : (long) numbers[0];
  }

  std::shared_ptr<ChildProcess> host;
};

/* The streamer dies by SIGKILL halfway through the full write of 200
 * channels: the other half fail with one warning each, and the streamer's
 * return brings it up to date. */
TEST_F (Faults, StreamerKilledDuringTheFullWrite)
{
  auto first = start_streamer ({ "--channels=200", "--kill-after=100" });
  host = start_host ({ "--channels=200" });
  ASSERT_TRUE (first->wait_exit (timeout ()));
  ASSERT_GE (host->wait_for (kGone, timeout ()), 0) << host->output ();
  EXPECT_EQ (streamer_sets (*first).size (), 100u);

  auto second = start_streamer ({ "--channels=200" });
  EXPECT_EQ (wait_for_sets (*second, 200).size (), 200u);
  wait_host_quiet (*host);
  expect_one_warning_per_failed_write ({ second.get () });
  expect_converged (*second);
}

/* A second streamer takes the name over: the watch reports the first gone,
 * then the new owner, which gets the full write. */
TEST_F (Faults, AnotherStreamerTakesTheNameOver)
{
  auto first = start_streamer ({});
  host = start_host ({ "--rotations=10,20,30" });
  expect_full_write (wait_for_sets (*first, 3), { 10, 20, 30 });

  size_t from = host->line_count ();
  auto second = start_streamer ({ "--replace" });
  ASSERT_GE (first->wait_for ("streamer: lost " + kStreamerName, timeout ()), 0);
  ASSERT_TRUE (first->wait_exit (timeout ())) << first->output ();
  long gone = host->wait_for (kGone, timeout (), from);
  ASSERT_GE (gone, 0) << host->output ();
  ASSERT_GE (host->wait_for (kUp, timeout (), (size_t) gone), 0) << host->output ();
  expect_full_write (wait_for_sets (*second, 3), { 10, 20, 30 });
  wait_host_quiet (*host);
  expect_one_warning_per_failed_write ({ second.get () });
  expect_converged (*second);
}

/* The streamer comes and goes 50 times while four host threads change
 * rotations without pause. */
TEST_F (Faults, StreamerFlapsWhileThreadsChangeRotations)
{
  host = start_host ({ "--channels=4" });
  ASSERT_GE (host->wait_for (kGone, timeout ()), 0) << host->output ();
  host->send ("spin-ms 4 600000");
  for (int i = 0; i < 50; i++)
    {
      auto streamer = start_streamer ({ "--channels=4" });
      streamer->signal (SIGTERM);
      ASSERT_TRUE (streamer->wait_exit (timeout ())) << streamer->output ();
    }
  auto last = start_streamer ({ "--channels=4" });
  ask (*host, "spin-stop", "ok spin-ms");
  wait_host_quiet (*host);

  expect_one_warning_per_failed_write ({ last.get () });
  expect_converged (*last);
}

/* A slow streamer and four threads changing rotations behind its full
 * write: the full write comes first and whole, no change is dropped, and
 * every later write of a channel carries a value that channel held when
 * written, in the order the host set them, ending with the current one.
 *
 * The overlap is made by events: the streamer holds its replies before the
 * host starts, so the full write stops at channel 1 with the plugin's lock
 * held. Each thread prints its first change just before its notification,
 * and cannot make a second until the plugin's handler returns; the reply is
 * released once all four have printed theirs. The delay keeps the rest of
 * the full write slow, which gives a handler that does not wait for it the
 * time to show. */
TEST_F (Faults, ChangesBehindASlowFullWriteKeepTheirOrder)
{
  auto streamer = start_streamer ({ "--channels=8", "--delay-ms=40" });
  ask (*streamer, "hold", "streamer: holding replies");
  host = start_host ({ "--channels=8" });
  ASSERT_GE (streamer->wait_for ("streamer: set channel=1", timeout ()), 0) << streamer->output ();
  size_t spin_from = host->line_count ();
  host->send ("spin 4 10");
  auto is_change = [] (const std::string &l) { return parse_host_change (l).has_value (); };
  ASSERT_GE (host->wait_for_count (is_change, 4, timeout (), spin_from), 0) << host->output ();
  EXPECT_EQ (streamer_sets (*streamer).size (), 1u) << "a write went past the held full write";
  EXPECT_EQ (host->lines_matching (is_change, spin_from).size (), 4u)
      << "a thread made a second change while the full write was held:\n" << host->output ();
  streamer->send ("answer");
  ASSERT_GE (host->wait_for ("ok spin 4 10", timeout (), spin_from), 0) << host->output ();
  wait_host_quiet (*host);

  auto sets = streamer_sets (*streamer);
  ASSERT_GE (sets.size (), 8u);
  for (int i = 0; i < 8; i++)
    EXPECT_EQ (sets[(size_t) i].channel, i + 1) << "the full write was interleaved";

  /* The host's history of each channel, in the order of its stores. */
  std::map<int, std::vector<int>> history;
  for (auto &line : host->lines ())
    if (auto change = parse_host_change (line))
      history[(int) change->index + 1].push_back (change->to);
  std::map<int, size_t> position;
  for (size_t i = 8; i < sets.size (); i++)
    {
      auto &h = history[sets[i].channel];
      auto at = std::find (h.begin () + (long) position[sets[i].channel], h.end (), sets[i].value);
      ASSERT_NE (at, h.end ()) << "channel " << sets[i].channel << " written " << sets[i].value
                               << " out of order or never held";
      position[sets[i].channel] = (size_t) (at - h.begin ());
    }
  EXPECT_TRUE (lines_with (*host, kNotUp).empty ()) << "a change was dropped:\n" << host->output ();
  expect_one_warning_per_failed_write ({ streamer.get () });
  expect_converged (*streamer);
}

/* A streamer that owns its name but never answers (stopped): the write
 * blocks for the call's default timeout, the main loop with it, then warns;
 * once the streamer runs again the plugin goes on writing. */
TEST_F (Faults, WedgedStreamerHoldsTheWriterUntilTheTimeout)
{
  auto streamer = start_streamer ({ "--channels=1" });
  /* Delivered by GLib's worker thread within moments: long before the host,
   * which has yet to start, load the plugin and see the name, can write. */
  streamer->signal (SIGSTOP);
  host = start_host ({ "--channels=1" });
  long write = host->wait_for (kSetPropertyStart, timeout ());
  ASSERT_GE (write, 0) << host->output ();
  auto ping_sent = Clock::now ();
  size_t from = host->line_count ();
  host->send ("ping");

  long warning = host->wait_for ("[warning]", timeout (60), (size_t) write);
  long pong = host->wait_for ("ok ping", timeout (60), from);
  ASSERT_GE (warning, 0) << host->output ();
  ASSERT_GE (pong, 0) << host->output ();
  EXPECT_EQ (host->lines ()[(size_t) warning], "[warning] Timeout was reached.");

  auto seconds = [] (Clock::duration d) { return std::chrono::duration<double> (d).count (); };
  double blocked = seconds (host->line_time ((size_t) warning) - host->line_time ((size_t) write));
  double held = seconds (host->line_time ((size_t) pong) - ping_sent);
  RecordProperty ("write_blocked_s", std::to_string (blocked));
  RecordProperty ("main_loop_held_s", std::to_string (held));
  printf ("a write to a stopped streamer blocked %.1f s; the main loop was held %.1f s\n",
          blocked, held);
  /* The write waits for GDBus's default call timeout (25 s), not less. */
  EXPECT_GE (blocked, 20.0);

  streamer->signal (SIGCONT);
  size_t mark = streamer->line_count ();
  ask (*host, "set 0 77", "ok set 0 77");
  EXPECT_GE (streamer->wait_for ("value=77", timeout (), mark), 0) << streamer->output ();
  expect_converged (*streamer);
}

/* Error messages that must be logged as they are. */
struct OddMessage
{
  const char *name;
  std::string text;
};

static void
PrintTo (const OddMessage &param, std::ostream *os)
{
  *os << param.name;
}

class OddErrorMessages : public Faults, public ::testing::WithParamInterface<OddMessage> {};

TEST_P (OddErrorMessages, AreLoggedLiterallyWithAPeriod)
{
  std::string file = dir_ + "/message";
  std::ofstream (file) << GetParam ().text;
  auto streamer = start_streamer ({ "--reject=1", "--reject-message-file=" + file });
  host = start_host ();
  wait_for_sets (*streamer, 3);
  ASSERT_GE (host->wait_for ("[warning]", timeout ()), 0) << host->output ();
  wait_host_quiet (*host);

  std::string message = set_error_message (1);
  ASSERT_NE (message.find (GetParam ().text), std::string::npos);
  EXPECT_EQ (lines_with (*host, "[warning]"), (std::vector<std::string>{ write_warning (message) }));
  unlink (file.c_str ());
}

INSTANTIATE_TEST_SUITE_P (
    Messages, OddErrorMessages,
    ::testing::Values (OddMessage{ "PrintfDirectives", "rotation %s %n %x %d%% rejected" },
                       OddMessage{ "SixtyFourKiB", std::string (64 * 1024, 'r') },
                       OddMessage{ "NonAscii", "Drehung abgelehnt: 回転は拒否されました ✓ ½" }),
    [] (const ::testing::TestParamInfo<OddMessage> &info) { return std::string (info.param.name); });

/* A Set answered with a body it should not have is still a success. */
TEST_F (Faults, NonEmptyReplyIsASuccess)
{
  auto streamer = start_streamer ({ "--extra-reply" });
  host = start_host ({ "--rotations=1,2,3" });
  expect_full_write (wait_for_sets (*streamer, 3), { 1, 2, 3 });
  ask (*host, "tset 2 9", "ok tset 2 9");
  EXPECT_TRUE (lines_with (*host, "[warning]").empty ()) << host->output ();
  expect_converged (*streamer);
}

/* A host whose main loop runs a context of its own: writes from its worker
 * threads leave nothing behind on the global default context, which no one
 * runs there, and the streamer holds every channel's current rotation all
 * the same (expect_converged). */
TEST_F (Faults, WorkerWritesLeaveNothingOnAnUnrunDefaultContext)
{
  auto streamer = start_streamer ({});
  host = start_host ({ "--own-context" });
  wait_for_sets (*streamer, 3);
  for (int value : { 5, 6, 7 })
    {
      std::string command = "tset 1 " + std::to_string (value);
      ask (*host, command, "ok " + command);
    }
  EXPECT_EQ (ask (*host, "pending-default", "pending-default "), "pending-default no");
  expect_converged (*streamer);
}

/* ---- Memory per write ---- */

/* Thousands of writes, half from a worker thread (one "spin") and then half
 * from the host's main loop (one "set" command each), one after the other
 * in every round, leave the host's resident memory where it was once the
 * first round has warmed it up: a write that
 * leaves anything behind (a value, a source on a context, a proxy) grows
 * it with every round.
 *
 * The bound is from measurement: over the 10,000 writes after the
 * warm-up the host's RSS grew by 52 to 100 kB in 19 runs on Debian 12
 * (GLib 2.74) and by 16 to 20 kB in 7 on Debian 13 (GLib 2.84). 400 kB is
 * four times the largest of these, and about half of what a residue of one
 * 64-byte block a write leaves (+864 kB); the writes' private context left
 * undrained grew it by 3,600 kB and one GVariant leaked a write by
 * 2,000 kB. Under memcheck and
 * AddressSanitizer the memory is the tool's (shadow memory, freed blocks
 * held in quarantine), under qemu the emulator's (arm64: 2,300 kB more
 * over the same writes with the plugin as it is), and the build says so in
 * TESSIVAR_HOST_MEMORY_NOT_ITS_OWN: the case is skipped there. */
TEST_F (Faults, ThousandsOfWritesLeaveTheHostsMemoryFlat)
{
  if (const char *why = g_getenv ("TESSIVAR_HOST_MEMORY_NOT_ITS_OWN"))
    GTEST_SKIP () << "the host's memory is not its own here: " << why;

  const int per_round = 2500, rounds = 4;
  auto streamer = start_streamer ({ "--quiet" });
  host = start_host ({ "--quiet" });
  /* The full write (the quiet host prints no debug line to wait for). */
  ask (*streamer, "expect 3", "streamer: reached");

  int value = 0;
  auto round = [&] {
    /* The worker's spin, then the main loop's sets (at the same time, some
     * changes of one channel would be folded into one write); every value
     * a new one, so that every change is a write. */
    std::string spin = "spin 1 " + std::to_string (per_round / 2);
    ask (*host, spin, "ok " + spin);
    size_t from = host->line_count ();
    std::string last;
    for (int k = 0; k < per_round / 2; k++)
      {
        last = "set 0 " + std::to_string (--value);
        host->send (last);
      }
    ASSERT_GE (host->wait_for ("ok " + last, timeout (), from), 0) << host->output ();
  };

  round ();
  long start = host_rss_kb ();
  ASSERT_GT (start, 0);
  std::vector<long> after;
  for (int r = 0; r < rounds; r++)
    {
      round ();
      if (HasFatalFailure ())
        return;
      after.push_back (host_rss_kb ());
    }
  std::string trace = "RSS " + std::to_string (start) + " kB, after each round of " +
                      std::to_string (per_round) + " writes:";
  for (long kb : after)
    trace += " " + std::to_string (kb);
  printf ("%s\n", trace.c_str ());
  RecordProperty ("rss_growth_kb", (int) (after.back () - start));
  EXPECT_LT (after.back () - start, 400) << trace;
  /* Every change was a write, and none failed. */
  auto written = parse_streamer_values (ask (*streamer, "print", "streamer: values "));
  ASSERT_TRUE (written);
  EXPECT_EQ (written->writes, 3 + (rounds + 1) * per_round);
  EXPECT_TRUE (lines_with (*host, "[warning").empty ()) << host->output ();
}
