#include "bus-fixture.h"

#include <sys/wait.h>

#include "log-check.h"
#include "plugin-texts.h"
#include "stand-in-clients.h"

static std::string
env_or_die (const char *name)
{
  const char *value = g_getenv (name);
  if (value == nullptr)
    {
      ADD_FAILURE () << name << " is not set: run the tests through meson test";
      return "";
    }
  return value;
}

static std::string
describe_lines (const std::vector<std::string> &lines)
{
  std::string text;
  for (auto &line : lines)
    text += line + "\n  ";
  return text;
}

std::chrono::milliseconds
BusFixture::timeout (int seconds)
{
  return scaled_timeout (std::chrono::seconds (seconds));
}

void
BusFixture::SetUp ()
{
  /* What meson test gives the suite (tests/meson.build); the bus daemon is
   * the one the build found. */
  StandInPaths paths;
  paths.bus_config =
      config_[0] == '/' ? config_ : env_or_die ("TESSIVAR_DATA_DIR") + "/" + config_;
  paths.host = env_or_die ("TESSIVAR_SIM_HOST");
  paths.streamer = env_or_die ("TESSIVAR_SIM_STREAMER");
  paths.plugin = env_or_die ("TESSIVAR_PLUGIN");
  if (const char *worker = g_getenv ("TESSIVAR_BENCH_WORKER"))
    paths.worker = worker;
  rig_ = std::make_unique<StandInRig> (paths, timeout ());
  keep_own_glib_messages ();
  own_messages_from_ = own_glib_message_count ();
  std::string error;
  /* The broker setup runs the suite on dbus-broker instead. */
  BusSetup setup;
  if (on_broker ())
    setup.launcher = g_getenv ("TESSIVAR_BROKER_BUS");
  setup.socket_activated = bus_start_ == BusStart::socket_activated;
  ASSERT_TRUE (rig_->prepare_bus (&error, setup)) << error;
  address_ = rig_->bus ().address ();
  dir_ = rig_->bus ().dir ();
  if (bus_start_ == BusStart::socket_activated)
    ASSERT_TRUE (rig_->start_bus (&error)) << error;
  else if (bus_start_ == BusStart::at_set_up)
    start_bus ();
}

void
BusFixture::start_bus ()
{
  std::string error;
  ASSERT_TRUE (rig_->start_bus (&error)) << error;
  start_monitor ();
}

void
BusFixture::start_monitor ()
{
  /* Before any stand-in: it sees every message of theirs. */
  std::string error;
  monitor_ = std::make_unique<BusMonitor> ();
  ASSERT_TRUE (monitor_->start (address_, &error)) << error;
}

void
BusFixture::restart_bus ()
{
  monitor_.reset ();
  /* The hosts' connections to the old bus are gone. */
  bus_names_.clear ();
  std::string error;
  ASSERT_TRUE (rig_->restart_bus (&error)) << error;
  start_monitor ();
}

std::string
BusFixture::bus_output () const
{
  return rig_ && rig_->has_bus () ? rig_->bus ().output () : "";
}

long
BusFixture::wait_for_bus_message (const LineLog<BusMessage>::Match &match, size_t from) const
{
  return monitor_ ? monitor_->messages ().wait_for_count (match, 1, timeout (), from) : -1;
}

void
BusFixture::quit_host (ChildProcess &host)
{
  /* A host that has ended already is not sent "quit", but its status is
   * still checked: it must have ended cleanly too. */
  auto status = HostClient (host, timeout ()).quit ();
  ASSERT_TRUE (status) << "the host did not quit: " << status.error () << "\n" << host.output ();
  /* Its connection is gone with it. */
  bus_names_.erase (&host);
  EXPECT_TRUE (WIFEXITED (*status) && WEXITSTATUS (*status) == 0)
      << "the host did not end cleanly (status " << *status << "):\n" << host.output ();
}

