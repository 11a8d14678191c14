/* The fixture of the end-to-end tests: a private dbus-daemon shaped like the
 * system bus, and the stand-in streamer and host as real processes on it,
 * the host loading the built plugin. */
#pragma once

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bus-monitor.h"
#include "child-process.h"
#include "stand-in-lines.h"
#include "stand-in-rig.h"

class BusFixture : public ::testing::Test
{
protected:
  /* How SetUp() starts the bus: at once; not at all, its address fixed
   * (start_bus() starts it there, and its monitor); or socket-activated,
   * only the socket listening (dbus-daemon behind systemd-socket-activate;
   * dbus-broker's launcher always is): the first connection starts the
   * daemon, and no monitor connects, which would be that first one. */
  enum class BusStart { at_set_up, later, socket_activated };

  /* The bus configuration in data/ (or an absolute path) that SetUp()
   * starts the bus with. */
  explicit BusFixture (std::string config = "system-bus.conf",
                       BusStart bus_start = BusStart::at_set_up)
    : config_ (std::move (config)), bus_start_ (bus_start) {}

  void SetUp () override;
  void TearDown () override;

  /* Whether the bus is dbus-broker (the broker setup) rather than
   * dbus-daemon. */
  static bool on_broker () { return g_getenv ("TESSIVAR_BROKER_BUS") != nullptr; }

  /* Generous, and longer still where the suite runs under valgrind, a
   * sanitizer or an emulator (scaled_timeout()). */
  static std::chrono::milliseconds timeout (int seconds = 30);

  /* Starts the streamer stand-in and waits until it owns its name. At the
   * end of the test it must have received no call but Sets. */
  std::shared_ptr<ChildProcess> start_streamer (std::vector<std::string> args = {});
  /* Starts the host stand-in with the plugin and waits until it is ready.
   * A host still running at the end of the test is asked to quit and must
   * end cleanly. */
  std::shared_ptr<ChildProcess> start_host (std::vector<std::string> args = {});
  /* The benchmarks' host (bench-worker, TESSIVAR_BENCH_WORKER) with the
   * plugin and @channels channels, ready for commands; ended as a host is. */
  std::shared_ptr<ChildProcess> start_worker (unsigned channels);

  /* Sends @command to @process and waits for the first line after it that
   * starts with @answer: that line. If none comes within timeout() (or an
   * error line comes first, or the process ends), the test fails with the
   * process's output and "" is returned. */
  static std::string ask (ChildProcess &process, const std::string &command,
                          const std::string &answer);

  /* The plugin's own log lines (no log domain) in the host's output. */
  static std::vector<std::string> plugin_log (const ChildProcess &host, size_t from = 0);
  static std::vector<std::string> lines_with (const ChildProcess &process,
                                              const std::string &prefix,
                                              size_t from = 0);

  /* The Sets in the streamer's output from line @from on. */
  static std::vector<StreamerSet> streamer_sets (const ChildProcess &streamer,
                                                 size_t from = 0);
  /* Waits until the streamer has received @count Sets from line @from on;
   * the Sets from @from on, as many as came. */
  static std::vector<StreamerSet> wait_for_sets (const ChildProcess &streamer,
                                                 size_t count, size_t from = 0);

  /* Waits until @host has handled everything the bus told it so far (the
   * streamer's comings and goings) and its main loop has run all that
   * followed: the full write of the latest appearance included
   * (HostClient::quiet()). */
  static void wait_host_quiet (ChildProcess &host);
  /* Waits until the test has read every line @streamer printed so far:
   * its answer to "print" comes after them. */
  static void sync_streamer (ChildProcess &streamer);

  /* A connection of the test's own to this test's bus, closed at the end of
   * the case (StandInRig::connection() says why it is not the shared system
   * connection). */
  GDBusConnection *bus_connection ();

  /* The message of the error that a Set of "Rotation" on channel @channel
   * gets from the streamer, asked from the test's own connection. */
  std::string set_error_message (int channel, int value = 0);

  /* ---- The bus's traffic, as the fixture's monitor saw it ---- */

  /* Every message the bus routed since SetUp(), in its order. */
  std::vector<BusMessage> bus_messages () const;
  /* The unique name of @host's connection to the bus, the one the plugin
   * uses (asked once, with "bus-name"). */
  std::string bus_name_of (ChildProcess &host);
  /* A point in the bus's traffic after everything @host sent so far: the
   * host makes a round trip to the bus ("bus-sync"), and the point is just
   * after its call as the monitor saw it. */
  size_t bus_mark (ChildProcess &host);
  /* What @host's connection sent from @mark until now (until a new mark,
   * without the marks' own round trips). From 0: everything it sent. */
  std::vector<BusMessage> sent_by_host (ChildProcess &host, size_t mark);

  /* Ends @host with "quit" if it is still running, and expects it to have
   * ended cleanly (exit status 0) either way: under valgrind or the
   * sanitizers this is where they report. */
  void quit_host (ChildProcess &host);

  /* A GLib message (a line that contains @text) that this case provokes
   * on purpose: TearDown() lets it pass, and fails the case if it never
   * came. Every other critical or warning of GLib's in any process's output
   * fails the case. */
  void provokes_glib_message (std::string text) { provoked_.push_back (std::move (text)); }

  /* ---- The bus's own life ---- */

  /* Starts the bus that SetUp() left unstarted (BusStart::later), on the
   * address the stand-ins already have, and its monitor. */
  void start_bus ();
  /* Restarts the bus (StandInRig::restart_bus(): SIGTERM, as a restart of
   * its service does, and a new one on the same socket), with a new
   * monitor; the test's own connection is closed, and made again on the
   * new bus by bus_connection(). */
  void restart_bus ();
  /* Everything the bus's daemons printed so far. */
  std::string bus_output () const;
  /* Waits for a message that the monitor saw from @from on, which @match
   * accepts: its index in bus_messages(), or -1 after timeout(). */
  long wait_for_bus_message (const LineLog<BusMessage>::Match &match, size_t from = 0) const;

  /* Every streamer start_streamer() started in this test, in order. */
  const std::vector<std::shared_ptr<ChildProcess>> &streamers () const { return streamers_; }

  std::string address_;
  std::string dir_;

private:
  void start_monitor ();

  std::vector<std::shared_ptr<ChildProcess>> hosts_;
  std::vector<std::shared_ptr<ChildProcess>> streamers_;
  std::string config_;
  BusStart bus_start_;
  std::unique_ptr<StandInRig> rig_;
  std::unique_ptr<BusMonitor> monitor_;
  /* bus_name_of()'s answers, for hosts that have not ended: quit_host()
   * forgets a host's, TearDown() all. */
  std::map<const ChildProcess *, std::string> bus_names_;
  /* This process's own GLib messages before this case (log-check.h). */
  size_t own_messages_from_ = 0;
  std::vector<std::string> provoked_;
};

/* Expects @sets to be one write of "Rotation" as int32 per channel, to
 * channels 1..N in order, with @rotations. */
void expect_full_write (const std::vector<StreamerSet> &sets,
                        const std::vector<int> &rotations);
