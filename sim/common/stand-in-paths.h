/* What the drivers run: the bus daemon and its configuration, the stand-ins
 * and the plugin. Every driver (the demo, the fault schedule, the
 * benchmarks, the soak) takes them as one group of options; the tests'
 * fixture fills them from the test environment. */
#pragma once

#include <glib.h>

#include <string>

struct StandInPaths
{
  /* As the build found it (meson's dbus-daemon), unless --dbus-daemon. */
  StandInPaths ();

  std::string dbus_daemon, bus_config, host, streamer, plugin, worker;
};

/* The paths a driver needs, for missing_paths(). */
enum NeededPath : unsigned
{
  NEEDS_BUS_CONFIG = 1u << 0,
  NEEDS_HOST = 1u << 1,
  NEEDS_STREAMER = 1u << 2,
  NEEDS_PLUGIN = 1u << 3,
  NEEDS_WORKER = 1u << 4,
};

/* The options --dbus-daemon, --bus-config, --host, --streamer, --plugin and
 * --worker as one group (shown by --help-paths), which fills @paths as the
 * context parses; for g_option_context_add_group(). @paths must outlive
 * the parse. */
GOptionGroup *stand_in_path_options (StandInPaths *paths);

/* "--host, --streamer and --plugin are needed": the options of the paths
 * that @needed names and @paths lacks; empty when it has them all. */
std::string missing_paths (const StandInPaths &paths, unsigned needed);
