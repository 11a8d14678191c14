#include "stand-in-commands.h"

#include <gio/gio.h>
#include <gio/gunixinputstream.h>

#include "line-output.h"
#include "stand-in-lines.h"

guint
StandInCall::unsigned_at (size_t i) const
{
  return i < arguments.size () ? (guint) g_ascii_strtoull (arguments[i].c_str (), NULL, 10) : 0;
}

gint
StandInCall::int_at (size_t i) const
{
  return i < arguments.size () ? (gint) g_ascii_strtoll (arguments[i].c_str (), NULL, 10) : 0;
}

const char *
StandInCall::word_at (size_t i) const
{
  return i < arguments.size () ? arguments[i].c_str () : "";
}

/* The names of @command's arguments, and how many of them may be left out. */
static std::vector<std::string>
argument_names (const StandInCommand *command, size_t *optional)
{
  g_auto(GStrv) names = g_strsplit (command->words->arguments, " ", -1);
  std::vector<std::string> result;
  *optional = 0;
  for (gchar **name = names; *name != NULL; name++)
    if (**name != '\0')
      {
        result.push_back (*name);
        if (**name == '[')
          (*optional)++;
      }
  return result;
}

/* The call on the thread it runs on: its handler, then its answer. */
struct Dispatched
{
  const StandInCommandTable *table;
  StandInCall call;
};

static void
run_and_acknowledge (const Dispatched &d)
{
  const StandInWords *words = d.call.command->words;
  if (d.call.command->handler != NULL)
    d.call.command->handler (d.call);
  if (words->answer == Answer::AFTER_HANDLER)
    sim_output ("%s", words->answers[0]);
  else if (words->answer == Answer::WITH_ARGUMENTS)
    {
      std::string line = words->answers[0];
      for (const auto &argument : d.call.arguments)
        line += " " + argument;
      sim_output ("%s", line.c_str ());
    }
}

/* Runs in the stand-in's main context. */
static gboolean
run_on_main_loop (gpointer data)
{
  run_and_acknowledge (*(const Dispatched *) data);
  return G_SOURCE_REMOVE;
}

static void
free_dispatched (gpointer data)
{
  delete (Dispatched *) data;
}

/* Runs on a thread of the call's own. */
static gpointer
run_on_worker_thread (gpointer data)
{
  run_and_acknowledge (*(const Dispatched *) data);
  free_dispatched (data);
  return NULL;
}

static void
dispatch (Dispatched *d)
{
  switch (d->call.command->runs_on)
    {
    case RunsOn::COMMAND_THREAD:
      run_and_acknowledge (*d);
      free_dispatched (d);
      break;
    case RunsOn::MAIN_LOOP:
      {
        /* Always queued, never run on this thread, as g_main_context_invoke()
         * may while the main loop is not running. */
        GSource *source = g_idle_source_new ();
        g_source_set_priority (source, d->table->main_priority);
        g_source_set_callback (source, run_on_main_loop, d, free_dispatched);
        g_source_attach (source, d->table->main_context);
        g_source_unref (source);
        break;
      }
    case RunsOn::WORKER_THREAD:
      g_thread_unref (g_thread_new (d->call.command->words->verb, run_on_worker_thread, d));
      break;
    }
}

static std::string
usage_of (const StandInCommand *command)
{
  const StandInWords *words = command->words;
  return std::string (words->verb) + (*words->arguments ? " " : "") + words->arguments;
}

static void
print_unknown (const StandInCommandTable *table, const std::string &verb)
{
  std::string line = ERROR_START "unknown command '" + verb + "' (";
  for (size_t i = 0; i < table->n_commands; i++)
    line += (i ? ", " : "") + usage_of (&table->commands[i]);
  sim_output ("%s%s)", table->prefix, line.c_str ());
}

/* Runs the line's command, or says why not. */
static void
run_line (const StandInCommandTable *table, const std::vector<std::string> &words)
{
  const StandInCommand *command = NULL;
  for (size_t i = 0; i < table->n_commands && command == NULL; i++)
    if (words[0] == table->commands[i].words->verb)
      command = &table->commands[i];
  if (command == NULL)
    {
      print_unknown (table, words[0]);
      return;
    }

  size_t n_arguments = words.size () - 1, optional;
  size_t n_names = argument_names (command, &optional).size ();
  if (n_names > 0 && (n_arguments > n_names || n_arguments + optional < n_names))
    {
      sim_output ("%s" ERROR_START "usage: %s", table->prefix, usage_of (command).c_str ());
      return;
    }

  Dispatched *d = new Dispatched{ table, { command, { words.begin () + 1, words.end () } } };
  if (command->check != NULL && command->check (d->call) == Check::REFUSED)
    {
      delete d;
      return;
    }
  dispatch (d);
}

/* The next line of standard input, without its newline; NULL at the end of
 * the input. */
static gchar *
read_input_line (void)
{
  static GDataInputStream *input;

  if (input == NULL)
    {
      g_autoptr(GInputStream) fd0 = g_unix_input_stream_new (0, FALSE);
      input = g_data_input_stream_new (fd0);
    }
  return g_data_input_stream_read_line (input, NULL, NULL, NULL);
}

/* The command thread. It reads on a thread of its own so that the stand-in
 * takes commands even while its main loop is held. */
static gpointer
read_commands (gpointer data)
{
  const StandInCommandTable *table = (const StandInCommandTable *) data;
  gboolean at_end_given = FALSE;

  for (;;)
    {
      g_autofree gchar *line = read_input_line ();
      if (line == NULL)
        break;
      /* At runs of white space: "set  1 2" is "set 1 2". */
      std::vector<std::string> words = words_of (line);
      if (words.empty ())
        continue;
      if (table->at_end != NULL && words[0] == table->at_end->verb)
        at_end_given = TRUE;
      run_line (table, words);
    }

  /* The end of the input stands for the at_end command ("quit"): once that
   * was given, there is nothing more to do, and no second answer. */
  if (table->at_end != NULL && !at_end_given)
    run_line (table, { table->at_end->verb });
  return NULL;
}

void
stand_in_start_command_thread (const StandInCommandTable *table)
{
  /* GLib makes the C locale of its number parsers on their first use in the
   * process: a thread that does so while another does can come back with
   * errno set, which g_ascii_string_to_unsigned() takes for a malformed
   * number (the streamer's "expect 8" was refused so, now and then, right
   * after its start). Made here, before the command thread parses any
   * argument. */
  g_ascii_strtoull ("0", NULL, 10);
  g_thread_unref (g_thread_new ("commands", read_commands, (gpointer) table));
}
