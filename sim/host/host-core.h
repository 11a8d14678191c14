/* What both hosts do around the plugin: the stand-in host (sim-host, which
 * the tests run under memcheck) and the benchmark worker (whose main loop is
 * timed). They load the plugin the way the host service does, give it a host
 * object with an array of channels, make round trips to the bus on the shared
 * system connection, and take line commands on a thread of their own, each
 * host from its own table of commands. */
#pragma once

#include <glib-object.h>

#include <string>
#include <vector>

#include "sim-channel.h"
#include "sim-host-object.h"

/* ---- The channels and the host object ---- */

/* What the channel array holds. */
struct HostChannels
{
  gint count = 3;
  /* Starting rotations, comma-separated; channel i without one starts at
   * (i * 90) % 360. */
  const gchar *rotations = nullptr;
  /* Elements that are not channels, to show what a broken host gives: NULL
   * at @null_at, a type instance that is not a GObject at @non_object_at
   * (-1: none). */
  gint null_at = -1, non_object_at = -1;
  /* Give the host object no array at all. */
  gboolean no_array = FALSE;
};

/* Makes the host's channels and the host object that host_load_plugin()
 * gives the plugin, both kept for the life of the process. Call once, on the
 * main thread. */
void host_make (const HostChannels &channels);

/* The host's channel array (NULL for a host without one). */
GArray *host_channels (void);
/* The channel at @index, or NULL where there is none or the array holds
 * something other than a channel there. */
SimChannel *host_channel (guint index);

/* ---- The plugin ---- */

/* Loads the plugin at @path, keeps it resident, and calls its entry
 * "tessivar_plugin_init" with the host object. Prints "host: loaded PATH" and
 * "host: entry returned TRUE|FALSE", with @entry_result set to what the
 * entry returned; or "host: cannot load plugin: WHY" and returns FALSE. */
gboolean host_load_plugin (const gchar *path, gboolean *entry_result);

/* ---- The bus ---- */

/* A round trip to the bus (GetId) on the shared system connection, the one
 * the plugin's watch uses. The bus sends in order, so once it is answered
 * every signal the bus sent before (the streamer's name changes among them)
 * has been read and queued on its context. FALSE with @error set if there is
 * no bus or no answer. Any thread. */
gboolean host_bus_round_trip (GError **error);

/* ---- Commands ---- */

struct HostCommand;

/* One command line as the host took it: its command and the words after the
 * verb. */
struct HostCall
{
  const HostCommand *command;
  std::vector<std::string> arguments;

  /* Argument @i (from 0) as a number, 0 where it is missing: unsigned as a
   * channel index or a thread count is, or signed. */
  guint unsigned_at (size_t i) const;
  gint int_at (size_t i) const;
  /* Argument @i as given, "" where it is missing. */
  const char *word_at (size_t i) const;
};

/* Where a command runs. */
enum class HostRunsOn
{
  COMMAND_THREAD, /* at once, on the command thread: the next line waits */
  MAIN_LOOP,      /* queued on the host's main context, behind what it has */
  WORKER_THREAD,  /* on a new thread of its own, as a host's own threads do */
};

/* How a command is answered, once its handler has returned, on the thread
 * it ran on. */
enum class HostAnswer
{
  OK_VERB,    /* "ok VERB" */
  BY_HANDLER, /* the handler prints its answer (or, where the table says so,
               * there is none) */
};

/* Whether the host takes a call at all; run on the command thread, before
 * the call is dispatched. */
enum class HostCheck
{
  TAKEN,
  UNKNOWN, /* answered as an unknown command, with the list of commands */
  REFUSED, /* the check has printed why */
};

struct HostCommand
{
  const char *verb;
  /* The arguments' names, space-separated, for the list of commands; one in
   * brackets may be left out. A command without arguments ignores words
   * after its verb; one with arguments needs them, no fewer and no more. */
  const char *arguments;
  HostRunsOn runs_on;
  /* NULL: the command does nothing but answer. */
  void (*handler) (const HostCall &call);
  HostAnswer answer;
  /* NULL: every call is taken. */
  HostCheck (*check) (const HostCall &call);
};

struct HostCommandTable
{
  const HostCommand *commands;
  size_t n_commands;
  /* Where MAIN_LOOP commands run. */
  GMainContext *main_context;
  /* The verb that the end of the input stands for. */
  const char *at_end;
};

/* Starts the command thread: it reads lines with sim_input_read_line() (so
 * that the host can end while its input is open), splits each into words at
 * spaces and tabs, and runs the command its first word names. A line it does
 * not know gets "error: unknown command 'VERB' (VERB ARGS, ...)", listing
 * @table's commands in its order. At the end of the input it runs
 * @table->at_end. @table must outlive the process's commands. */
void host_start_command_thread (const HostCommandTable *table);
