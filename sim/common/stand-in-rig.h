/* The rig that every driver (the tests' fixture, the fault schedule, the
 * demo, the benchmarks, the soak) runs the stand-ins on: a private bus
 * shaped like the system bus (or none: the system bus the driver has), the
 * stand-ins as real processes on it, and a connection of the driver's own
 * to it. It owns them: what it started ends with it at the latest, before
 * its bus. The drivers talk to the stand-ins through the clients of
 * stand-in-clients.h. Used from one thread, the driver's. */
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "child-process.h"
#include "private-bus.h"
#include "stand-in-paths.h"

/* @base times TESSIVAR_TEST_TIMEOUT_SCALE, where the processes run slower
 * (under valgrind, a sanitizer or an emulator): every wait of every driver
 * is scaled here. */
std::chrono::milliseconds scaled_timeout (std::chrono::milliseconds base);
/* "@timeout s", for the messages that say what did not come in time. */
std::string seconds_of (std::chrono::milliseconds timeout);

/* How one stand-in is started, besides its options. */
struct Launch
{
  /* Words in front of its command line: a program it runs under (valgrind,
   * an emulator, setpriv). */
  std::vector<std::string> prefix;
  /* "NAME=VALUE" entries on top of the bus's address. */
  std::vector<std::string> env;
  /* Called on the process's reader thread for each line, as it comes. */
  ChildProcess::LineCallback on_line;
};

/* The options of the stand-ins that the drivers give (none and empty: the
 * stand-in's default), and any others. */
struct HostOptions
{
  std::optional<unsigned> channels;
  std::string rotations;
  bool quiet = false, own_context = false;
  std::vector<std::string> more;
};
struct StreamerOptions
{
  std::optional<unsigned> channels;
  bool quiet = false;
  bool queue = false;   /* waits in the name's queue when it has an owner */
  bool replace = false; /* takes the name over from its owner */
  std::vector<std::string> more;
};

/* A stand-in the rig started, or why it is not ready. */
struct StartedStandIn
{
  /* Made even when it did not start: its output says why. */
  std::shared_ptr<ChildProcess> process;
  std::string error; /* empty: it is ready */
  explicit operator bool () const { return error.empty (); }
};

/* What the bus gave a streamer that started. */
enum class StreamerState
{
  OWNS,    /* the name: it serves */
  QUEUED,  /* a place in the name's queue (--queue) */
  REFUSED, /* nothing: it says why and ends with status 1 */
};
struct StartedStreamer : StartedStandIn
{
  StreamerState state = StreamerState::REFUSED;
  std::string unique_name; /* its connection's, which a write it is sent comes to */
};

/* How the rig's bus is run. */
struct BusSetup
{
  /* A launcher of another bus daemon instead of the paths' dbus-daemon
   * (PrivateBus::Kind::launcher; it listens until the first connection
   * starts the daemon). */
  std::string launcher;
  /* The paths' dbus-daemon behind systemd-socket-activate: only the socket
   * listens, and the first connection starts the daemon. */
  bool socket_activated = false;
};

class StandInRig
{
public:
  /* @timeout (scaled): how long a stand-in may take to get ready. */
  StandInRig (StandInPaths paths, std::chrono::milliseconds timeout);
  /* stop(); the bus's directory is removed. */
  ~StandInRig ();

  StandInRig (const StandInRig &) = delete;
  StandInRig &operator= (const StandInRig &) = delete;

  /* Makes the private bus, the paths' dbus-daemon with their bus
   * configuration or as @setup says, and fixes its address without
   * starting it: a stand-in started meanwhile finds no bus there until
   * start_bus(). */
  bool prepare_bus (std::string *error, const BusSetup &setup = {});
  /* Starts the private bus, prepared with @setup first if it was not, and
   * waits until it listens. Without a bus of the rig's own the stand-ins run
   * on the system bus this process has. */
  bool start_bus (std::string *error, const BusSetup &setup = {});
  /* Stops the bus as a restart of its service does (SIGTERM: every
   * connection to it closes, the rig's own too, which is made again on its
   * next use) and starts a new one on the same socket, at the same address.
   * What the stand-ins on the old bus do then is theirs. */
  bool restart_bus (std::string *error);
  bool has_bus () const { return bus_ != nullptr; }
  const PrivateBus &bus () const { return *bus_; }

  /* A connection of the driver's own to the rig's bus: a private one, not
   * GIO's shared system connection, which there is one of per process,
   * made for the address of the moment and ending the process when its
   * bus goes away. Made on first use, closed by the rig; nullptr with
   * @error filled if it could not be made. */
  GDBusConnection *connection (std::string *error);

  /* A host (sim-host) with the paths' plugin, ready for commands. */
  StartedStandIn start_host (const HostOptions &options, const Launch &launch = {});
  /* A streamer (sim-streamer), once the bus has given it the name, a place
   * in its queue or nothing. */
  StartedStreamer start_streamer (const StreamerOptions &options, const Launch &launch = {});
  /* The benchmarks' host (bench-worker) with the paths' plugin and
   * @channels channels, ready for commands. */
  StartedStandIn start_worker (unsigned channels, const Launch &launch = {});

  /* Forgets the stand-ins that have ended and that nothing else holds. */
  void forget_ended ();
  /* Kills whatever it started that still runs, closes its connection and
   * stops the bus, whose output stays to be read. */
  void stop ();

  const StandInPaths &paths () const { return paths_; }
  std::chrono::milliseconds timeout () const { return timeout_; }

private:
  StartedStandIn start (std::vector<std::string> argv, const Launch &launch);
  void close_connection ();

  StandInPaths paths_;
  std::chrono::milliseconds timeout_;
  std::unique_ptr<PrivateBus> bus_;
  GDBusConnection *connection_ = nullptr;
  std::vector<std::shared_ptr<ChildProcess>> started_;
};
