/* The real parts a chaos run drives: a private bus, one stand-in host with
 * the plugin in it, any number of stand-in streamer instances, and a watch
 * of the bus's own NameOwnerChanged signals for the streamer's name. Runs on
 * the driver's one thread. */
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "child-process.h"
#include "private-bus.h"

struct RigPaths
{
  std::string dbus_daemon, bus_config, host, streamer, plugin;
};

struct StreamerInstance
{
  unsigned id;                 /* from 1, in the order they were started */
  bool queues;                 /* started with --queue */
  std::string unique_name;     /* its connection's, from "connected as" */
  std::unique_ptr<ChildProcess> process;
  bool stopped = false;        /* SIGSTOP sent, no SIGCONT yet */
  bool doomed = false;         /* SIGKILL or SIGTERM sent */
};

/* One NameOwnerChanged of the streamer's name, as the bus sent it. */
struct OwnerChange
{
  std::string old_owner, new_owner;
};

/* How long any one answer may take: more than a wedge past the timeout. */
constexpr std::chrono::milliseconds ANSWER_WAIT = std::chrono::seconds (90);

class Rig
{
public:
  explicit Rig (RigPaths paths);
  ~Rig ();

  bool start_bus (std::string *error);
  const std::string &bus_address () const { return bus_->address (); }

  /* The host, with @channels channels, ready for commands. */
  bool start_host (unsigned channels, std::string *error);
  ChildProcess &host () { return *host_; }
  bool has_host () const { return host_ != nullptr; }
  /* Asks the host to quit; false (with why) unless it ends with status 0. */
  bool quit_host (std::string *error);
  /* A bus-sync and two pings: the host has handled what the bus told it and
   * its main loop has run what came after. */
  bool host_quiet (std::string *error);

  /* Starts an instance and waits until it owns the name or, with @queues,
   * is queued for it; nullptr (with why) otherwise. */
  StreamerInstance *start_streamer (bool queues, bool replace, unsigned channels,
                                    std::string *error);
  /* The instance the bus names as the owner, if it is one of ours. */
  StreamerInstance *owner ();
  /* The owner's unique name by the bus's GetNameOwner, or nothing. */
  std::optional<std::string> bus_owner ();
  void signal (StreamerInstance &instance, int signum);
  std::vector<std::unique_ptr<StreamerInstance>> &streamers () { return streamers_; }
  /* Forgets the instances that have ended. */
  void drop_ended_streamers ();
  void kill_all_streamers ();

  /* Every NameOwnerChanged of the streamer's name since the last call,
   * after a round trip: all that the bus sent before it. */
  std::vector<OwnerChange> take_owner_changes ();

private:
  static void on_owner_changed (GDBusConnection *, const gchar *, const gchar *, const gchar *,
                                const gchar *, GVariant *parameters, gpointer self);

  RigPaths paths_;
  std::unique_ptr<PrivateBus> bus_;
  std::unique_ptr<ChildProcess> host_;
  std::vector<std::unique_ptr<StreamerInstance>> streamers_;
  unsigned next_streamer_id_ = 1;

  /* The driver's own connection; its signal callbacks run in watch_context_,
   * which the driver's thread iterates in take_owner_changes(). */
  GDBusConnection *connection_ = nullptr;
  GMainContext *watch_context_ = nullptr;
  std::vector<OwnerChange> owner_changes_;
};
