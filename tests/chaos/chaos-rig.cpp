/*
 * Starts and ends the processes of a chaos run and collects the changes of the streamer name's
 * owner. start_bus() comes first: it creates the context in which the watch's callbacks run. They
 * run when the driver's thread iterates that context, in take_owner_changes() or unwatch_owner(),
 * so the list of changes needs no lock. A restart of the bus drops the watch and its pending
 * changes, then subscribes again on the new connection.
 */
#include "chaos-rig.h"

#include <signal.h>

#include <utility>

ChaosRig::ChaosRig (StandInPaths paths)
  : rig_ (std::move (paths), scaled_timeout (std::chrono::seconds (90)))
{
}

ChaosRig::~ChaosRig ()
{
  // This body runs before the members are destroyed, so the rig's connection still exists for the
  // unsubscribe. The context goes last because unwatch_owner() iterates it.
  host_.reset ();
  streamers_.clear ();
  unwatch_owner ();
  if (watch_context_ != nullptr)
    g_main_context_unref (watch_context_);
}

bool
ChaosRig::start_bus (std::string *error)
{
  // One context serves each later bus too: restart_bus() subscribes in it again.
  watch_context_ = g_main_context_new ();
  return rig_.start_bus (error) && watch_owner (error);
}

bool
ChaosRig::restart_bus (std::string *error)
{
  unwatch_owner ();
  // Counted before the restart is tried, so the number goes up even if it fails.
  bus_++;
  return rig_.restart_bus (error) && watch_owner (error);
}

bool
ChaosRig::watch_owner (std::string *error)
{
  if ((connection_ = rig_.connection (error)) == nullptr)
    return false;
  // GDBus delivers a signal in the context that was the thread's default when it was subscribed.
  // Without the push, the callbacks would not wait for watch_context_ to be iterated.
  g_main_context_push_thread_default (watch_context_);
  watch_ = g_dbus_connection_signal_subscribe (
      connection_, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
      "/org/freedesktop/DBus", STREAMER_BUS_NAME, G_DBUS_SIGNAL_FLAGS_NONE, on_owner_changed, this,
      NULL);
  g_main_context_pop_thread_default (watch_context_);
  return true;
}

/* Before the rig closes the connection: what the watch got on the old bus
 * goes with it. */
void
ChaosRig::unwatch_owner ()
{
  if (watch_ != 0)
    g_dbus_connection_signal_unsubscribe (connection_, watch_);
  watch_ = 0;
  connection_ = nullptr;
  // Drained before the list is cleared, so that no callback still queued can add a change of the
  // old bus afterwards.
  if (watch_context_ != nullptr)
    while (g_main_context_iteration (watch_context_, FALSE))
      ;
  owner_changes_.clear ();
}

/* Runs in watch_context_, on the driver's thread. */
void
ChaosRig::on_owner_changed (GDBusConnection *, const gchar *, const gchar *, const gchar *,
                            const gchar *, GVariant *parameters, gpointer self)
{
  const gchar *name, *old_owner, *new_owner;
  // "&s" yields pointers into @parameters, so the strings are copied into the list before the
  // callback returns. An empty old or new owner means that nobody had, or has, the name.
  g_variant_get (parameters, "(&s&s&s)", &name, &old_owner, &new_owner);
  static_cast<ChaosRig *> (self)->owner_changes_.push_back ({ old_owner, new_owner });
}

std::vector<OwnerChange>
ChaosRig::take_owner_changes ()
{
  /* The bus sends a signal before the reply to a later call, and GDBus
   * queues the signal's callback before it hands over the reply. */
  g_autoptr(GVariant) reply = g_dbus_connection_call_sync (
      connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "GetId", NULL, NULL, G_DBUS_CALL_FLAGS_NONE, -1, NULL, NULL);
  while (g_main_context_iteration (watch_context_, FALSE))
    ;
  // Leaves the list empty, so each change is handed out once.
  return std::exchange (owner_changes_, {});
}

