#include "bus-fixture.h"

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string.h>

#include "log-check.h"
#include "plugin-texts.h"
#include "stand-in-requests.h"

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
  const char *scale = g_getenv ("TESSIVAR_TEST_TIMEOUT_SCALE");
  double factor = scale ? g_ascii_strtod (scale, nullptr) : 1.0;
  return std::chrono::milliseconds ((long) (seconds * 1000 * (factor > 0 ? factor : 1.0)));
}

void
BusFixture::SetUp ()
{
  /* The broker setup runs the suite on dbus-broker instead. */
  std::string config =
      config_[0] == '/' ? config_ : env_or_die ("TESSIVAR_DATA_DIR") + "/" + config_;
  bus_ = on_broker () ? std::make_unique<PrivateBus> (g_getenv ("TESSIVAR_BROKER_BUS"), config,
                                                      PrivateBus::Kind::launcher)
         : bus_start_ == BusStart::socket_activated
             ? std::make_unique<PrivateBus> (env_or_die ("TESSIVAR_DBUS_DAEMON"), config,
                                             PrivateBus::Kind::socket_activated)
             : std::make_unique<PrivateBus> (env_or_die ("TESSIVAR_DBUS_DAEMON"), config);
  keep_own_glib_messages ();
  own_messages_from_ = own_glib_message_count ();
  /* The socket's own address, good for every daemon started on it. */
  std::string error;
  ASSERT_TRUE (bus_->prepare (&error)) << error;
  address_ = bus_->address ();
  dir_ = bus_->dir ();
  if (bus_start_ == BusStart::socket_activated)
    ASSERT_TRUE (bus_->start (timeout (), &error)) << error;
  else if (bus_start_ == BusStart::at_set_up)
    start_bus ();
}

void
BusFixture::start_bus ()
{
  std::string error;
  ASSERT_TRUE (bus_->start (timeout (), &error)) << error;
  /* Before any stand-in: it sees every message of theirs. */
  monitor_ = std::make_unique<BusMonitor> ();
  ASSERT_TRUE (monitor_->start (address_, &error)) << error;
}

void
BusFixture::restart_bus ()
{
  monitor_.reset ();
  if (connection_)
    {
      g_dbus_connection_close_sync (connection_, nullptr, nullptr);
      g_clear_object (&connection_);
    }
  /* The hosts' connections to the old bus are gone. */
  bus_names_.clear ();
  bus_->stop (timeout ());
  start_bus ();
}

std::string
BusFixture::bus_output () const
{
  return bus_ ? bus_->output () : "";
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
  if (host.running ())
    host.send ("quit");
  int status = -1;
  ASSERT_TRUE (host.wait_exit (timeout (), &status)) << "the host did not quit:\n"
                                                     << host.output ();
  /* Its connection is gone with it. */
  bus_names_.erase (&host);
  EXPECT_TRUE (WIFEXITED (status) && WEXITSTATUS (status) == 0)
      << "the host did not end cleanly (status " << status << "):\n" << host.output ();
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
  if (connection_)
    {
      g_dbus_connection_close_sync (connection_, nullptr, nullptr);
      g_object_unref (connection_);
    }
  monitor_.reset ();
  if (bus_)
    {
      bus_->stop (timeout ());
      if (HasFailure ())
        printf ("the bus said:\n%s", bus_output ().c_str ());
      bus_.reset ();
    }
}

/* The command line of a stand-in: @wrapper's words (a tool the process
 * runs under), the words of TESSIVAR_TARGET_WRAPPER (what runs a program
 * built for another architecture, if the suite was), the program. */
static std::vector<std::string>
stand_in_command (const char *wrapper, const std::string &program,
                  const std::vector<std::string> &args)
{
  std::vector<std::string> argv = words_of (wrapper ? wrapper : "");
  const char *target_wrapper = g_getenv ("TESSIVAR_TARGET_WRAPPER");
  for (auto &word : words_of (target_wrapper ? target_wrapper : ""))
    argv.push_back (word);
  argv.push_back (program);
  argv.insert (argv.end (), args.begin (), args.end ());
  return argv;
}

