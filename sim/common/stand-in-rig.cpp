#include "stand-in-rig.h"

#include <signal.h>
#include <string.h>

#include "stand-in-lines.h"

std::chrono::milliseconds
scaled_timeout (std::chrono::milliseconds base)
{
  const char *scale = g_getenv ("TESSIVAR_TEST_TIMEOUT_SCALE");
  double factor = scale ? g_ascii_strtod (scale, nullptr) : 1.0;
  // A scale of "2.5" turns 5000 ms into 12500 ms; text that is no number parses as 0 and, like a
  // negative one, counts as 1.
  return std::chrono::milliseconds ((long long) ((double) base.count () * (factor > 0 ? factor : 1.0)));
}

std::string
seconds_of (std::chrono::milliseconds timeout)
{
  // %g drops trailing zeros: 1500 ms reads "1.5 s" and 2000 ms "2 s".
  g_autofree gchar *text = g_strdup_printf ("%g s", (double) timeout.count () / 1000.0);
  return text;
}

StandInRig::StandInRig (StandInPaths paths, std::chrono::milliseconds timeout)
  : paths_ (std::move (paths)), timeout_ (timeout)
{
}

StandInRig::~StandInRig ()
{
  stop ();
}

void
StandInRig::stop ()
{
  // All are signalled before the first wait, so they end side by side. The bus goes last, after
  // the processes and the connection that use it.
  for (auto &process : started_)
    if (process->running ())
      process->signal (SIGKILL);
  for (auto &process : started_)
    process->wait_exit (timeout_);
  started_.clear ();
  close_connection ();
  // bus_ is stopped but not released, so bus() stays usable and has_bus() still answers true
  // afterwards.
  if (bus_ != nullptr)
    bus_->stop (timeout_);
}

bool
StandInRig::prepare_bus (std::string *error, const BusSetup &setup)
{
  // A launcher wins when socket_activated is set as well.
  PrivateBus::Kind kind = !setup.launcher.empty () ? PrivateBus::Kind::launcher
                          : setup.socket_activated ? PrivateBus::Kind::socket_activated
                                                   : PrivateBus::Kind::daemon;
  bus_ = std::make_unique<PrivateBus> (setup.launcher.empty () ? paths_.dbus_daemon : setup.launcher,
                                       paths_.bus_config, kind);
  return bus_->prepare (error);
}

bool
StandInRig::start_bus (std::string *error, const BusSetup &setup)
{
  // A bus that is already prepared keeps its kind and address; @setup is then ignored.
  if (bus_ == nullptr && !prepare_bus (error, setup))
    return false;
  return bus_->start (timeout_, error);
}

void
StandInRig::close_connection ()
{
  if (connection_ != nullptr)
    {
      g_dbus_connection_close_sync (connection_, nullptr, nullptr);
      // Clearing the pointer is what makes connection() open a new one on its next call.
      g_clear_object (&connection_);
    }
}

bool
StandInRig::restart_bus (std::string *error)
{
  if (bus_ == nullptr)
    {
      *error = "the rig has no bus to restart";
      return false;
    }
  // The connection belongs to the daemon about to stop, so it is closed while that daemon still
  // runs.
  close_connection ();
  bus_->stop (timeout_);
  return bus_->start (timeout_, error);
}

GDBusConnection *
StandInRig::connection (std::string *error)
{
  if (connection_ == nullptr && bus_ != nullptr)
    {
      g_autoptr(GError) gerror = nullptr;
      connection_ = open_private_connection (bus_->address (), &gerror);
      if (connection_ == nullptr)
        *error = std::string ("no connection of the driver's own: ") + gerror->message;
    }
  else if (connection_ == nullptr)
    *error = "no connection of the driver's own: the rig has no bus";
  // The rig keeps the reference: the caller gets a borrowed pointer that restart_bus() and stop()
  // close.
  return connection_;
}

StartedStandIn
StandInRig::start (std::vector<std::string> argv, const Launch &launch)
{
  argv.insert (argv.begin (), launch.prefix.begin (), launch.prefix.end ());
  std::vector<std::string> env;
  if (bus_ != nullptr)
    env = bus_->client_env ();
  env.insert (env.end (), launch.env.begin (), launch.env.end ());
  StartedStandIn started{ std::make_shared<ChildProcess> (argv, env), "" };
  // Set before the process starts, so that its first lines reach the callback too.
  if (launch.on_line)
    started.process->on_line (launch.on_line);
  // Only a process that started is recorded for stop(); the caller gets the object either way.
  if (started.process->start (&started.error))
    started_.push_back (started.process);
  return started;
}

