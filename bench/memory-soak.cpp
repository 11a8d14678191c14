/* The memory soak: one host process with the plugin forwards many changes,
 * made from worker threads, then sees the streamer appear many times; the
 * host's resident set size is sampled along the way. A figure, not a test:
 * memory that keeps growing with the work is a leak. */
#include <glib.h>
#include <signal.h>
#include <stdio.h>

#include <memory>
#include <string>
#include <vector>

#include "stand-in-clients.h"
#include "stand-in-rig.h"

using namespace std::chrono_literals;

static gboolean own_context;
static gint changes = 100000, appearances = 1000, threads = 4, channels = 8;
/* Static, so that die()'s exit() still stops the daemon and removes its
 * directory; the other children die with this process. */
static std::unique_ptr<StandInRig> rig;

static StreamerClient
start_streamer ()
{
  StreamerOptions options;
  options.quiet = true;
  options.channels = (unsigned) channels;
  auto started = rig->start_streamer (options);
  if (!started || started.state != StreamerState::OWNS)
    die (started ? "the streamer did not get its name" : started.error, started.process.get ());
  return StreamerClient (*started.process, rig->timeout ());
}

/* Writes the streamer has received. */
static long
streamer_writes (StreamerClient &streamer)
{
  Values values = or_die (streamer.print (), streamer);
  if (values.writes < 0)
    die ("no write count from the streamer", &streamer.process ());
  return values.writes;
}

int
main (int argc, char **argv)
{
  g_set_prgname ("memory-soak");
  StandInPaths paths;
  GOptionEntry entries[] = {
    { "own-context", 0, 0, G_OPTION_ARG_NONE, &own_context,
      "The host runs its main loop on a context of its own", nullptr },
    { "changes", 0, 0, G_OPTION_ARG_INT, &changes, "Forwarded changes (100000)", "N" },
    { "appearances", 0, 0, G_OPTION_ARG_INT, &appearances, "Appearances (1000)", "N" },
    { nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr },
  };
  g_autoptr(GOptionContext) context = g_option_context_new ("- memory soak of the plugin");
  g_option_context_add_main_entries (context, entries, nullptr);
  g_option_context_add_group (context, stand_in_path_options (&paths));
  g_autoptr(GError) error = nullptr;
  std::string missing;
  if (g_option_context_parse (context, &argc, &argv, &error))
    missing = missing_paths (paths, NEEDS_BUS_CONFIG | NEEDS_HOST | NEEDS_STREAMER | NEEDS_PLUGIN);
  if (error != nullptr || !missing.empty ())
    {
      fprintf (stderr, "memory-soak: %s\n", error ? error->message : missing.c_str ());
      return 2;
    }

  rig = std::make_unique<StandInRig> (paths, scaled_timeout (30s));
  std::string bus_error;
  if (!rig->start_bus (&bus_error))
    die (bus_error);

  StreamerClient streamer = start_streamer ();
  HostOptions options;
  options.quiet = true;
  options.channels = (unsigned) channels;
  options.own_context = own_context;
  auto started = rig->start_host (options);
  if (!started)
    die (started.error, started.process.get ());
  HostClient host (*started.process, rig->timeout ());
  /* The full write. */
  or_die (streamer.expect ((unsigned long) channels), streamer);

  printf ("host main loop on %s\n", own_context ? "a context of its own (thread-default)"
                                                : "the global default context");
  printf ("%-34s %10s %12s\n", "after", "RSS (kB)", "writes");
  long base_writes = streamer_writes (streamer);
  auto sample = [&] (const std::string &when, long writes) {
    printf ("%-34s %10ld %12ld\n", when.c_str (), or_die (host.rss (), host), writes);
    fflush (stdout);
  };
  sample ("start", base_writes);

  /* Changes from worker threads, in four slices. */
  int per_thread = changes / threads / 4;
  for (int slice = 1; slice <= 4; slice++)
    {
      or_die (host.answer_to (host.send_spin ((unsigned) threads, per_thread), scaled_timeout (600s)),
              host);
      long writes = streamer_writes (streamer);
      sample (std::to_string (slice * per_thread * threads) + " changes", writes - base_writes);
    }

  /* Appearances: the streamer leaves and comes back, each time written in
   * full. */
  long total = streamer_writes (streamer);
  for (int i = 1; i <= appearances; i++)
    {
      streamer.process ().signal (SIGTERM);
      if (!streamer.process ().wait_exit (rig->timeout ()))
        die ("the streamer did not stop", &streamer.process ());
      rig->forget_ended ();
      streamer = start_streamer ();
      or_die (streamer.expect ((unsigned long) channels), streamer);
      total += channels;
      if (i % (appearances / 4 > 0 ? appearances / 4 : 1) == 0)
        sample (std::to_string (i) + " appearances", total - base_writes);
    }

  host.quit ();
  streamer.process ().signal (SIGTERM);
  streamer.process ().wait_exit (rig->timeout ());
  rig.reset ();
  return 0;
}