void
BusFixture::TearDown ()
{
  /* A host that has ended is the test's to judge (some cases expect a
   * host to die). */
  for (auto &host : hosts_)
    if (host->running ())
      quit_host (*host);
  /* No process of the case logged a critical or a warning of GLib's (the
   * host's by now complete, with what it printed at its end), and none had
   * a sanitizer's report. */
  ForbiddenLines forbidden (provoked_);
  for (auto *processes : { &hosts_, &streamers_ })
    for (auto &process : *processes)
      {
        auto lines = forbidden.in (process->lines ());
        EXPECT_TRUE (lines.empty ()) << "forbidden lines:\n  " << describe_lines (lines)
                                     << "in the output of:\n" << process->output ();
      }
  auto own = forbidden.in (own_glib_messages (own_messages_from_));
  EXPECT_TRUE (own.empty ()) << "the test process logged:\n  " << describe_lines (own);
  for (auto &text : forbidden.never_seen ())
    ADD_FAILURE () << "GLib never said '" << text << "'";
  hosts_.clear ();
  bus_names_.clear ();
  /* The plugin only writes: it never reads the streamer's properties nor
   * calls anything else on it. */
  for (auto &streamer : streamers_)
    EXPECT_TRUE (lines_with (*streamer, "streamer: call ").empty ()) << streamer->output ();
  streamers_.clear ();
  monitor_.reset ();
  /* The rest of the stand-ins, the test's connection, then the bus. */
  if (rig_)
    {
      rig_->stop ();
      if (HasFailure ())
        printf ("the bus said:\n%s", bus_output ().c_str ());
      rig_.reset ();
    }
}

/* What a stand-in runs under: @wrapper's words (a tool the process runs
 * under), then those of TESSIVAR_TARGET_WRAPPER (what runs a program built
 * for another architecture, if the suite was). */
static Launch
launch_under (const char *wrapper)
{
  Launch launch;
  launch.prefix = words_of (wrapper ? wrapper : "");
  const char *target_wrapper = g_getenv ("TESSIVAR_TARGET_WRAPPER");
  for (auto &word : words_of (target_wrapper ? target_wrapper : ""))
    launch.prefix.push_back (word);
  return launch;
}

std::shared_ptr<ChildProcess>
BusFixture::start_streamer (std::vector<std::string> args)
{
  StreamerOptions options;
  options.more = std::move (args);
  auto started = rig_->start_streamer (options, launch_under (nullptr));
  EXPECT_TRUE (started && started.state == StreamerState::OWNS)
      << (started ? "it did not get the name" : started.error) << "\n" << started.process->output ();
  streamers_.push_back (started.process);
  return started.process;
}

std::shared_ptr<ChildProcess>
BusFixture::start_host (std::vector<std::string> args)
{
  HostOptions options;
  options.more = std::move (args);
  /* Under the valgrind setup the host runs under memcheck. */
  auto started = rig_->start_host (options, launch_under (g_getenv ("TESSIVAR_HOST_WRAPPER")));
  hosts_.push_back (started.process);
  EXPECT_TRUE (started) << started.error << "\n" << started.process->output ();
  return started.process;
}

std::shared_ptr<ChildProcess>
BusFixture::start_worker (unsigned channels)
{
  EXPECT_FALSE (rig_->paths ().worker.empty ())
      << "TESSIVAR_BENCH_WORKER is not set: run the tests through meson test";
  auto started = rig_->start_worker (channels, launch_under (nullptr));
  hosts_.push_back (started.process);
  EXPECT_TRUE (started) << started.error << "\n" << started.process->output ();
  return started.process;
}

std::string
BusFixture::ask (ChildProcess &process, const std::string &command, const std::string &answer)
{
  auto reply = StandInClient (process, timeout ()).ask_line (command, answer);
  if (!reply)
    {
      ADD_FAILURE () << reply.error () << ":\n" << process.output ();
      return "";
    }
  return reply->line;
}

std::vector<std::string>
BusFixture::lines_with (const ChildProcess &process, const std::string &prefix,
                        size_t from)
{
  return process.lines_matching (
      [&] (const std::string &line) { return line.rfind (prefix, 0) == 0; }, from);
}

static bool
is_plugin_log (const std::string &line)
{
  auto log = parse_log_line (line);
  return log && log->domain.empty ();
}

std::vector<std::string>
BusFixture::plugin_log (const ChildProcess &host, size_t from)
{
  return host.lines_matching (is_plugin_log, from);
}

static bool
is_streamer_set (const std::string &line)
{
  return parse_streamer_set (line).has_value ();
}

std::vector<StreamerSet>
BusFixture::streamer_sets (const ChildProcess &streamer, size_t from)
{
  std::vector<StreamerSet> sets;
  for (auto &line : streamer.lines_matching (is_streamer_set, from))
    sets.push_back (*parse_streamer_set (line));
  return sets;
}