/* Why the stand-in that @process runs is not ready: no line @wanted in
 * time, or it ended before it. */
static std::string
not_ready (ChildProcess &process, const std::string &wanted, std::chrono::milliseconds timeout)
{
  int status = 0;
  // The zero timeout only collects the status of a process that has already ended.
  if (!process.running () && process.wait_exit (std::chrono::milliseconds (0), &status))
    return "it ended (wait status " + std::to_string (status) + ") before '" + wanted + "'";
  return "no '" + wanted + "' within " + seconds_of (timeout);
}

static StartedStandIn
ready_host (StartedStandIn started, std::chrono::milliseconds timeout)
{
  // A failed start is passed through with its first error. A host that misses the deadline stays
  // in started_, so stop() still kills it.
  if (started && started.process->wait_for (HOST_READY_LINE, timeout) < 0)
    started.error = not_ready (*started.process, HOST_READY_LINE, timeout);
  return started;
}

StartedStandIn
StandInRig::start_host (const HostOptions &options, const Launch &launch)
{
  std::vector<std::string> argv{ paths_.host, "--plugin=" + paths_.plugin };
  if (options.channels)
    argv.push_back ("--channels=" + std::to_string (*options.channels));
  if (!options.rotations.empty ())
    argv.push_back ("--rotations=" + options.rotations);
  if (options.quiet)
    argv.push_back ("--quiet");
  if (options.own_context)
    argv.push_back ("--own-context");
  argv.insert (argv.end (), options.more.begin (), options.more.end ());
  return ready_host (start (argv, launch), timeout_);
}

StartedStandIn
StandInRig::start_worker (unsigned channels, const Launch &launch)
{
  return ready_host (start ({ paths_.worker, "--plugin=" + paths_.plugin,
                              "--channels=" + std::to_string (channels) },
                            launch),
                     timeout_);
}

StartedStreamer
StandInRig::start_streamer (const StreamerOptions &options, const Launch &launch)
{
  std::vector<std::string> argv{ paths_.streamer };
  if (options.channels)
    argv.push_back ("--channels=" + std::to_string (*options.channels));
  if (options.quiet)
    argv.push_back ("--quiet");
  if (options.queue)
    argv.push_back ("--queue");
  if (options.replace)
    argv.push_back ("--replace");
  argv.insert (argv.end (), options.more.begin (), options.more.end ());

  StartedStreamer started;
  // Assigns the base part only; state stays REFUSED and unique_name empty until the lines below
  // fill them.
  static_cast<StartedStandIn &> (started) = start (argv, launch);
  if (!started)
    return started;
  ChildProcess &process = *started.process;
  // Any of the three answers ends the wait. Being queued or refused leaves error empty, so the
  // result converts to true and callers have to look at state.
  long at = process.wait_for (
      [] (const std::string &line) {
        return starts_answer (line, STREAMER_OWNS) || starts_answer (line, STREAMER_QUEUED) ||
               starts_answer (line, STREAMER_COULD_NOT_OWN);
      },
      timeout_);
  // Done before the timeout test, so a streamer that connected but never answered still has its
  // unique name filled in.
  for (const auto &line : process.lines_matching (
           [] (const std::string &line) { return line.rfind (STREAMER_CONNECTED, 0) == 0; }))
    started.unique_name = line.substr (strlen (STREAMER_CONNECTED));
  if (at < 0)
    {
      started.error = not_ready (process, STREAMER_OWNS, timeout_);
      return started;
    }
  // wait_for() gave the index of the matching line, negative when none came, hence the test above.
  std::string said = process.lines ()[(size_t) at];
  started.state = starts_answer (said, STREAMER_OWNS)    ? StreamerState::OWNS
                  : starts_answer (said, STREAMER_QUEUED) ? StreamerState::QUEUED
                                                          : StreamerState::REFUSED;
  return started;
}

void
StandInRig::forget_ended ()
{
  std::vector<std::shared_ptr<ChildProcess>> kept;
  // started_ itself holds one reference, so a count above 1 means a caller still has the process.
  // Running ones are kept regardless, since stop() must find them.
  for (auto &process : started_)
    if (process->running () || process.use_count () > 1)
      kept.push_back (std::move (process));
  started_ = std::move (kept);
}