std::optional<std::string>
ChaosRig::bus_owner ()
{
  g_autoptr(GVariant) reply = g_dbus_connection_call_sync (
      connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "GetNameOwner", g_variant_new ("(s)", STREAMER_BUS_NAME), G_VARIANT_TYPE ("(s)"),
      G_DBUS_CALL_FLAGS_NONE, -1, NULL, NULL);
  // The bus answers with an error when the name has no owner, so a failed call and an unowned name
  // look the same to the caller.
  if (reply == nullptr)
    return std::nullopt;
  const gchar *owner;
  g_variant_get (reply, "(&s)", &owner);
  return std::string (owner);
}

bool
ChaosRig::start_host (unsigned channels, std::string *error)
{
  HostOptions options;
  options.channels = channels;
  auto started = rig_.start_host (options);
  // Stored even if the start failed; the host that was here before loses this reference.
  host_ = started.process;
  *error = started.error;
  return (bool) started;
}

bool
ChaosRig::quit_host (std::string *error)
{
  // This is a wait status, not an exit code: on Linux an exit with 1 reads 256 in the error. On
  // failure host_ stays in place.
  auto status = host_client ().quit ();
  if (!status)
    *error = "the host did not end after quit: " + status.error ();
  else if (!g_spawn_check_exit_status (*status, NULL))
    *error = "the host ended with wait status " + std::to_string (*status);
  else
    {
      host_.reset ();
      rig_.forget_ended ();
      return true;
    }
  return false;
}

StreamerInstance *
ChaosRig::start_streamer (bool queues, bool replace, unsigned channels, std::string *error)
{
  auto instance = std::make_unique<StreamerInstance> ();
  instance->id = next_streamer_id_++;
  instance->bus = bus_;
  StreamerOptions options;
  options.channels = channels;
  options.queue = queues;
  options.replace = replace;
  auto started = rig_.start_streamer (options);
  instance->process = started.process;
  instance->unique_name = started.unique_name;
  // Being queued counts as success just for an instance that was asked to queue.
  bool serves = started && (started.state == StreamerState::OWNS ||
                            (queues && started.state == StreamerState::QUEUED));
  if (!serves)
    *error = "streamer " + std::to_string (instance->id) + " did not get the name" +
             (started ? "" : ": " + started.error);
  // Kept even on failure, so that kill_all_streamers() reaches it. The list holds pointers, so the
  // returned instance stays at its address while the list grows.
  streamers_.push_back (std::move (instance));
  return serves ? streamers_.back ().get () : nullptr;
}

StreamerInstance *
ChaosRig::owner ()
{
  auto name = bus_owner ();
  if (!name)
    return nullptr;
  // Ended instances are passed over, since a unique name may come again on a new bus.
  for (auto &instance : streamers_)
    if (instance->unique_name == *name && instance->process->running ())
      return instance.get ();
  return nullptr;
}

void
ChaosRig::signal (StreamerInstance &instance, int signum)
{
  instance.process->signal (signum);
  if (signum == SIGSTOP)
    instance.stopped = true;
  else if (signum == SIGCONT)
    instance.stopped = false;
  else
    instance.doomed = true;
}

void
ChaosRig::drop_ended_streamers ()
{
  std::vector<std::unique_ptr<StreamerInstance>> kept;
  for (auto &instance : streamers_)
    if (instance->process->running ())
      kept.push_back (std::move (instance));
  // Destroys the ended instances, so pointers to them from start_streamer() or owner() are no
  // longer valid.
  streamers_ = std::move (kept);
  rig_.forget_ended ();
}

void
ChaosRig::kill_all_streamers ()
{
  for (auto &instance : streamers_)
    {
      // SIGKILL also ends a process that SIGSTOP has halted. Waiting for the exit comes before
      // forget_ended(), which is there for processes that have ended.
      signal (*instance, SIGKILL);
      instance->process->wait_exit (answer_wait ());
    }
  streamers_.clear ();
  rig_.forget_ended ();
}
