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

#include "child-process.h"
#include "private-bus.h"
#include "stand-in-lines.h"
#include "stand-in-requests.h"

using namespace std::chrono_literals;

static gchar *bus_config, *host_path, *streamer_path, *plugin_path;
static gboolean own_context;
static gint changes = 100000, appearances = 1000, threads = 4, channels = 8;
/* Static, so that die()'s exit() still stops the daemon and removes its
 * directory; the other children die with this process. */
static std::unique_ptr<PrivateBus> bus;
/* What each child is started with: the private bus as its system bus. */
static std::vector<std::string> bus_env;

static std::unique_ptr<ChildProcess>
start_streamer ()
{
  auto streamer = std::make_unique<ChildProcess> (
      std::vector<std::string>{ streamer_path, "--quiet",
                                "--channels=" + std::to_string (channels) },
      bus_env);
  start_stand_in_or_die (*streamer, STREAMER_READY_LINE, 30s);
  return streamer;
}

/* Writes the streamer has received. */
static long
streamer_writes (ChildProcess &streamer)
{
  std::string line = request_or_die (streamer, "print", "streamer: values", 30s);
  auto values = parse_streamer_values (line);
  if (!values || values->writes < 0)
    die ("no write count in '" + line + "'", &streamer);
  return values->writes;
}

/* Waits until this streamer has received @count writes: its full write. */
static void
wait_for_writes (ChildProcess &streamer, long count)
{
  request_or_die (streamer, "expect " + std::to_string (count), "streamer: reached", 30s);
}

static long
host_rss (ChildProcess &host)
{
  /* "rss N kB" */
  std::string line = request_or_die (host, "rss", "rss ", 30s);
  auto numbers = numbers_after (line, 1);
  if (numbers.empty ())
    die ("no size in '" + line + "'", &host);
  return (long) numbers[0];
}

int
main (int argc, char **argv)
{
  g_set_prgname ("memory-soak");
  GOptionEntry entries[] = {
    { "bus-config", 0, 0, G_OPTION_ARG_FILENAME, &bus_config, "Bus configuration", "PATH" },
    { "host", 0, 0, G_OPTION_ARG_FILENAME, &host_path, "The stand-in host", "PATH" },
    { "streamer", 0, 0, G_OPTION_ARG_FILENAME, &streamer_path, "The stand-in streamer", "PATH" },
    { "plugin", 0, 0, G_OPTION_ARG_FILENAME, &plugin_path, "The plugin", "PATH" },
    { "own-context", 0, 0, G_OPTION_ARG_NONE, &own_context,
      "The host runs its main loop on a context of its own", nullptr },
    { "changes", 0, 0, G_OPTION_ARG_INT, &changes, "Forwarded changes (100000)", "N" },
    { "appearances", 0, 0, G_OPTION_ARG_INT, &appearances, "Appearances (1000)", "N" },
    { nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr },
  };
  g_autoptr(GOptionContext) context = g_option_context_new ("- memory soak of the plugin");
  g_option_context_add_main_entries (context, entries, nullptr);
  g_autoptr(GError) error = nullptr;
  if (!g_option_context_parse (context, &argc, &argv, &error) || !bus_config || !host_path ||
      !streamer_path || !plugin_path)
    die (error ? error->message : "--bus-config, --host, --streamer and --plugin are needed");

  bus = std::make_unique<PrivateBus> (DBUS_DAEMON_PATH, bus_config);
  std::string bus_error;
  if (!bus->start (10s, &bus_error))
    die (bus_error);
  bus_env = bus->client_env ();

  auto streamer = start_streamer ();
  std::vector<std::string> host_argv = { host_path, std::string ("--plugin=") + plugin_path,
                                         "--quiet", "--channels=" + std::to_string (channels) };
  if (own_context)
    host_argv.push_back ("--own-context");
  ChildProcess host (host_argv, bus_env);
  start_stand_in_or_die (host, HOST_READY_LINE, 30s);
  wait_for_writes (*streamer, channels);

  printf ("host main loop on %s\n", own_context ? "a context of its own (thread-default)"
                                                : "the global default context");
  printf ("%-34s %10s %12s\n", "after", "RSS (kB)", "writes");
  long base_writes = streamer_writes (*streamer);
  auto sample = [&] (const std::string &when, long writes) {
    printf ("%-34s %10ld %12ld\n", when.c_str (), host_rss (host), writes);
    fflush (stdout);
  };
  sample ("start", base_writes);

  /* Changes from worker threads, in four slices. */
  int per_thread = changes / threads / 4;
  for (int slice = 1; slice <= 4; slice++)
    {
      std::string spin = "spin " + std::to_string (threads) + " " + std::to_string (per_thread);
      request_or_die (host, spin, "ok " + spin, 600s);
      long writes = streamer_writes (*streamer);
      sample (std::to_string (slice * per_thread * threads) + " changes", writes - base_writes);
    }

  /* Appearances: the streamer leaves and comes back, each time written in
   * full. */
  long total = streamer_writes (*streamer);
  for (int i = 1; i <= appearances; i++)
    {
      streamer->signal (SIGTERM);
      if (!streamer->wait_exit (30s))
        die ("the streamer did not stop", streamer.get ());
      streamer = start_streamer ();
      wait_for_writes (*streamer, channels);
      total += channels;
      if (i % (appearances / 4 > 0 ? appearances / 4 : 1) == 0)
        sample (std::to_string (i) + " appearances", total - base_writes);
    }

  host.send ("quit");
  host.wait_exit (30s);
  streamer->signal (SIGTERM);
  streamer->wait_exit (30s);
  bus.reset ();
  return 0;
}
