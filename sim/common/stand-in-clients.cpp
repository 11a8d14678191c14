#include "stand-in-clients.h"

#include <glib.h>
#include <stdio.h>
#include <stdlib.h>

#include "plugin-texts.h"

/* A line about a command line a stand-in could not take or a command it
 * could not run: the host's and the worker's, or the streamer's. */
static bool
is_error_line (const std::string &line)
{
  return line.rfind (ERROR_START, 0) == 0 || line.rfind (STREAMER_START ERROR_START, 0) == 0;
}

/* What @line says of @sent: 1 it is its answer, -1 its failure (or an error
 * line), 0 neither. */
static int
judge (const Sent &sent, const std::string &line)
{
  if (sent.words == nullptr)
    return line.rfind (sent.answer, 0) == 0 ? 1 : is_error_line (line) ? -1 : 0;
  const StandInWords &words = *sent.words;
  if (words.answer == Answer::WITH_ARGUMENTS && line == sent.answer)
    return 1;
  if (words.answer != Answer::WITH_ARGUMENTS)
    for (const char *answer : words.answers)
      if (answer != nullptr && starts_answer (line, answer))
        return 1;
  if ((words.failure != nullptr && starts_answer (line, words.failure)) || is_error_line (line))
    return -1;
  return 0;
}

/* The answer @sent waits for, for a message. */
static std::string
wanted (const Sent &sent)
{
  if (sent.words == nullptr || sent.words->answer == Answer::WITH_ARGUMENTS)
    return sent.answer;
  return sent.words->answers[0];
}

static std::string
joined (const std::string &first, const std::vector<std::string> &rest)
{
  std::string line = first;
  for (const auto &word : rest)
    line += " " + word;
  return line;
}

Sent
StandInClient::send (const StandInWords &command, const std::vector<std::string> &arguments)
{
  Sent sent{ &command, joined (command.verb, arguments),
             command.answer == Answer::WITH_ARGUMENTS ? joined (command.answers[0], arguments) : "",
             process_->line_count () };
  process_->send (sent.line);
  return sent;
}

Result<Reply>
StandInClient::answer_to (const Sent &sent, std::chrono::milliseconds timeout) const
{
  if (sent.words != nullptr && sent.words->answer == Answer::NONE)
    return Failure{ "'" + sent.line + "' has no answer to wait for" };
  int verdict = 0;
  /* The match runs with the log locked, in order: the line it accepts is
   * the one its last verdict is of. */
  long at = process_->wait_for (
      [&] (const std::string &line) { return (verdict = judge (sent, line)) != 0; }, timeout,
      sent.from);
  if (at < 0)
    return Failure{ process_->running ()
                        ? "no '" + wanted (sent) + "' after '" + sent.line + "' within " +
                              seconds_of (timeout)
                        : "the process ended before it answered '" + sent.line + "'" };
  auto lines = process_->lines_matching ([] (const std::string &) { return true; }, sent.from);
  std::string answer = lines[(size_t) at - sent.from];
  if (verdict < 0)
    return Failure{ "'" + sent.line + "' was answered '" + answer + "'" };
  return Reply{ answer, { lines.begin (), lines.begin () + (at - (long) sent.from) } };
}

Result<Reply>
StandInClient::ask (const StandInWords &command, const std::vector<std::string> &arguments)
{
  return answer_to (send (command, arguments));
}

Result<Reply>
StandInClient::ask_line (const std::string &line, const std::string &answer)
{
  Sent sent{ nullptr, line, answer, process_->line_count () };
  process_->send (line);
  return answer_to (sent);
}

Result<>
StandInClient::answered (const StandInWords &command, size_t count, size_t from) const
{
  if (command.answers[0] == nullptr)
    return Failure{ std::string ("'") + command.verb + "' has no answer to count" };
  auto answers = [&] (const std::string &line) { return starts_answer (line, command.answers[0]); };
  if (count == 0 || process_->wait_for_count (answers, count, timeout_, from) >= 0)
    return std::monostate ();
  return Failure{ std::to_string (process_->lines_matching (answers, from).size ()) + " of " +
                  std::to_string (count) + " '" + command.answers[0] + "' within " +
                  seconds_of (timeout_) };
}

Result<int>
StandInClient::end (const StandInWords &quit)
{
  if (process_->running ())
    process_->send (quit.verb);
  process_->close_stdin ();
  int status = -1;
  if (!process_->wait_exit (timeout_, &status))
    return Failure{ std::string ("it did not end within ") + seconds_of (timeout_) + " after '" +
                    quit.verb + "'" };
  return status;
}

