/* The stand-ins' commands where they are stated: each stand-in's command
 * table (which it lists in its answer to a verb it does not know), the
 * words the drivers' clients send and wait for (stand-in-words.h), and the
 * tables of docs/stand-ins.md; then each client against its real stand-in,
 * every command once: the answers the clients read are the ones the
 * stand-ins give, and a command that fails or a stand-in that ends is an
 * error, not a wait. */
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "bus-fixture.h"
#include "stand-in-clients.h"

namespace
{

/* "VERB ARGS", as a table lists a command. */
std::string
usage (const StandInWords &words)
{
  return std::string (words.verb) + (*words.arguments ? " " : "") + words.arguments;
}

std::vector<std::string>
usages (const std::vector<const StandInWords *> &words)
{
  std::vector<std::string> all;
  for (const StandInWords *w : words)
    all.push_back (usage (*w));
  return all;
}

/* The texts in backticks in @text. */
std::vector<std::string>
backticked (const std::string &text)
{
  std::vector<std::string> spans;
  for (size_t open = text.find ('`'); open != std::string::npos; open = text.find ('`', open))
    {
      size_t close = text.find ('`', open + 1);
      if (close == std::string::npos)
        break;
      spans.push_back (text.substr (open + 1, close - open - 1));
      open = close + 1;
    }
  return spans;
}

/* One row of a command table of docs/stand-ins.md: its command, and the
 * cell that says how it is answered (the last). */
struct DocRow
{
  std::string command, answer;
};

/* The command table of @program's section of docs/stand-ins.md (its
 * heading begins "## PROGRAM"): the first table whose first column is
 * "command", the rows whose first cell names a command in backticks. */
std::vector<DocRow>
documented_commands (const std::string &program)
{
  const char *docs = g_getenv ("TESSIVAR_DOCS_DIR");
  std::ifstream file (std::string (docs ? docs : "") + "/stand-ins.md");
  std::vector<DocRow> rows;
  bool in_section = false, in_table = false;
  for (std::string line; std::getline (file, line);)
    {
      if (line.rfind ("## ", 0) == 0)
        {
          if (in_section)
            break;
          in_section = line.rfind ("## " + program, 0) == 0;
          continue;
        }
      if (!in_section)
        continue;
      if (!in_table)
        {
          in_table = line.rfind ("| command |", 0) == 0;
          continue;
        }
      if (line.rfind ("|", 0) != 0)
        break;
      std::vector<std::string> cells;
      std::istringstream split (line.substr (1));
      for (std::string cell; std::getline (split, cell, '|');)
        cells.push_back (cell);
      auto named = backticked (cells[0]);
      if (cells.size () >= 2 && !named.empty ())
        rows.push_back ({ named[0], cells.back () });
    }
  return rows;
}

/* Whether @row's answer cell states @words' answers: in backticks, each
 * answer (with the arguments' names where the answer repeats them), its
 * failure and what it reports before it; "none" for a command without an
 * answer. */
std::string
answers_missing (const StandInWords &words, const DocRow &row)
{
  auto spans = backticked (row.answer);
  auto stated = [&] (const std::string &text, bool whole) {
    for (const auto &span : spans)
      if (whole ? span == text : starts_answer (span, text))
        return true;
    return false;
  };
  std::string missing;
  if (words.answer == Answer::NONE)
    return row.answer.find ("none") == std::string::npos ? "'none'" : "";
  if (words.answer == Answer::WITH_ARGUMENTS)
    {
      std::string answer = std::string (words.answers[0]) + " " + words.arguments;
      if (!stated (answer, true))
        missing += " '" + answer + "'";
    }
  else
    for (const char *answer : words.answers)
      if (answer != nullptr && !stated (answer, false))
        missing += " '" + std::string (answer) + "'";
  for (const char *text : { words.failure, words.report })
    if (text != nullptr && !stated (text, false))
      missing += " '" + std::string (text) + "'";
  return missing;
}

/* The worker's commands as its build has them: czero and cdump only with
 * valgrind's client requests. */
std::vector<const StandInWords *>
worker_commands ()
{
  std::vector<const StandInWords *> commands (std::begin (worker_words::all),
                                              std::end (worker_words::all));
  if (g_strcmp0 (g_getenv ("TESSIVAR_WORKER_HAS_CALLGRIND"), "yes") != 0)
    commands.erase (std::remove_if (commands.begin (), commands.end (),
                                    [] (const StandInWords *w) {
                                      return w == &worker_words::czero ||
                                             w == &worker_words::cdump;
                                    }),
                    commands.end ());
  return commands;
}

struct StandIn
{
  const char *program;
  std::vector<const StandInWords *> words; /* all of them, as documented */
};

void
PrintTo (const StandIn &stand_in, std::ostream *os)
{
  *os << stand_in.program;
}

}

class Words : public BusFixture, public ::testing::WithParamInterface<StandIn>
{
};

/* The stand-in's table, its words and its documented table list the same
 * commands with the same arguments in the same order, and the document
 * states each answer as the words have it. */
