/* The demo's stage: a private system-shaped bus (or the system bus
 * itself), the stand-in streamer and the stand-in host with the plugin, each
 * side's lines shown as they come, channels turned through the host, and
 * both sides' values compared. The story (rotation-demo.cpp) plays on it;
 * a check of what a bus policy gives (device-expectations.h) follows it by
 * overriding the hooks below. */
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "child-process.h"
#include "private-bus.h"
#include "run-as-user.h"
#include "stand-in-lines.h"

/* One line of the demo's output: "SECONDS  SIDE TEXT", coloured on a
 * terminal. Called from the reader threads of both sides and the main
 * thread; one lock keeps the lines whole. */
void show (const char *side, const char *ansi, const std::string &text);

struct Paths
{
  std::string bus_config, host, streamer, plugin;
};

/* The story's scenes, for a check to retell in its own words. */
enum class Scene
{
  start,
  turns,
  away,
  back,
  workers,
  close,
};

class Demo
{
public:
  Demo (Paths paths, int channels) : channels_ (channels), paths_ (std::move (paths)) {}
  virtual ~Demo ();

  void use_system_bus () { system_bus_ = true; }
  void run_streamer_as (RunAs as) { streamer_as_ = std::move (as); }
  void run_host_as (RunAs as) { host_as_ = std::move (as); }

  /* "== TEXT ==", or the check's own title of the scene. */
  void narrate (Scene scene, const std::string &text)
  {
    show ("demo", "1", "== " + title (scene, text) + " ==");
  }

  bool start_bus ();
  virtual bool start_streamer ();
  virtual void stop_streamer ();
  virtual bool start_host (const std::string &rotations);

  /* Channel @number (from 1) to @rotation; from a worker thread of the
   * host's if @worker. Returns once the host's setter, and with it the
   * plugin's write, is done. */
  bool turn (int number, int rotation, bool worker = false);

  /* The closing line; true if it went as it was to go: by default, both
   * sides agree. */
  virtual bool close () { return compare (); }
  bool compare ();

  bool streamer_up () const { return streamer_ != nullptr; }

  /* Ends the host, then the streamer. A check calls it from its own
   * destructor, while its hooks are still whole. */
  void end ();

protected:
  /* The hooks a check overrides. */
  virtual std::string title (Scene, const std::string &text) const { return text; }
  /* A line the plugin logged, on the host's reader thread. */
  virtual void plugin_logged (const LogLine &) {}
  /* A turn of the host's channel changed its rotation. */
  virtual void changed () {}

  /* Starts a side and waits for its @ready line. A failure is told, not
   * died of: the bus's directory is removed on the way out. */
  static bool started (ChildProcess &side, const std::string &ready);
  /* The side's rotations, asked with "print"; "-" where the streamer has
   * none; empty on failure (told). */
  static std::vector<std::string> values (ChildProcess &side, const std::string &answer,
                                          std::optional<Values> (*parse) (const std::string &));
  /* "R R R R", or "(none)". */
  static std::string joined (const std::vector<std::string> &values);
  /* The streamer's process, made but not started. */
  std::unique_ptr<ChildProcess> make_streamer ();

  int channels_;
  std::unique_ptr<ChildProcess> streamer_, host_;

private:
  /* What a side is started with: the private bus, if there is one, as its
   * system bus, and its user's environment. */
  std::vector<std::string> env (const RunAs &run_as) const;

  Paths paths_;
  bool system_bus_ = false;
  RunAs streamer_as_, host_as_;
  std::vector<std::string> bus_env_;
  std::unique_ptr<PrivateBus> bus_;
};