/* The value of a reply, or why it has none. */
template <typename T>
static Result<T>
value_of (const Result<Reply> &reply, std::optional<T> (*parse) (const Reply &))
{
  if (!reply)
    return Failure{ reply.error () };
  std::optional<T> value = parse (*reply);
  if (!value)
    return Failure{ "cannot read '" + reply->line + "'" };
  return *value;
}

static Result<>
done (const Result<Reply> &reply)
{
  if (!reply)
    return Failure{ reply.error () };
  return std::monostate ();
}

/* The last line before @reply's answer that reports what @words asks for,
 * without its first word. */
static std::optional<std::string>
report (const Reply &reply, const StandInWords &words)
{
  for (auto line = reply.before.rbegin (); line != reply.before.rend (); ++line)
    if (starts_answer (*line, words.report))
      return line->substr (std::min (line->size (), strlen (words.report) + 1));
  return std::nullopt;
}

/* The whole numbers of @line after the words of @answer (and @skip more). */
static std::vector<long long>
numbers_of (const std::string &line, const char *answer, size_t skip = 0)
{
  return numbers_after (line, words_of (answer).size () + skip);
}

/* The @count numbers of @reply's answer after @words' first answer (and
 * @skip words more), or nothing if it has other than @count. */
static std::optional<std::vector<long long>>
answer_numbers (const Reply &reply, const StandInWords &words, size_t count, size_t skip = 0)
{
  auto numbers = numbers_of (reply.line, words.answers[0], skip);
  if (numbers.size () != count)
    return std::nullopt;
  return numbers;
}

/* ---- sim-host ---- */

static std::vector<std::string>
numbers (long long a, long long b)
{
  return { std::to_string (a), std::to_string (b) };
}

Sent
HostClient::send_set (unsigned index, int rotation)
{
  return send (host_words::set, numbers (index, rotation));
}

Sent
HostClient::send_tset (unsigned index, int rotation)
{
  return send (host_words::tset, numbers (index, rotation));
}

Sent
HostClient::send_spin (unsigned threads, int changes)
{
  return send (host_words::spin, numbers (threads, changes));
}

Sent
HostClient::send_spin_ms (unsigned threads, int ms)
{
  return send (host_words::spin_ms, numbers (threads, ms));
}

Result<>
HostClient::set (unsigned index, int rotation)
{
  return done (answer_to (send_set (index, rotation)));
}

Result<>
HostClient::tset (unsigned index, int rotation)
{
  return done (answer_to (send_tset (index, rotation)));
}

Result<>
HostClient::spin (unsigned threads, int changes)
{
  return done (answer_to (send_spin (threads, changes)));
}

Result<>
HostClient::spin_ms (unsigned threads, int ms)
{
  return done (answer_to (send_spin_ms (threads, ms)));
}

void
HostClient::spin_stop ()
{
  send (host_words::spin_stop);
}

Result<>
HostClient::notify_other (unsigned index)
{
  return done (ask (host_words::notify_other, { std::to_string (index) }));
}

Result<>
HostClient::notify_uint (unsigned index)
{
  return done (ask (host_words::notify_uint, { std::to_string (index) }));
}

Result<>
HostClient::finalize (unsigned index)
{
  return done (ask (host_words::finalize, { std::to_string (index) }));
}

Result<>
HostClient::echo (const std::string &word)
{
  return done (ask (host_words::echo, { word }));
}

Result<>
HostClient::ping ()
{
  return done (ask (host_words::ping));
}

Result<>
HostClient::bus_sync ()
{
  return done (ask (host_words::bus_sync));
}

Result<int>
HostClient::quit ()
{
  return end (host_words::quit);
}


Result<std::string>
HostClient::bus_name ()
{
  return value_of<std::string> (ask (host_words::bus_name), [] (const Reply &reply) {
    auto name = report (reply, host_words::bus_name);
    return name && name->rfind (":", 0) == 0 ? name : std::nullopt;
  });
}

Result<Values>
HostClient::print ()
{
  return value_of<Values> (ask (host_words::print), [] (const Reply &reply) -> std::optional<Values> {
    for (auto line = reply.before.rbegin (); line != reply.before.rend (); ++line)
      if (auto values = parse_host_values (*line))
        return values;
    return std::nullopt;
  });
}

Result<long>
HostClient::rss ()
{
  return value_of<long> (ask (host_words::rss), [] (const Reply &reply) -> std::optional<long> {
    auto kb = report (reply, host_words::rss);
    auto numbers = kb ? numbers_after (*kb, 0) : std::vector<long long> ();
    return numbers.empty () ? std::nullopt : std::optional<long> ((long) numbers[0]);
  });
}

