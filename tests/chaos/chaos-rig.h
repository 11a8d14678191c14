/* The real parts a chaos run drives, on the stand-ins' rig: a private bus
 * (restarted now and then), one stand-in host with the plugin in it at a
 * time, any number of stand-in streamer instances, and a watch of the bus's
 * own NameOwnerChanged signals for the streamer's name. Runs on the
 * driver's one thread. */
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "stand-in-clients.h"
#include "stand-in-rig.h"

struct StreamerInstance
{
  unsigned id;                 /* from 1, in the order they were started */
  unsigned bus;                /* the bus it started on (ChaosRig::bus()) */
  std::string unique_name;     /* its connection's, from "connected as" */
  std::shared_ptr<ChildProcess> process;
  bool stopped = false;        /* SIGSTOP sent, no SIGCONT yet */
  bool doomed = false;         /* SIGKILL or SIGTERM sent */
};

/* One NameOwnerChanged of the streamer's name, as the bus sent it. */
struct OwnerChange
{
  std::string old_owner, new_owner;
};

class ChaosRig
{
public:
  explicit ChaosRig (StandInPaths paths);
  ~ChaosRig ();

  bool start_bus (std::string *error);
  /* Stops the bus and starts a new one on the same socket (StandInRig::
   * restart_bus()), and watches the name there: what runs on the old bus
   * sees its connection close. */
  bool restart_bus (std::string *error);
  /* The bus of the moment: 1, and one more at each restart. */
  unsigned bus () const { return bus_; }

  /* How long any one answer may take: more than a wedge past the plugin's
   * call timeout. */
  std::chrono::milliseconds answer_wait () const { return rig_.timeout (); }

  /* The host, with @channels channels, ready for commands. */
  bool start_host (unsigned channels, std::string *error);
  ChildProcess &host () { return *host_; }
  /* The host, which outlives its place here (a new host takes it). */
  std::shared_ptr<ChildProcess> host_process () const { return host_; }
  HostClient host_client () { return HostClient (*host_, answer_wait ()); }
  bool has_host () const { return host_ != nullptr; }
  /* Asks the host to quit; false (with why) unless it ends with status 0. */
  bool quit_host (std::string *error);

  /* Starts an instance and waits until it owns the name or, with @queues,
   * is queued for it; nullptr (with why) otherwise. */
  StreamerInstance *start_streamer (bool queues, bool replace, unsigned channels,
                                    std::string *error);
  StreamerClient client_of (StreamerInstance &instance)
  {
    return StreamerClient (*instance.process, answer_wait ());
  }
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
  /* Subscribes the watch on the rig's connection to the bus of the moment. */
  bool watch_owner (std::string *error);
  void unwatch_owner ();
  static void on_owner_changed (GDBusConnection *, const gchar *, const gchar *, const gchar *,
                                const gchar *, GVariant *parameters, gpointer self);

  /* First, so that it outlives the rest: its connection carries the
   * watch. */
  StandInRig rig_;
  std::shared_ptr<ChildProcess> host_;
  std::vector<std::unique_ptr<StreamerInstance>> streamers_;
  unsigned next_streamer_id_ = 1;
  unsigned bus_ = 1;

  /* The rig's connection, and the watch on it whose callbacks run in
   * watch_context_, which the driver's thread iterates in
   * take_owner_changes(). */
  GDBusConnection *connection_ = nullptr;
  guint watch_ = 0;
  GMainContext *watch_context_ = nullptr;
  std::vector<OwnerChange> owner_changes_;
};
