/*
 * Ties each path option of the drivers to a string member of StandInPaths through one table. The
 * option group, the callback that stores a parsed value and the message about missing paths all
 * loop over that table, so a new path needs a member and a row, plus a NeededPath bit if a driver
 * can require it.
 */
#include "stand-in-paths.h"

#include <string.h>

#include <vector>

/* BUILD_DBUS_DAEMON comes from sim/meson.build: the dbus-daemon meson found,
 * the one the tests run. */
StandInPaths::StandInPaths () : dbus_daemon (BUILD_DBUS_DAEMON) {}

namespace
{

struct PathOption
{
  const char *name;
  // A pointer to member, so one row serves whichever StandInPaths object the caller passes.
  std::string StandInPaths::*path;
  unsigned needed; /* 0: never needed, it has a default */
  const char *description;
};

const PathOption path_options[] = {
  { "dbus-daemon", &StandInPaths::dbus_daemon, 0, "The bus daemon (" BUILD_DBUS_DAEMON ")" },
  { "bus-config", &StandInPaths::bus_config, NEEDS_BUS_CONFIG,
    "The private bus's configuration (data/system-bus.conf)" },
  { "host", &StandInPaths::host, NEEDS_HOST, "The stand-in host (sim-host)" },
  { "streamer", &StandInPaths::streamer, NEEDS_STREAMER, "The stand-in streamer (sim-streamer)" },
  { "plugin", &StandInPaths::plugin, NEEDS_PLUGIN, "The plugin the hosts load" },
  { "worker", &StandInPaths::worker, NEEDS_WORKER, "The benchmarks' host (bench-worker)" },
};

/* Runs as the context parses: @name is "--NAME". */
gboolean
take_path (const gchar *name, const gchar *value, gpointer paths, GError **)
{
  // Adding 2 skips the leading "--"; the entries declare no short names, so the long form is what
  // arrives.
  for (const PathOption &option : path_options)
    if (g_str_equal (name + 2, option.name))
      static_cast<StandInPaths *> (paths)->*option.path = value;
  return TRUE;
}

}

GOptionGroup *
stand_in_path_options (StandInPaths *paths)
{
  /* GOption keeps the entries' pointers: they live as long as the
   * process. */
  static std::vector<GOptionEntry> entries;
  // Filled on the first call only; growing the vector later could move entries already handed out.
  if (entries.empty ())
    {
      for (const PathOption &option : path_options)
        entries.push_back ({ option.name, 0, G_OPTION_FLAG_FILENAME, G_OPTION_ARG_CALLBACK,
                             (gpointer) take_path, option.description, "PATH" });
      // GOption finds the end of the array by this entry with a null name.
      entries.push_back ({ nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr });
    }
  GOptionGroup *group =
      g_option_group_new ("paths", "What the driver runs:", "Show the paths' options", paths, nullptr);
  g_option_group_add_entries (group, entries.data ());
  return group;
}

std::string
missing_paths (const StandInPaths &paths, unsigned needed)
{
  std::vector<std::string> missing;
  for (const PathOption &option : path_options)
    if ((needed & option.needed) && (paths.*option.path).empty ())
      missing.push_back (std::string ("--") + option.name);
  std::string text;
  // With three missing, the separators are "", ", " and " and "; with two, "" and " and ".
  for (size_t i = 0; i < missing.size (); i++)
    text += (i == 0 ? "" : i + 1 == missing.size () ? " and " : ", ") + missing[i];
  if (!missing.empty ())
    text += missing.size () == 1 ? " is needed" : " are needed";
  return text;
}
