/*
 * Starts, signals and ends the processes of a chaos run, and tells who owns the streamer's name.
 * start_bus() comes first: the children take their environment from the bus, and the owner queries
 * use the connection it opens. Streamers stay in one list until drop_ended_streamers() or
 * kill_all_streamers() removes them, and pointers handed out are valid just as long. Owner changes
 * wait in a main context of the rig's own until take_owner_changes() runs it.
 */
#include "chaos-rig.h"

#include <signal.h>

#include <utility>

#include "stand-in-lines.h"
#include "stand-in-requests.h"

Rig::Rig (RigPaths paths) : paths_ (std::move (paths)) {}

Rig::~Rig ()
{
  // The children go while their bus still exists: bus_ is a member, destroyed only after this body
  // has run.
  host_.reset ();
  streamers_.clear ();
  if (connection_ != nullptr)
    {
      g_dbus_connection_close_sync (connection_, NULL, NULL);
      g_object_unref (connection_);
    }
  if (watch_context_ != nullptr)
    {
      // Callbacks may still be queued here. They write to owner_changes_ through self, so they
      // have to run before the members are destroyed.
      while (g_main_context_iteration (watch_context_, FALSE))
        ;
      g_main_context_unref (watch_context_);
    }
}

bool
Rig::start_bus (std::string *error)
{
  bus_ = std::make_unique<PrivateBus> (paths_.dbus_daemon, paths_.bus_config);
  if (!bus_->start (std::chrono::seconds (30), error))
    return false;

  g_autoptr(GError) gerror = NULL;
  connection_ = g_dbus_connection_new_for_address_sync (
      bus_->address ().c_str (),
      (GDBusConnectionFlags) (G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      NULL, NULL, &gerror);
  if (connection_ == nullptr)
    {
      *error = std::string ("no connection of the driver's own: ") + gerror->message;
      return false;
    }
  watch_context_ = g_main_context_new ();
  // GDBus delivers a subscription's callbacks in the context that is the thread's default when
  // subscribing. The pop restores the earlier default, so later work is not tied to this context.
  g_main_context_push_thread_default (watch_context_);
  g_dbus_connection_signal_subscribe (connection_, "org.freedesktop.DBus", "org.freedesktop.DBus",
                                      "NameOwnerChanged", "/org/freedesktop/DBus",
                                      STREAMER_BUS_NAME, G_DBUS_SIGNAL_FLAGS_NONE,
                                      on_owner_changed, this, NULL);
  g_main_context_pop_thread_default (watch_context_);
  return true;
}

/* Runs in watch_context_, on the driver's thread. */
void
Rig::on_owner_changed (GDBusConnection *, const gchar *, const gchar *, const gchar *,
                       const gchar *, GVariant *parameters, gpointer self)
{
  const gchar *name, *old_owner, *new_owner;
  // The &s format borrows the strings from parameters; storing them in an OwnerChange makes the
  // copies that outlast the signal.
  g_variant_get (parameters, "(&s&s&s)", &name, &old_owner, &new_owner);
  static_cast<Rig *> (self)->owner_changes_.push_back ({ old_owner, new_owner });
}

std::vector<OwnerChange>
Rig::take_owner_changes ()
{
  /* The bus sends a signal before the reply to a later call, and GDBus
   * queues the signal's callback before it hands over the reply. */
  g_autoptr(GVariant) reply = g_dbus_connection_call_sync (
      connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "GetId", NULL, NULL, G_DBUS_CALL_FLAGS_NONE, -1, NULL, NULL);
  while (g_main_context_iteration (watch_context_, FALSE))
    ;
  // Hands over the list and leaves an empty one behind, so each change is returned once.
  return std::exchange (owner_changes_, {});
}

std::optional<std::string>
Rig::bus_owner ()
{
  g_autoptr(GVariant) reply = g_dbus_connection_call_sync (
      connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "GetNameOwner", g_variant_new ("(s)", STREAMER_BUS_NAME), G_VARIANT_TYPE ("(s)"),
      G_DBUS_CALL_FLAGS_NONE, -1, NULL, NULL);
  // A name without an owner ends up here too, as the bus answers GetNameOwner with an error then.
  // The caller cannot tell that from a failed call.
  if (reply == nullptr)
    return std::nullopt;
  const gchar *owner;
  g_variant_get (reply, "(&s)", &owner);
  return std::string (owner);
}

bool
Rig::start_host (unsigned channels, std::string *error)
{
  host_ = std::make_unique<ChildProcess> (
      std::vector<std::string>{ paths_.host, "--plugin=" + paths_.plugin,
                                "--channels=" + std::to_string (channels) },
      bus_->client_env ());
  return start_stand_in (*host_, HOST_READY_LINE, std::chrono::seconds (30), error);
}

bool
Rig::quit_host (std::string *error)
{
  if (!request (*host_, "quit", "ok quit", ANSWER_WAIT, error))
    return false;
  int status = -1;
  if (!host_->wait_exit (std::chrono::seconds (30), &status))
    {
      *error = "the host did not end after quit";
      return false;
    }
  // Takes the raw wait status and accepts only a normal exit with code 0; another code or death by
  // a signal fails. On failure host_ is kept, so the process object can still be examined.
  if (!g_spawn_check_exit_status (status, NULL))
    {
      *error = "the host ended with wait status " + std::to_string (status);
      return false;
    }
  host_.reset ();
  return true;
}

bool
Rig::host_quiet (std::string *error)
{
  // Stops at the first request that fails, so the error is that request's.
  return request (*host_, "bus-sync", "ok bus-sync", ANSWER_WAIT, error) &&
         request (*host_, "ping", "ok ping", ANSWER_WAIT, error) &&
         request (*host_, "ping", "ok ping", ANSWER_WAIT, error);
}

StreamerInstance *
Rig::start_streamer (bool queues, bool replace, unsigned channels, std::string *error)
{
  auto instance = std::make_unique<StreamerInstance> ();
  // The id is used up even if the start fails, so no two instances share one.
  instance->id = next_streamer_id_++;
  instance->queues = queues;
  std::vector<std::string> argv{ paths_.streamer, "--channels=" + std::to_string (channels) };
  if (queues)
    argv.push_back ("--queue");
  if (replace)
    argv.push_back ("--replace");
  instance->process = std::make_unique<ChildProcess> (argv, bus_->client_env ());
  ChildProcess &process = *instance->process;
  if (!process.start (error))
    return nullptr;

  const std::string connected = "streamer: connected as ";
  // Returns at the first line that settles the outcome, whether owned, queued or refused. The
  // result indexes the lines, and is negative if none came in time.
  long at = process.wait_for (
      [&] (const std::string &line) {
        return line.rfind (STREAMER_READY_LINE, 0) == 0 ||
               line.rfind ("streamer: queued for ", 0) == 0 ||
               line.rfind ("streamer: could not own", 0) == 0;
      },
      ANSWER_WAIT);
  auto lines = process.lines ();
  // owner() recognises the instance by this name: "streamer: connected as :1.7" leaves ":1.7".
  for (const auto &line : lines)
    if (line.rfind (connected, 0) == 0)
      instance->unique_name = line.substr (connected.size ());
  if (at < 0 || lines[(size_t) at].rfind ("streamer: could not own", 0) == 0)
    {
      *error = "streamer " + std::to_string (instance->id) + " did not get the name" +
               (at < 0 ? "" : ": " + lines[(size_t) at]);
      // The process was started, so the instance joins the list even on failure, where the
      // clean-up calls can reach it.
      streamers_.push_back (std::move (instance));
      return nullptr;
    }
  streamers_.push_back (std::move (instance));
  return streamers_.back ().get ();
}

StreamerInstance *
Rig::owner ()
{
  auto name = bus_owner ();
  if (!name)
    return nullptr;
  // Null covers both a name without an owner and an owner that is not a running instance of this
  // list.
  for (auto &instance : streamers_)
    if (instance->unique_name == *name && instance->process->running ())
      return instance.get ();
  return nullptr;
}

void
Rig::signal (StreamerInstance &instance, int signum)
{
  instance.process->signal (signum);
  // Any signal other than SIGSTOP and SIGCONT marks the instance as doomed, and nothing here
  // clears that mark.
  if (signum == SIGSTOP)
    instance.stopped = true;
  else if (signum == SIGCONT)
    instance.stopped = false;
  else
    instance.doomed = true;
}

void
Rig::drop_ended_streamers ()
{
  std::vector<std::unique_ptr<StreamerInstance>> kept;
  for (auto &instance : streamers_)
    if (instance->process->running ())
      kept.push_back (std::move (instance));
  // The assignment destroys the ended instances. The others only change their place in the list,
  // so pointers to them stay valid.
  streamers_ = std::move (kept);
}

void
Rig::kill_all_streamers ()
{
  for (auto &instance : streamers_)
    {
      // SIGKILL also ends an instance that SIGSTOP has halted, where SIGTERM would stay pending
      // until SIGCONT.
      signal (*instance, SIGKILL);
      instance->process->wait_exit (std::chrono::seconds (30));
    }
  streamers_.clear ();
}