TEST_P (Words, AreTheTablesAndTheDocuments)
{
  std::string program = GetParam ().program;
  std::shared_ptr<ChildProcess> stand_in;
  std::vector<const StandInWords *> built = GetParam ().words;
  std::string error_start = ERROR_START;
  if (program == "sim-host")
    stand_in = start_host ();
  else if (program == "sim-streamer")
    {
      stand_in = start_streamer ();
      error_start = STREAMER_START ERROR_START;
    }
  else
    {
      stand_in = start_worker (1);
      built = worker_commands ();
    }
  std::string unknown = error_start + "unknown command 'no-such-verb' (";
  std::string listed = ask (*stand_in, "no-such-verb", unknown);
  ASSERT_FALSE (listed.empty ());
  std::vector<std::string> table;
  std::istringstream split (listed.substr (unknown.size (), listed.rfind (')') - unknown.size ()));
  for (std::string command; std::getline (split >> std::ws, command, ',');)
    table.push_back (command);
  EXPECT_EQ (table, usages (built)) << "the table of " << program << " and stand-in-words.h";

  auto documented = documented_commands (program);
  std::vector<std::string> documented_usages;
  for (const auto &row : documented)
    documented_usages.push_back (row.command);
  ASSERT_EQ (documented_usages, usages (GetParam ().words))
      << "docs/stand-ins.md (TESSIVAR_DOCS_DIR) and stand-in-words.h for " << program;
  for (size_t i = 0; i < documented.size (); i++)
    EXPECT_EQ (answers_missing (*GetParam ().words[i], documented[i]), "")
        << "docs/stand-ins.md does not state these answers of " << program << "'s "
        << documented[i].command << " in: " << documented[i].answer;
}

INSTANTIATE_TEST_SUITE_P (
    OfEachStandIn, Words,
    ::testing::Values (
        StandIn{ "sim-host", { std::begin (host_words::all), std::end (host_words::all) } },
        StandIn{ "sim-streamer",
                 { std::begin (streamer_words::all), std::end (streamer_words::all) } },
        StandIn{ "bench-worker", { std::begin (worker_words::all), std::end (worker_words::all) } }),
    [] (const ::testing::TestParamInfo<StandIn> &info) {
      std::string name;
      for (char c : std::string (info.param.program))
        if (c != '-')
          name += c;
      return name;
    });

class Clients : public BusFixture
{
};

TEST_F (Clients, OfTheHost)
{
  auto streamer = start_streamer ();
  auto process = start_host ({ "--rotations=0,90,180" });
  HostClient host (*process, timeout ());
  auto quiet = host.quiet ();
  ASSERT_TRUE (quiet) << quiet.error ();

  EXPECT_TRUE (host.set (0, 45));
  EXPECT_TRUE (host.tset (2, 135));
  auto values = host.print ();
  ASSERT_TRUE (values) << values.error ();
  EXPECT_EQ (values->rotations, (std::vector<std::string>{ "45", "90", "135" }));
  /* A command the host refuses is an error, at once. */
  auto refused = host.set (7, 1);
  ASSERT_FALSE (refused);
  EXPECT_NE (refused.error ().find ("'error: no channel 7'"), std::string::npos) << refused.error ();

  EXPECT_TRUE (host.spin (2, 3));
  EXPECT_TRUE (host.spin_ms (1, 10));
  /* spin-stop stops the threads that spin: once one has made a change. */
  size_t from = process->line_count ();
  Sent spinning = host.send_spin_ms (1, 600000);
  ASSERT_GE (process->wait_for ([] (const std::string &l) { return parse_host_change (l).has_value (); },
                                timeout (), from),
             0);
  host.spin_stop ();
  EXPECT_TRUE (host.answer_to (spinning));
  EXPECT_TRUE (host.notify_other (1));
  EXPECT_TRUE (host.finalize (1));
  EXPECT_TRUE (host.echo ("mark"));
  EXPECT_TRUE (host.ping ());
  EXPECT_TRUE (host.bus_sync ());
  auto name = host.bus_name ();
  ASSERT_TRUE (name) << name.error ();
  EXPECT_EQ (name->rfind (":", 0), 0u) << *name;
  auto rss = host.rss ();
  ASSERT_TRUE (rss) << rss.error ();
  EXPECT_GT (*rss, 0);
  EXPECT_TRUE (host.pending_default ());

  /* A host that ends while a command waits (a notification of the wrong
   * type stops it): the wait ends with it. */
  auto stopped = host.notify_uint (0);
  ASSERT_FALSE (stopped);
  EXPECT_NE (stopped.error ().find ("ended before it answered 'notify-uint 0'"), std::string::npos)
      << stopped.error ();
  auto status = host.quit ();
  ASSERT_TRUE (status) << status.error ();
  EXPECT_TRUE (WIFSIGNALED (*status) && WTERMSIG (*status) == SIGABRT) << *status;
}

