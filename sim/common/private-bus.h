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

/* Where Debian's dbus package puts the daemon: what the demo, the
 * benchmarks and the soak run. (The tests run the one meson found.) */
#define DBUS_DAEMON_PATH "/usr/bin/dbus-daemon"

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

  /* Fixes the bus's directory and address without starting it: a client
   * given the address finds nothing there until start(). The address then
   * names the socket alone, without the daemon's guid: it stays good for a
   * daemon started again on the same socket (stop(), then start()). */
  bool prepare (std::string *error = nullptr);
  /* Starts the daemon and waits up to @timeout for it to listen; false with
   * @error filled if it did not. On the socket of an earlier prepare() or
   * start(), if any, whatever file is left there; without a prepare() the
   * address is the one the daemon prints. */
  bool start (std::chrono::milliseconds timeout, std::string *error = nullptr);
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