std::vector<StreamerSet>
BusFixture::wait_for_sets (const ChildProcess &streamer, size_t count, size_t from)
{
  streamer.wait_for_count (is_streamer_set, count, timeout (), from);
  return streamer_sets (streamer, from);
}

void
BusFixture::wait_host_quiet (ChildProcess &host)
{
  auto quiet = HostClient (host, timeout ()).quiet ();
  EXPECT_TRUE (quiet) << quiet.error () << ":\n" << host.output ();
}

void
BusFixture::sync_streamer (ChildProcess &streamer)
{
  auto values = StreamerClient (streamer, timeout ()).print ();
  EXPECT_TRUE (values) << values.error () << ":\n" << streamer.output ();
}

GDBusConnection *
BusFixture::bus_connection ()
{
  std::string error;
  GDBusConnection *connection = rig_->connection (&error);
  EXPECT_NE (connection, nullptr) << error;
  return connection;
}

std::string
BusFixture::set_error_message (int channel, int value)
{
  g_autoptr(GError) error = nullptr;
  g_autoptr(GVariant) reply = g_dbus_connection_call_sync (
      bus_connection (), kStreamerName.c_str (), channel_path (channel).c_str (),
      "org.freedesktop.DBus.Properties", "Set",
      g_variant_new ("(ssv)", kChannelInterface.c_str (), kRotationProperty.c_str (),
                     g_variant_new_int32 (value)),
      nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  EXPECT_NE (error, nullptr) << "the Set on channel " << channel << " succeeded";
  return error ? error->message : "";
}

void
expect_full_write (const std::vector<StreamerSet> &sets, const std::vector<int> &rotations)
{
  ASSERT_EQ (sets.size (), rotations.size ());
  for (size_t i = 0; i < sets.size (); i++)
    {
      SCOPED_TRACE ("write " + std::to_string (i));
      EXPECT_EQ (sets[i].channel, (int) i + 1);
      EXPECT_EQ (sets[i].interface, kChannelInterface);
      EXPECT_EQ (sets[i].property, kRotationProperty);
      EXPECT_EQ (sets[i].type, "i");
      EXPECT_EQ (sets[i].value, rotations[i]);
    }
}

std::vector<BusMessage>
BusFixture::bus_messages () const
{
  return monitor_ ? monitor_->messages ().lines () : std::vector<BusMessage>{};
}

std::string
BusFixture::bus_name_of (ChildProcess &host)
{
  auto known = bus_names_.find (&host);
  if (known != bus_names_.end ())
    return known->second;
  auto name = HostClient (host, timeout ()).bus_name ();
  EXPECT_TRUE (name) << name.error () << ":\n" << host.output ();
  bus_names_[&host] = name ? *name : "";
  return bus_names_[&host];
}

/* The host's round trips to the bus (bus-sync), as the monitor sees them. */
static bool
is_round_trip (const BusMessage &m, const std::string &sender)
{
  return m.type == "call" && m.sender == sender && m.destination == "org.freedesktop.DBus" &&
         m.member == "GetId";
}

size_t
BusFixture::bus_mark (ChildProcess &host)
{
  std::string name = bus_name_of (host);
  /* Every GetId the host sends is a bus-sync's: once the monitor has seen
   * those answered so far, the next one is this mark's. */
  size_t done = lines_with (host, host_words::bus_sync.answers[0]).size ();
  auto round_trip = [&] (const BusMessage &m) { return is_round_trip (m, name); };
  if (done > 0 && monitor_->messages ().wait_for_count (round_trip, done, timeout ()) < 0)
    ADD_FAILURE () << "the monitor missed a round trip of " << name;
  auto synced = HostClient (host, timeout ()).bus_sync ();
  EXPECT_TRUE (synced) << synced.error () << ":\n" << host.output ();
  long at = monitor_->messages ().wait_for_count (round_trip, done + 1, timeout ());
  EXPECT_GE (at, 0) << "the monitor did not see the round trip of " << name << ":\n"
                    << describe (bus_messages ());
  return at < 0 ? monitor_->messages ().size () : (size_t) at + 1;
}

std::vector<BusMessage>
BusFixture::sent_by_host (ChildProcess &host, size_t mark)
{
  std::string name = bus_name_of (host);
  size_t end = bus_mark (host);
  return monitor_->messages ().matching (
      [&] (const BusMessage &m) { return m.sender == name && !is_round_trip (m, name); }, mark,
      end);
}
