/* What a bus policy without the streamer's or the host's half gives, told
 * through the demo's story and checked: the story on a device's system bus,
 * counted. device-check runs the demo in each mode. */
#pragma once

#include <atomic>
#include <optional>

#include "demo-stage.h"

enum class Expect
{
  agree,    /* the plugin at work: both sides agree at the end */
  unowned,  /* the bus refuses the streamer its name: every change is dropped */
  rejected, /* the bus rejects every write: a warning for each, nothing written */
};

/* "agree", "unowned" or "rejected"; nothing for another word. */
std::optional<Expect> expect_named (const char *name);

/* The story as the bus is to give it in an --expect mode other than agree.
 * The plugin's writes and drops are counted from the host's state: once
 * the streamer has come or gone, the host is to have handled its name's
 * change before the next turn. */
class ExpectedDemo : public Demo
{
public:
  ExpectedDemo (StandInPaths paths, int channels, Expect expect)
    : Demo (std::move (paths), channels), expect_ (expect) {}
  ~ExpectedDemo () override { end (); }

  bool start_streamer () override;
  void stop_streamer () override;
  bool start_host (const std::string &rotations) override;

  /* The closing line: true if the host runs on, the plugin tried each write
   * it was to try and every one failed with a warning, each other change
   * was dropped, and the streamer received nothing. */
  bool close () override;

protected:
  std::string title (Scene scene, const std::string &text) const override;
  void plugin_logged (const std::string &line, const LogLine &log) override;
  void changed () override;

private:
  /* The host has handled whatever the bus sent before (HostClient::quiet()). */
  bool host_synced ();
  /* The streamer is to be refused its name and end with status 1. */
  bool refused ();

  Expect expect_;
  /* The streamer owns its name (as far as the host has been told). */
  bool streamer_owns_ = false;
  /* Counted from the host's lines (on its reader thread) ... */
  std::atomic<long> warnings_{ 0 }, drops_{ 0 };
  /* ... and what they are to be: each change while the streamer owns its
   * name and each channel at each appearance is a write, each other change
   * a drop. */
  long changes_ = 0, writes_tried_ = 0, dropped_expected_ = 0, refusals_ = 0;
};