TEST_F (Clients, OfTheStreamer)
{
  auto process = start_streamer ({ "--quiet" });
  StreamerClient streamer (*process, timeout ());
  auto host = start_host ();
  HostClient host_client (*host, timeout ());

  auto reached = streamer.expect (3);
  ASSERT_TRUE (reached) << reached.error ();
  EXPECT_GE (reached->count, 3);
  auto times = streamer.times ();
  ASSERT_TRUE (times) << times.error ();
  EXPECT_EQ (times->size (), 3u);
  EXPECT_EQ (times->back (), reached->at);
  auto refused = streamer.expect (0);
  ASSERT_FALSE (refused);
  EXPECT_NE (refused.error ().find ("streamer: error: expect needs a count"), std::string::npos)
      << refused.error ();
  auto values = streamer.print ();
  ASSERT_TRUE (values) << values.error ();
  EXPECT_EQ (values->rotations, (std::vector<std::string>{ "0", "90", "180" }));
  EXPECT_EQ (values->writes, 3);

  /* A held Set, counted once it has come, answered on "answer". */
  EXPECT_TRUE (streamer.hold ());
  Sent set = host_client.send_set (0, 7);
  EXPECT_TRUE (streamer.expect (1));
  auto held = streamer.answer ();
  ASSERT_TRUE (held) << held.error ();
  EXPECT_EQ (*held, 1);
  EXPECT_TRUE (host_client.answer_to (set));

  EXPECT_TRUE (streamer.reject ());
  EXPECT_TRUE (streamer.accept ());
  EXPECT_TRUE (streamer.release ());
  EXPECT_TRUE (streamer.release ());
  for (int twice = 0; twice < 2; twice++)
    {
      auto state = streamer.own ();
      ASSERT_TRUE (state) << state.error ();
      EXPECT_EQ (*state, StreamerState::OWNS);
    }
  auto status = streamer.quit ();
  ASSERT_TRUE (status) << status.error ();
  EXPECT_TRUE (WIFEXITED (*status) && WEXITSTATUS (*status) == 0) << *status;
}

TEST_F (Clients, OfTheWorker)
{
  auto quiet_streamer = start_streamer ({ "--quiet", "--channels=2" });
  StreamerClient streamer (*quiet_streamer, timeout ());
  auto process = start_worker (2);
  WorkerClient worker (*process, timeout ());
  auto arrivals = [&] {
    auto times = streamer.times ();
    EXPECT_TRUE (times) << times.error ();
    return times ? times->size () : 0u;
  };

  ASSERT_TRUE (streamer.expect (2));
  EXPECT_TRUE (worker.sync ());
  EXPECT_EQ (arrivals (), 2u);
  EXPECT_TRUE (worker.hold_reset ());
  EXPECT_TRUE (worker.hold ());

  EXPECT_TRUE (worker.keep (1));
  auto writes = worker.fwd (1);
  ASSERT_TRUE (writes) << writes.error ();
  std::string kinds;
  for (const auto &write : *writes)
    kinds += write.kind;
  std::sort (kinds.begin (), kinds.end ());
  EXPECT_EQ (kinds, "acikp");
  EXPECT_TRUE (worker.unkeep ());
  EXPECT_EQ (arrivals (), 5u);

  auto batch = worker.batch ('i');
  ASSERT_TRUE (batch) << batch.error ();
  EXPECT_GT (*batch, 0);
  EXPECT_EQ (arrivals (), 2u);
  auto refused = worker.batch ('x');
  ASSERT_FALSE (refused);
  EXPECT_NE (refused.error ().find ("error: no write kind 'x'"), std::string::npos)
      << refused.error ();
  auto trips = worker.trips ('i');
  ASSERT_TRUE (trips) << trips.error ();
  EXPECT_GE (trips->awaited, 1);
  EXPECT_NE (trips->names.find ("Set"), std::string::npos) << trips->names;
  EXPECT_EQ (arrivals (), 1u);

  /* An appearance with the designed writes armed before the plugin's. */
  EXPECT_TRUE (worker.arm ('i'));
  EXPECT_TRUE (streamer.release ());
  EXPECT_TRUE (worker.sync ());
  Sent four = streamer.send_expect (4);
  EXPECT_TRUE (streamer.own ());
  EXPECT_TRUE (streamer.reached (four));
  auto appeared = worker.appeared ();
  ASSERT_TRUE (appeared) << appeared.error ();
  EXPECT_GT (appeared->before_writes, 0);
  EXPECT_GT (appeared->plugin, 0);
  EXPECT_EQ (arrivals (), 4u);

  EXPECT_TRUE (worker.writes ('c', 2));
  EXPECT_EQ (arrivals (), 2u);
  bool callgrind = g_strcmp0 (g_getenv ("TESSIVAR_WORKER_HAS_CALLGRIND"), "yes") == 0;
  EXPECT_EQ ((bool) worker.czero (), callgrind);
  EXPECT_EQ ((bool) worker.cdump ("none"), callgrind);
  auto status = worker.quit ();
  ASSERT_TRUE (status) << status.error ();
  EXPECT_TRUE (WIFEXITED (*status) && WEXITSTATUS (*status) == 0) << *status;
}
