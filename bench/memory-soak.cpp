/* The memory soak: one host process with the plugin forwards many changes,
 * made from worker threads, then sees the streamer appear many times; the
 * host's resident set size is sampled along the way. A figure, not a test:
 * memory that keeps growing with the work is a leak. */
#include <glib.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "child-process.h"
#include "private-bus.h"

using namespace std::chrono_literals;

static gchar *dbus_daemon = (gchar *) "/usr/bin/dbus-daemon";
static gchar *bus_config, *host_path, *streamer_path, *plugin_path;
static gboolean own_context;
static gint changes = 100000, appearances = 1000, threads = 4, channels = 8;

static void
die (const std::string &what)
{
  fprintf (stderr, "memory-soak: %s\n", what.c_str ());
  exit (1);
}

static std::unique_ptr<ChildProcess>
start_streamer ()
{
  auto streamer = std::make_unique<ChildProcess> (std::vector<std::string>{
      streamer_path, "--quiet", "--channels=" + std::to_string (channels) });
  std::string error;
  if (!streamer->start (&error))
    die (error.c_str ());
  if (streamer->wait_for ("streamer: owns", 30s) < 0)
    die ("the streamer did not start");
  return streamer;
}

/* The line that answers @command, or the soak's end. */
static std::string
ask (ChildProcess &process, const std::string &command, const std::string &answer,
     std::chrono::seconds timeout = 30s)
{
  long line = process.ask (command, answer, timeout);
  if (line < 0)
    die ("no answer to '" + command + "'");
  return process.lines ()[(size_t) line];
}

/* Writes the streamer has received. */
static long
streamer_writes (ChildProcess &streamer)
{
  std::smatch m;
  std::string text = ask (streamer, "print", "streamer: values");
  std::regex_search (text, m, std::regex ("writes=(\\d+)"));
  return std::stol (m[1]);
}

/* Waits until this streamer has received @count writes: its full write. */
static void
wait_for_writes (ChildProcess &streamer, long count)
{
  ask (streamer, "expect " + std::to_string (count), "streamer: reached");
}

static long
host_rss (ChildProcess &host)
{
  return std::stol (ask (host, "rss", "rss ").substr (4));
}

int
main (int argc, char **argv)
{
  GOptionEntry entries[] = {
    { "bus-config", 0, 0, G_OPTION_ARG_FILENAME, &bus_config, "Bus configuration", "PATH" },
    { "dbus-daemon", 0, 0, G_OPTION_ARG_FILENAME, &dbus_daemon, "dbus-daemon", "PATH" },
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
  signal (SIGPIPE, SIG_IGN);

  PrivateBus bus (dbus_daemon, bus_config);
  std::string bus_error;
  if (!bus.start (10s, &bus_error))
    die (bus_error);
  g_setenv ("DBUS_SYSTEM_BUS_ADDRESS", bus.address ().c_str (), TRUE);

  auto streamer = start_streamer ();
  std::vector<std::string> host_argv = { host_path, std::string ("--plugin=") + plugin_path,
                                         "--quiet", "--channels=" + std::to_string (channels) };
  if (own_context)
    host_argv.push_back ("--own-context");
  ChildProcess host (host_argv);
  std::string host_error;
  if (!host.start (&host_error))
    die (host_error.c_str ());
  if (host.wait_for ("host: ready", 30s) < 0)
    die ("the host did not start");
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
      ask (host, spin, "ok " + spin, 600s);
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
        die ("the streamer did not stop");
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
  return 0;
}
