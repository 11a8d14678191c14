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
   * (tests/broker-bus, for dbus-broker). */
  enum class Kind { daemon, launcher };

  PrivateBus (std::string program, std::string config, Kind kind = Kind::daemon);
  /* Stops the daemon and removes its socket and directory. */
  ~PrivateBus ();

  PrivateBus (const PrivateBus &) = delete;
  PrivateBus &operator= (const PrivateBus &) = delete;

  /* Starts the daemon and waits up to @timeout for its address; false with
   * @error filled if it did not come. */
  bool start (std::chrono::milliseconds timeout, std::string *error = nullptr);
  void stop (std::chrono::milliseconds timeout = std::chrono::seconds (10));

  const std::string &address () const { return address_; }
  /* The environment a child process starts with to have this bus as its
   * system bus (DBUS_SYSTEM_BUS_ADDRESS), for ChildProcess's @env. */
  std::vector<std::string> client_env () const;
  /* The temporary directory, which outlives nothing but the bus. */
  const std::string &dir () const { return dir_; }
  /* Everything the daemon printed. */
  std::string output () const { return daemon_ ? daemon_->output () : ""; }

private:
  std::string program_, config_, dir_, address_;
  Kind kind_;
  std::unique_ptr<ChildProcess> daemon_;
};

/* A connection of its own to the bus at @address, not GIO's shared one:
 * closing it ends nothing else in this process. */
GDBusConnection *open_private_connection (const std::string &address, GError **error);
