/* A private dbus-daemon shaped like the system bus, on a socket in a
 * temporary directory of its own: what the tests, the demo and the
 * benchmarks run the plugin on. */
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "child-process.h"

class PrivateBus
{
public:
  /* How @program starts the bus: dbus-daemon itself, or a launcher that
   * takes the socket's path and the configuration, listens on the socket,
   * prints "Listening on ..." and starts the bus on the first connection
   * (tests/broker-bus, for dbus-broker), or dbus-daemon socket-activated
   * the same way (systemd-socket-activate listens, and hands the socket to
   * the daemon it starts at the first connection). */
  enum class Kind { daemon, launcher, socket_activated };

  PrivateBus (std::string program, std::string config, Kind kind = Kind::daemon);
  /* Stops the daemon and removes its socket and directory. */
  ~PrivateBus ();

  PrivateBus (const PrivateBus &) = delete;
  PrivateBus &operator= (const PrivateBus &) = delete;

  /* Makes the bus's directory and fixes its address, the socket's path
   * (no guid: it stays good for every daemon started on that socket), and
   * starts nothing: a client given the address finds no bus there until
   * start(). */
  bool prepare (std::string *error = nullptr);
  /* Starts the daemon on the socket (prepare() first if not done),
   * whatever file is left there, and waits up to @timeout for it to
   * listen; false with @error filled if it did not. After stop(), a new
   * daemon on the same socket: a restart of the bus. */
  bool start (std::chrono::milliseconds timeout, std::string *error = nullptr);
  /* SIGTERM, as a restart of the bus's service sends: every connection to
   * it closes. */
  void stop (std::chrono::milliseconds timeout = std::chrono::seconds (10));

  const std::string &address () const { return address_; }
  /* The environment a child process starts with to have this bus as its
   * system bus (DBUS_SYSTEM_BUS_ADDRESS), for ChildProcess's @env. */
  std::vector<std::string> client_env () const;
  /* The temporary directory, which outlives nothing but the bus. */
  const std::string &dir () const { return dir_; }
  /* The socket's path. */
  std::string socket () const { return dir_ + "/system_bus_socket"; }
  /* Everything the daemons started so far printed. */
  std::string output () const { return earlier_output_ + (daemon_ ? daemon_->output () : ""); }

private:
  std::string program_, config_, dir_, address_, earlier_output_;
  Kind kind_;
  std::unique_ptr<ChildProcess> daemon_;
};

/* A connection of its own to the bus at @address, not GIO's shared one:
 * closing it ends nothing else in this process. */
GDBusConnection *open_private_connection (const std::string &address, GError **error);