Result<bool>
HostClient::pending_default ()
{
  return value_of<bool> (ask (host_words::pending_default),
                         [] (const Reply &reply) -> std::optional<bool> {
                           auto pending = report (reply, host_words::pending_default);
                           if (pending == "yes" || pending == "no")
                             return pending == "yes";
                           return std::nullopt;
                         });
}

/* Why this is enough:
 * - the plugin's watch of the streamer's name reports once whether the
 *   streamer is there ("is up" or "disappeared") when its start-up ends;
 *   before that the name's changes do not reach the host as signals, from
 *   then on every change does, in the order the bus sent them;
 * - "bus-sync" makes a round trip to the bus on the plugin's connection
 *   from the main loop. The bus sends in order, so once it is answered
 *   every signal the bus sent before has been read, and its callback queued
 *   on the main loop at default priority: ahead of every command that comes
 *   after, since the host queues its commands at idle priority;
 * - the first "ping" therefore runs after those callbacks: the plugin's
 *   handlers, and the full write they make, are done. What they left on the
 *   main loop for later at the commands' priority (GIO's deferred work of
 *   the proxies the write made and dropped) may have been queued behind the
 *   first ping, while the write held the loop; the second ping, queued once
 *   the first is answered, runs after all of it. */
Result<>
HostClient::quiet ()
{
  auto reported = [] (const std::string &line) { return line == kUp || line == kGone; };
  if (process ().wait_for (reported, timeout ()) < 0)
    return Failure{ "the plugin never reported the streamer there or gone ('" + kUp + "', '" +
                    kGone + "') within " + seconds_of (timeout ()) };
  for (const StandInWords *command :
       { &host_words::bus_sync, &host_words::ping, &host_words::ping })
    if (auto answered = ask (*command); !answered)
      return Failure{ answered.error () };
  return std::monostate ();
}

/* ---- sim-streamer ---- */

Result<>
StreamerClient::release ()
{
  return done (ask (streamer_words::release));
}

Result<>
StreamerClient::hold ()
{
  return done (ask (streamer_words::hold));
}

Result<>
StreamerClient::reject ()
{
  return done (ask (streamer_words::reject));
}

Result<>
StreamerClient::accept ()
{
  return done (ask (streamer_words::accept));
}

Result<int>
StreamerClient::quit ()
{
  return end (streamer_words::quit);
}


Sent
StreamerClient::send_expect (unsigned long count)
{
  return send (streamer_words::expect, { std::to_string (count) });
}

Result<Values>
StreamerClient::print ()
{
  return value_of<Values> (ask (streamer_words::print),
                           [] (const Reply &reply) { return parse_streamer_values (reply.line); });
}

Result<StreamerState>
StreamerClient::own ()
{
  return value_of<StreamerState> (ask (streamer_words::own), [] (const Reply &reply) {
    return std::optional<StreamerState> (starts_answer (reply.line, STREAMER_QUEUED)
                                             ? StreamerState::QUEUED
                                             : StreamerState::OWNS);
  });
}

Result<long long>
StreamerClient::answer ()
{
  return value_of<long long> (ask (streamer_words::answer),
                              [] (const Reply &reply) -> std::optional<long long> {
                                /* "streamer: answering N held" */
                                auto n = answer_numbers (reply, streamer_words::answer, 1);
                                return n ? std::optional<long long> ((*n)[0]) : std::nullopt;
                              });
}

Result<std::vector<long long>>
StreamerClient::times ()
{
  return value_of<std::vector<long long>> (ask (streamer_words::times), [] (const Reply &reply) {
    return std::optional<std::vector<long long>> (numbers_of (reply.line, STREAMER_TIMES));
  });
}

Result<Reached>
StreamerClient::reached (const Sent &expect) const
{
  /* "streamer: reached M at T" */
  return value_of<Reached> (answer_to (expect), [] (const Reply &reply) -> std::optional<Reached> {
    auto words = words_of (reply.line.substr (strlen (STREAMER_REACHED)));
    auto count = numbers_after (reply.line, words_of (STREAMER_REACHED).size ());
    auto at = numbers_after (reply.line, words_of (STREAMER_REACHED).size () + 2);
    if (words.size () != 3 || words[1] != "at" || count.empty () || at.empty ())
      return std::nullopt;
    return Reached{ count[0], at[0] };
  });
}

Result<Reached>
StreamerClient::expect (unsigned long count)
{
  return reached (send_expect (count));
}

/* ---- bench-worker ---- */

static std::string
letter (char kind)
{
  return std::string (1, kind);
}