std::shared_ptr<ChildProcess>
BusFixture::start_streamer (std::vector<std::string> args)
{
  auto streamer = std::make_shared<ChildProcess> (
      stand_in_command (nullptr, env_or_die ("TESSIVAR_SIM_STREAMER"), args),
      bus_->client_env ());
  std::string error;
  EXPECT_TRUE (start_stand_in (*streamer, STREAMER_READY_LINE, timeout (), &error))
      << error << "\n" << streamer->output ();
  streamers_.push_back (streamer);
  return streamer;
}

std::shared_ptr<ChildProcess>
BusFixture::start_host (std::vector<std::string> args)
{
  /* Under the valgrind setup the host runs under memcheck. */
  args.insert (args.begin (), "--plugin=" + env_or_die ("TESSIVAR_PLUGIN"));
  auto host = std::make_shared<ChildProcess> (
      stand_in_command (g_getenv ("TESSIVAR_HOST_WRAPPER"), env_or_die ("TESSIVAR_SIM_HOST"), args),
      bus_->client_env ());
  hosts_.push_back (host);
  std::string error;
  EXPECT_TRUE (start_stand_in (*host, HOST_READY_LINE, timeout (), &error))
      << error << "\n" << host->output ();
  return host;
}

std::string
BusFixture::ask (ChildProcess &process, const std::string &command, const std::string &answer)
{
  std::string error;
  auto line = request (process, command, answer, timeout (), &error);
  if (!line)
    {
      ADD_FAILURE () << error << ":\n" << process.output ();
      return "";
    }
  return *line;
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
  /* The watch's first report (appeared or vanished) ends its start-up;
   * from then on every change of the name's owner reaches the host as a
   * signal, in the order the bus sent it, ahead of the round trip below. */
  ASSERT_GE (host.wait_for ([] (const std::string &l) { return l == kUp || l == kGone; },
                            timeout ()),
             0)
      << host.output ();
  /* Then two pings: the first may have been queued while a full write
   * held the loop; anything that full write left for later runs before the
   * second. */
  for (std::string command : { "bus-sync", "ping", "ping" })
    if (ask (host, command, "ok " + command).empty ())
      return;
}

void
BusFixture::sync_streamer (ChildProcess &streamer)
{
  ask (streamer, "print", "streamer: values ");
}

/* The test's own connection is a private one, made for this test's bus
 * and closed in TearDown(). g_bus_get()'s system connection would not do:
 * there is one per process, made for the address set when it was first
 * asked for and shared with every other user of the system bus in this
 * process, and it ends the process when its bus goes away (exit-on-close).
 * This process is the one that lives through every test and sees every
 * test's bus stop. */
GDBusConnection *
BusFixture::bus_connection ()
{
  if (connection_ == nullptr)
    {
      g_autoptr(GError) error = nullptr;
      connection_ = open_private_connection (address_, &error);
      EXPECT_NE (connection_, nullptr) << error->message;
    }
  return connection_;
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
  std::string line = ask (host, "bus-name", "bus-name ");
  std::string name = line.empty () ? "" : line.substr (strlen ("bus-name "));
  EXPECT_EQ (name.rfind (":", 0), 0u) << "no unique name in '" << line << "'";
  bus_names_[&host] = name;
  return name;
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
  size_t done = lines_with (host, "ok bus-sync").size ();
  auto round_trip = [&] (const BusMessage &m) { return is_round_trip (m, name); };
  if (done > 0 && monitor_->messages ().wait_for_count (round_trip, done, timeout ()) < 0)
    ADD_FAILURE () << "the monitor missed a round trip of " << name;
  ask (host, "bus-sync", "ok bus-sync");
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
