/* The stand-ins' commands: one line on standard input is one command, a verb
 * and its arguments. Every stand-in (the stand-in host, the benchmark worker
 * and the stand-in streamer) declares its commands as rows of one table
 * shape, each row's words from stand-in-words.h, and starts one command
 * thread that reads, checks, dispatches and answers them. */
#pragma once

#include <glib.h>

#include <string>
#include <vector>

#include "stand-in-words.h"

struct StandInCommand;

/* One command line as the stand-in took it: its command and the words after
 * the verb. */
struct StandInCall
{
  const StandInCommand *command;
  std::vector<std::string> arguments;

  /* Argument @i (from 0) as a number, 0 where it is missing: unsigned as a
   * channel index or a thread count is, or signed. */
  guint unsigned_at (size_t i) const;
  gint int_at (size_t i) const;
  /* Argument @i as given, "" where it is missing. */
  const char *word_at (size_t i) const;
};

/* Where a command runs. */
enum class RunsOn
{
  COMMAND_THREAD, /* at once, on the command thread: the next line waits */
  MAIN_LOOP,      /* queued on the stand-in's main context, behind what it has */
  WORKER_THREAD,  /* on a new thread of its own, as a host's own threads do */
};

/* Whether the stand-in takes a call; run on the command thread, before the
 * call is dispatched. */
enum class Check
{
  TAKEN,
  REFUSED, /* the check has printed why, as an error line (ERROR_START) */
};

struct StandInCommand
{
  /* Its verb, its arguments and how it is answered (stand-in-words.h). A
   * command without arguments ignores words after its verb; one with
   * arguments needs them, no fewer and no more. */
  const StandInWords *words;
  RunsOn runs_on;
  /* NULL: the command does nothing but answer. */
  void (*handler) (const StandInCall &call);
  /* NULL: every call is taken. */
  Check (*check) (const StandInCall &call);
};

struct StandInCommandTable
{
  const StandInCommand *commands;
  size_t n_commands;
  /* Where MAIN_LOOP commands run. */
  GMainContext *main_context;
  /* The command that the end of the input stands for, unless a line gave
   * it already; NULL: the end of the input does nothing. */
  const StandInWords *at_end;
  /* What the error lines the mechanism prints start with. */
  const char *prefix = "";
  /* The priority MAIN_LOOP commands are queued at: behind what the main
   * loop has at default priority, or (G_PRIORITY_DEFAULT) beside it, for a
   * stand-in whose bus traffic must not hold its commands back. */
  gint main_priority = G_PRIORITY_DEFAULT_IDLE;
};

/* Starts the command thread. It reads fd 0 with read(2), through a GIO
 * stream, never through stdio: a thread waiting in fgets() holds stdin's
 * stream lock, which exit() takes as it flushes the streams (glibc 2.41
 * does), so the process could not end while its input is open. It splits
 * each line into words at runs of white space (words_of()), and runs the
 * command its first word names; empty lines are skipped. A verb it does not know gets
 * "error: unknown command 'VERB' (VERB ARGS, ...)", listing @table's
 * commands in its order; a known verb with other arguments than it takes
 * gets "error: usage: VERB ARGS". It answers a command as its words say
 * (Answer). At the end of the input it runs
 * @table->at_end. @table must outlive the process's commands. */
void stand_in_start_command_thread (const StandInCommandTable *table);
