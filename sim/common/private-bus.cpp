/*
 * Runs a bus as a child process on a Unix socket in a temporary directory of its own. start()
 * calls prepare() if there is no directory yet, builds the command line for the kind and waits for
 * the line that says the bus listens. stop() ends the process but keeps the directory and the
 * address, so a later start() serves the same address.
 */
#include "private-bus.h"

#include <signal.h>
#include <unistd.h>

PrivateBus::PrivateBus (std::string program, std::string config, Kind kind)
  : program_ (std::move (program)), config_ (std::move (config)), kind_ (kind)
{
}

PrivateBus::~PrivateBus ()
{
  stop ();
  if (!dir_.empty ())
    {
      // rmdir() removes only an empty directory, so the socket goes first.
      unlink (socket ().c_str ());
      rmdir (dir_.c_str ());
    }
}

bool
PrivateBus::prepare (std::string *error)
{
  g_autofree gchar *dir = g_dir_make_tmp ("tessivar-bus-XXXXXX", nullptr);
  if (dir == nullptr)
    {
      if (error)
        *error = "cannot make a temporary directory";
      return false;
    }
  dir_ = dir;
  address_ = "unix:path=" + socket ();
  return true;
}

bool
PrivateBus::start (std::chrono::milliseconds timeout, std::string *error)
{
  // A directory made by an earlier prepare() is kept, so an address already handed out stays good.
  if (dir_.empty () && !prepare (error))
    return false;
  /* A daemon started again, or a socket file nobody listens on: the daemon
   * binds the path afresh. */
  unlink (socket ().c_str ());
  // The old log is lost when daemon_ is replaced below, so its text is saved first.
  if (daemon_)
    earlier_output_ += daemon_->output ();

  /* The address given here takes the place of the configuration's listen. */
  std::vector<std::string> daemon_args = { "--config-file=" + config_, "--nofork",
                                           "--print-address" };
  switch (kind_)
    {
    case Kind::daemon:
      daemon_args.insert (daemon_args.begin (), { program_, "--address=" + address_ });
      break;
    case Kind::socket_activated:
      // The words before program_ are for systemd-socket-activate; the rest is the daemon's
      // command line, where "systemd:" means the socket it is handed.
      daemon_args.insert (daemon_args.begin (), { "systemd-socket-activate", "-l", socket (),
                                                  program_, "--address=systemd:" });
      break;
    case Kind::launcher:
      daemon_args = { program_, socket (), config_ };
      break;
    }
  daemon_ = std::make_unique<ChildProcess> (daemon_args);
  if (!daemon_->start (error))
    return false;
  /* dbus-daemon prints its address once it listens; the others say so. */
  const char *ready = kind_ == Kind::daemon ? "unix:" : "Listening on ";
  // rfind() at position 0 tests the prefix: "unix:path=/x" matches, "at unix:path=/x" does not. A
  // process that ends early closes its log, which gives -1 before the timeout.
  long line = daemon_->wait_for (
      [ready] (const std::string &l) { return l.rfind (ready, 0) == 0; }, timeout);
  if (line < 0)
    {
      if (error)
        *error = program_ + " did not start:\n" + daemon_->output ();
      return false;
    }
  return true;
}

void
PrivateBus::stop (std::chrono::milliseconds timeout)
{
  if (daemon_ && daemon_->running ())
    {
      daemon_->signal (SIGTERM);
      // A daemon that outlasts the timeout keeps running until its ChildProcess is destroyed,
      // which kills it.
      daemon_->wait_exit (timeout);
    }
}

std::vector<std::string>
PrivateBus::client_env () const
{
  return { "DBUS_SYSTEM_BUS_ADDRESS=" + address_ };
}

// The caller owns the connection returned, or gets nullptr with @error set. MESSAGE_BUS_CONNECTION
// makes GIO send the Hello call that gives it a unique name.
GDBusConnection *
open_private_connection (const std::string &address, GError **error)
{
  return g_dbus_connection_new_for_address_sync (
      address.c_str (),
      (GDBusConnectionFlags) (G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, error);
}
