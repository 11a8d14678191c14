/*
 * Keeps two sets of counts through the story and compares them at the end: what the plugin logged,
 * counted on the host's reader thread, and what the changes and the streamer's comings and goings
 * are to lead to, counted on the main thread. The overrides let Demo do the step, then update the
 * expected counts. host_synced() keeps the two in step when the streamer comes or goes.
 */
#include "device-expectations.h"

#include <glib.h>
#include <stdio.h>
#include <sys/wait.h>

#include "plugin-texts.h"

using namespace std::chrono_literals;

std::optional<Expect>
expect_named (const char *name)
{
  if (name == nullptr || g_strcmp0 (name, "agree") == 0)
    return Expect::agree;
  if (g_strcmp0 (name, "unowned") == 0)
    return Expect::unowned;
  if (g_strcmp0 (name, "rejected") == 0)
    return Expect::rejected;
  return std::nullopt;
}

std::string
ExpectedDemo::title (Scene scene, const std::string &text) const
{
  bool unowned = expect_ == Expect::unowned;
  switch (scene)
    {
    case Scene::start:
      return unowned ? "the streamer asks for its name; the host starts with 4 channels and loads the plugin"
                     : "the streamer is on the bus; the host starts with 4 channels and loads the plugin, "
                       "whose full write the bus rejects";
    case Scene::turns:
      return unowned ? "the host turns its channels: with no streamer on the bus each change is dropped"
                     : "the host turns its channels: each write is tried, and the bus rejects it";
    case Scene::back:
      return unowned ? "the streamer asks for its name again: the bus refuses it again"
                     : "the streamer comes back: the full write is tried, and the bus rejects it";
    case Scene::close:
      return "what the host did, and the streamer received";
    default:
      return text;
    }
}

bool
ExpectedDemo::start_streamer ()
{
  if (expect_ == Expect::unowned)
    return refused ();
  if (!Demo::start_streamer ())
    return false;
  streamer_owns_ = true;
  // A host already up writes every channel when the streamer appears: 4 more with 4 channels. On
  // the first start there is no host yet, and start_host() counts them instead.
  if (host_)
    writes_tried_ += channels_;
  return host_synced ();
}

void
ExpectedDemo::stop_streamer ()
{
  Demo::stop_streamer ();
  streamer_owns_ = false;
  // Without this wait the plugin could still try a write for a turn that changed() counts as a
  // drop. A failure is only told here; close() asks the host again.
  host_synced ();
}

bool
ExpectedDemo::start_host (const std::string &rotations)
{
  if (!Demo::start_host (rotations))
    return false;
  if (streamer_owns_)
    writes_tried_ += channels_;
  return true;
}

void
ExpectedDemo::plugin_logged (const std::string &line, const LogLine &log)
{
  if (log.level == "warning")
    warnings_++;
  if (line == kNotUp)
    drops_++;
}

void
ExpectedDemo::changed ()
{
  // The story makes 9 changes. When rejected, 6 of them are writes and 3 are drops; with 4
  // channels written at each of two appearances, writes_tried_ ends at 14. When unowned, all 9 are
  // drops.
  changes_++;
  (streamer_owns_ ? writes_tried_ : dropped_expected_)++;
}

bool
ExpectedDemo::host_synced ()
{
  return !host_ || told (host ().quiet ());
}

bool
ExpectedDemo::refused ()
{
  auto started = launch_streamer ();
  int status = 0;
  bool ended = started && started.state == StreamerState::REFUSED &&
               started.process->wait_exit (scaled_timeout (10s), &status);
  // The status means something only once the wait has succeeded, so ended is tested first. A
  // streamer killed by a signal does not pass either.
  if (!ended || !WIFEXITED (status) || WEXITSTATUS (status) != 1)
    {
      fail ("the streamer was to be refused its name and end with status 1; " +
            (!started ? started.error
             : started.state != StreamerState::REFUSED ? std::string ("it got the name")
             : ended ? std::string ("it ended otherwise")
                     : std::string ("it did not end")));
      return false;
    }
  refusals_++;
  show ("demo", "1", "(the bus refused the streamer its name: it has ended)");
  return true;
}

bool
ExpectedDemo::close ()
{
  /* host_synced () pings it too. */
  bool host_runs = host_synced () && host_->running ();
  auto host_side = host_values ();
  std::string streamer_side;
  long received = 0;
  if (streamer_)
    {
      auto values = streamer ().print ();
      // -1 marks a failed query, so that it is not taken for zero writes received.
      received = told (values) ? values->writes : -1;
      streamer_side = "streamer received " + std::to_string (received) + " writes";
    }
  else
    streamer_side =
        "streamer refused its name " + std::to_string (refusals_) + " times, not on the bus";
  // Needing at least one change, and a refusal or a tried write, keeps a run in which nothing
  // happened from passing with all its counts at zero.
  bool ok = host_runs && received == 0 && warnings_ == writes_tried_ &&
            drops_ == dropped_expected_ && changes_ > 0 &&
            (expect_ == Expect::unowned ? refusals_ > 0 && writes_tried_ == 0 : writes_tried_ > 0);
  show ("demo", "1",
        "host rotations: " + joined (host_side) + " | " + streamer_side + " | " +
            std::to_string (changes_) + " changes, " + std::to_string (drops_.load ()) +
            " dropped, " + std::to_string (writes_tried_) + " writes tried, " +
            std::to_string (warnings_.load ()) + " warnings, host " +
            (host_runs ? "running" : "NOT running") + " | " +
            (ok ? "as expected" : "NOT as expected"));
  return ok;
}
