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

#include "stand-in-clients.h"
#include "stand-in-rig.h"

/* One line of the demo's output: "SECONDS  SIDE TEXT", coloured on a
 * terminal. Called from the reader threads of both sides and the main
 * thread; one lock keeps the lines whole. */
void show (const char *side, const char *ansi, const std::string &text);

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
  Demo (StandInPaths paths, int channels);
  virtual ~Demo ();

  void use_system_bus () { system_bus_ = true; }
  /* How each side is started: as its user (run-as-user.h). */
  void run_streamer_as (Launch as) { streamer_as_ = std::move (as); }
  void run_host_as (Launch as) { host_as_ = std::move (as); }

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
  /* A line the plugin logged (@line whole, as the host prints it), on the
   * host's reader thread. */
  virtual void plugin_logged (const std::string & /* line */, const LogLine &) {}
  /* A turn of the host's channel changed its rotation. */
  virtual void changed () {}

  /* Whether @result has its value; if not, says why. A failure is told,
   * not died of: the bus's directory is removed on the way out. */
  template <typename T> static bool told (const Result<T> &result)
  {
    if (!result)
      fail (result.error ());
    return (bool) result;
  }
  static void fail (const std::string &why);
  HostClient host () const { return HostClient (*host_, rig_.timeout ()); }
  StreamerClient streamer () const { return StreamerClient (*streamer_, rig_.timeout ()); }
  /* The host's rotations, asked with "print"; empty on failure (told). */
  std::vector<std::string> host_values ();
  /* "R R R R", or "(none)". */
  static std::string joined (const std::vector<std::string> &values);
  /* Starts a streamer, its lines shown as they come, and waits for what the
   * bus gives it. */
  StartedStreamer launch_streamer ();

  int channels_;
  std::shared_ptr<ChildProcess> streamer_, host_;

private:
  /* The rig's private bus, unless the system bus. */
  StandInRig rig_;
  bool system_bus_ = false;
  Launch streamer_as_, host_as_;
};
