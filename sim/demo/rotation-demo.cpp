/* The demo: a private system-shaped bus, the stand-in streamer and the
 * stand-in host with the plugin, and a short story told through both sides'
 * output: the initial synchronisation, live changes, the streamer leaving
 * and coming back, and a closing comparison of both sides' values. With
 * --interactive a person drives it instead.
 *
 * On a device it runs on the system bus itself (--system-bus), each side as
 * the user its service runs as (--streamer-user, --host-user); --expect
 * tells the same story as a bus policy without the streamer's or the host's
 * half gives it (device-expectations.h). */
#include <glib.h>
#include <stdio.h>

#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "demo-stage.h"
#include "device-expectations.h"
#include "run-as-user.h"

using namespace std::chrono_literals;

// Plays the story without input and returns the exit status. Each turn waits for the host's
// answer; the pauses only give both sides' lines time to appear under the right title. A failed
// step returns at once, and the Demo's destructor ends the children.
static int
run_story (Demo &demo)
{
  demo.narrate (Scene::start,
                "the streamer is on the bus; the host starts with 4 channels and loads the plugin");
  // The streamer comes first, so that the plugin finds it when it loads. The list gives one
  // starting rotation for each of the 4 channels.
  if (!demo.start_streamer () || !demo.start_host ("0,90,180,270"))
    return 1;
  std::this_thread::sleep_for (1500ms);

  demo.narrate (Scene::turns, "the host turns its channels: each change goes to the streamer at once");
  // Each row is a channel, its rotation and whether a worker thread sets it. They take the host
  // from 0 90 180 270 to 90 0 270 90; every row differs from the channel's current value, as an
  // equal one would write nothing.
  const int turns[][3] = { { 1, 90, 0 }, { 3, 270, 1 }, { 2, 0, 0 }, { 4, 90, 1 } };
  for (auto &t : turns)
    {
      if (!demo.turn (t[0], t[1], t[2]))
        return 1;
      std::this_thread::sleep_for (900ms);
    }

  demo.narrate (Scene::away, "the streamer leaves the bus: the plugin writes nothing while it is away");
  demo.stop_streamer ();
  std::this_thread::sleep_for (800ms);
  // Channel 3 is left alone. The host then holds 180 270 270 180, which the full write has to
  // bring over when the streamer is back.
  const int away[][2] = { { 1, 180 }, { 2, 270 }, { 4, 180 } };
  for (auto &t : away)
    {
      if (!demo.turn (t[0], t[1]))
        return 1;
      std::this_thread::sleep_for (900ms);
    }

  demo.narrate (Scene::back, "the streamer comes back: the full write brings it up to date");
  if (!demo.start_streamer ())
    return 1;
  std::this_thread::sleep_for (1500ms);

  demo.narrate (Scene::workers, "two more changes, from host worker threads");
  // These leave the host at 270 270 0 180, which the closing line shows for both sides when they
  // agree.
  if (!demo.turn (3, 0, true) || !demo.turn (1, 270, true))
    return 1;
  std::this_thread::sleep_for (800ms);

  demo.narrate (Scene::close, "both sides compared");
  return demo.close () ? 0 : 1;
}

static int
run_interactive (Demo &demo, int channels)
{
  if (!demo.start_streamer () || !demo.start_host ("0,90,180,270"))
    return 1;
  show ("demo", "1",
        "type: '<channel 1-" + std::to_string (channels) +
            "> <rotation>' to turn a channel, 'stop' or 'start' for the streamer, "
            "'compare', 'quit'");
  // The end of input ends the loop as "quit" does, and the closing comparison still runs. A turn
  // or a start that fails is told but does not end the session.
  for (std::string line; std::getline (std::cin, line);)
    {
      // With 4 channels, "3 90" turns channel 3 to 90; "5 90", "3" alone, and "start" while the
      // streamer is up all end at "not understood".
      std::istringstream words (line);
      std::string first;
      int number, rotation;
      if (!(words >> first))
        continue;
      if (first == "quit" || first == "q")
        break;
      else if (first == "stop")
        demo.stop_streamer ();
      else if (first == "start" && !demo.streamer_up ())
        demo.start_streamer ();
      else if (first == "compare")
        demo.close ();
      else if (std::istringstream (first) >> number && words >> rotation && number >= 1 &&
               number <= channels)
        demo.turn (number, rotation);
      else
        show ("demo", "1", "not understood: " + line);
    }
  demo.narrate (Scene::close, "both sides compared");
  return demo.close () ? 0 : 1;
}

