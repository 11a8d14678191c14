/*
 * Runs a dbus-daemon as a child process, with its socket in a fresh temporary directory. The
 * address clients get is the one the daemon prints, so client_env() is useful only after start()
 * has returned true. Stopping ends the daemon but leaves the directory, which goes with the
 * object.
 */
#include "private-bus.h"

#include <signal.h>
#include <unistd.h>

PrivateBus::PrivateBus (std::string dbus_daemon, std::string config)
  : dbus_daemon_ (std::move (dbus_daemon)), config_ (std::move (config))
{
}

PrivateBus::~PrivateBus ()
{
  stop ();
  if (!dir_.empty ())
    {
      // The socket goes first: rmdir() removes only an empty directory.
      unlink ((dir_ + "/system_bus_socket").c_str ());
      rmdir (dir_.c_str ());
    }
}

bool
PrivateBus::start (std::chrono::milliseconds timeout, std::string *error)
{
  g_autofree gchar *dir = g_dir_make_tmp ("tessivar-bus-XXXXXX", nullptr);
  if (dir == nullptr)
    {
      if (error)
        *error = "cannot make a temporary directory";
      return false;
    }
  // Kept before the daemon is launched, so the destructor removes the directory even if a later
  // step fails.
  dir_ = dir;

  /* The address given here takes the place of the configuration's listen. */
  daemon_ = std::make_unique<ChildProcess> (std::vector<std::string>{
      dbus_daemon_, "--config-file=" + config_,
      "--address=unix:path=" + dir_ + "/system_bus_socket", "--nofork", "--print-address" });
  if (!daemon_->start (error))
    return false;
  // Matched by prefix because stderr is merged into these lines. A daemon that exits early also
  // ends the wait, with -1.
  long line = daemon_->wait_for ([] (const std::string &l) { return l.rfind ("unix:", 0) == 0; },
                                 timeout);
  if (line < 0)
    {
      if (error)
        *error = "dbus-daemon did not start:\n" + daemon_->output ();
      return false;
    }
  address_ = daemon_->lines ()[(size_t) line];
  return true;
}

void
PrivateBus::stop (std::chrono::milliseconds timeout)
{
  if (daemon_ && daemon_->running ())
    {
      daemon_->signal (SIGTERM);
      // A daemon that outlasts @timeout is killed when its ChildProcess is destroyed.
      daemon_->wait_exit (timeout);
    }
}

std::vector<std::string>
PrivateBus::client_env () const
{
  return { "DBUS_SYSTEM_BUS_ADDRESS=" + address_ };
}

GDBusConnection *
open_private_connection (const std::string &address, GError **error)
{
  // A connection of the caller's own, not the shared one g_bus_get() gives. MESSAGE_BUS_CONNECTION
  // makes GDBus call Hello, without which the bus assigns no unique name.
  return g_dbus_connection_new_for_address_sync (
      address.c_str (),
      (GDBusConnectionFlags) (G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, error);
}