Result<>
WorkerClient::sync ()
{
  return done (ask (worker_words::sync));
}

Result<>
WorkerClient::hold_reset ()
{
  return done (ask (worker_words::hold_reset));
}

Result<>
WorkerClient::unkeep ()
{
  return done (ask (worker_words::unkeep));
}

Result<>
WorkerClient::czero ()
{
  return done (ask (worker_words::czero));
}

Result<>
WorkerClient::cdump (const std::string &name)
{
  return done (ask (worker_words::cdump, { name }));
}

Result<int>
WorkerClient::quit ()
{
  return end (worker_words::quit);
}


Result<>
WorkerClient::keep (unsigned channels)
{
  return done (ask (worker_words::keep,
                    channels > 0 ? std::vector<std::string>{ std::to_string (channels) }
                                 : std::vector<std::string>{}));
}

Result<>
WorkerClient::arm (char kind, bool after)
{
  return done (ask (worker_words::arm, after ? std::vector<std::string>{ letter (kind), "after" }
                                             : std::vector<std::string>{ letter (kind) }));
}

Result<>
WorkerClient::writes (char kind, int count)
{
  return done (ask (worker_words::writes, { letter (kind), std::to_string (count) }));
}

Result<HeldLoop>
WorkerClient::hold ()
{
  return value_of<HeldLoop> (ask (worker_words::hold),
                             [] (const Reply &reply) -> std::optional<HeldLoop> {
                               auto n = answer_numbers (reply, worker_words::hold, 3);
                               return n ? std::optional<HeldLoop> ({ (*n)[0], (*n)[1], (*n)[2] })
                                        : std::nullopt;
                             });
}

Result<std::vector<TimedWrite>>
WorkerClient::fwd (int rounds)
{
  return value_of<std::vector<TimedWrite>> (
      ask (worker_words::fwd, { std::to_string (rounds) }),
      [] (const Reply &reply) -> std::optional<std::vector<TimedWrite>> {
        std::vector<TimedWrite> writes;
        for (const auto &line : reply.before)
          {
            auto words = words_of (line);
            if (words.empty () || words[0] != WORKER_WRITE)
              continue;
            /* "w KIND START DURATION" */
            auto n = numbers_of (line, WORKER_WRITE, 1);
            if (words.size () != 4 || words[1].size () != 1 || n.size () != 2)
              return std::nullopt;
            writes.push_back ({ words[1][0], n[0], n[1] });
          }
        return writes;
      });
}

Result<long long>
WorkerClient::batch (char kind)
{
  return value_of<long long> (ask (worker_words::batch, { letter (kind) }),
                              [] (const Reply &reply) -> std::optional<long long> {
                                /* "ok batch KIND DURATION" */
                                auto n = answer_numbers (reply, worker_words::batch, 1, 1);
                                return n ? std::optional<long long> ((*n)[0]) : std::nullopt;
                              });
}

Result<Trips>
WorkerClient::trips (char kind)
{
  return value_of<Trips> (ask (worker_words::trips, { letter (kind) }),
                          [] (const Reply &reply) -> std::optional<Trips> {
                            /* "ok trips KIND AWAITED UNANSWERED NAMES" */
                            auto words = words_of (reply.line);
                            size_t skip = words_of (worker_words::trips.answers[0]).size () + 1;
                            auto n = numbers_after (reply.line, skip);
                            if (words.size () < skip + 3 || n.size () < 2)
                              return std::nullopt;
                            std::string names = words[skip + 2];
                            for (size_t i = skip + 3; i < words.size (); i++)
                              names += " " + words[i];
                            return Trips{ n[0], n[1], names };
                          });
}

Result<Appeared>
WorkerClient::appeared ()
{
  return value_of<Appeared> (ask (worker_words::appeared),
                             [] (const Reply &reply) -> std::optional<Appeared> {
                               auto n = answer_numbers (reply, worker_words::appeared, 4);
                               return n ? std::optional<Appeared> (
                                              { (*n)[0], (*n)[1], (*n)[2], (*n)[3] != 0 })
                                        : std::nullopt;
                             });
}

/* ---- For the tools ---- */

void
die (const std::string &message, const ChildProcess *process)
{
  const char *program = g_get_prgname ();
  fprintf (stderr, "%s: %s\n", program ? program : "driver", message.c_str ());
  if (process != nullptr)
    {
      auto lines = process->lines ();
      size_t from = lines.size () > 20 ? lines.size () - 20 : 0;
      for (size_t i = from; i < lines.size (); i++)
        fprintf (stderr, "  | %s\n", lines[i].c_str ());
    }
  exit (1);
}