// Exit status: 0 when the closing line is as expected, 1 when the bus or the run fails, 2 for a
// problem with the options, paths or users, found before anything is started.
int
main (int argc, char **argv)
{
  StandInPaths paths;
  g_autofree gchar *streamer_user = nullptr, *host_user = nullptr, *expect = nullptr;
  gboolean interactive = FALSE, system_bus = FALSE;
  int channels = 4;
  GOptionEntry entries[] = {
    { "interactive", 'i', 0, G_OPTION_ARG_NONE, &interactive, "Let a person drive it", nullptr },
    { "system-bus", 0, 0, G_OPTION_ARG_NONE, &system_bus,
      "Use the system bus (DBUS_SYSTEM_BUS_ADDRESS's, or the default) instead of a private one",
      nullptr },
    { "streamer-user", 0, 0, G_OPTION_ARG_STRING, &streamer_user,
      "Run the streamer as this user (needs root)", "USER" },
    { "host-user", 0, 0, G_OPTION_ARG_STRING, &host_user,
      "Run the host as this user (needs root)", "USER" },
    { "expect", 0, 0, G_OPTION_ARG_STRING, &expect,
      "What the bus is to give: agree (the default), unowned (the streamer is refused its name) "
      "or rejected (every write is rejected)", "MODE" },
    { nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr },
  };
  g_autoptr(GOptionContext) context = g_option_context_new ("- the plugin at work");
  g_option_context_add_main_entries (context, entries, nullptr);
  g_option_context_add_group (context, stand_in_path_options (&paths));
  g_autoptr(GError) error = nullptr;
  if (!g_option_context_parse (context, &argc, &argv, &error))
    {
      fprintf (stderr, "%s\n", error->message);
      return 2;
    }
  /* On the system bus there is no bus to configure. */
  std::string missing = missing_paths (
      paths, NEEDS_HOST | NEEDS_STREAMER | NEEDS_PLUGIN | (system_bus ? 0u : NEEDS_BUS_CONFIG));
  if (!missing.empty ())
    {
      fprintf (stderr, "%s\n", missing.c_str ());
      return 2;
    }

  auto expected = expect_named (expect);
  if (!expected)
    {
      // expect is not null here, since a missing --expect counts as agree.
      fprintf (stderr, "--expect takes agree, unowned or rejected, not '%s'\n", expect);
      return 2;
    }
  // The two run functions see only a Demo; its virtual methods bring in the counting. Whichever
  // way main returns from here on, made ends the children that are still up.
  std::unique_ptr<Demo> made = *expected == Expect::agree
                                   ? std::make_unique<Demo> (paths, channels)
                                   : std::make_unique<ExpectedDemo> (paths, channels, *expected);
  Demo &demo = *made;
  if (system_bus)
    demo.use_system_bus ();
  std::string user_error;
  Launch as;
  if (streamer_user && !run_as_user (streamer_user, &as, &user_error))
    {
      fprintf (stderr, "--streamer-user: %s\n", user_error.c_str ());
      return 2;
    }
  demo.run_streamer_as (as);
  as = {};
  // The Launch was emptied just above, so that without --host-user the host runs as the caller and
  // not as the streamer's user.
  if (host_user && !run_as_user (host_user, &as, &user_error))
    {
      fprintf (stderr, "--host-user: %s\n", user_error.c_str ());
      return 2;
    }
  demo.run_host_as (as);
  if (!demo.start_bus ())
    return 1;
  return interactive ? run_interactive (demo, channels) : run_story (demo);
}
