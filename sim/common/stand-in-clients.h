/* The drivers' side of the stand-ins' commands: one client per stand-in,
 * one method per command, each sending the command's words
 * (stand-in-words.h) and returning what its answer says, or an error that
 * says why there is none. The fixture turns an error into a test failure,
 * the tools into a message and an exit status (die()). Used from one thread
 * at a time, the driver's; the process's reader thread collects the lines. */
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "child-process.h"
#include "stand-in-lines.h"
#include "stand-in-rig.h"
#include "stand-in-words.h"

/* Why a command has no value: which command, and what came instead of its
 * answer. */
struct Failure
{
  std::string error;
};

/* What a command answered: its value, or its failure. */
template <typename T = std::monostate> class Result
{
public:
  Result (T value) : value_ (std::move (value)) {}
  Result (Failure failure) : error_ (std::move (failure.error)) {}

  explicit operator bool () const { return value_.has_value (); }
  const T &operator* () const { return *value_; }
  const T *operator-> () const { return &*value_; }
  const std::string &error () const { return error_; }

private:
  std::optional<T> value_;
  std::string error_;
};

/* The lines that answered a command: its answer, and those that came
 * between the command and it (what it reports among them). */
struct Reply
{
  std::string line;
  std::vector<std::string> before;
};

/* A command on its way: what to wait for its answer by. */
struct Sent
{
  const StandInWords *words; /* nullptr: a line of the driver's own */
  std::string line;
  std::string answer; /* for a line of the driver's own: how its answer starts */
  size_t from;        /* the first line that can answer it */
};

class StandInClient
{
public:
  StandInClient (ChildProcess &process, std::chrono::milliseconds timeout)
    : process_ (&process), timeout_ (timeout) {}

  /* Sends @command with @arguments without waiting. */
  Sent send (const StandInWords &command, const std::vector<std::string> &arguments = {});
  /* Waits for the answer to @sent: the line that answers it as its words
   * say, or a failure at a line of its failure, at an error line, at the
   * end of the process or after @timeout (the client's by default). */
  Result<Reply> answer_to (const Sent &sent) const { return answer_to (sent, timeout_); }
  Result<Reply> answer_to (const Sent &sent, std::chrono::milliseconds timeout) const;
  Result<Reply> ask (const StandInWords &command, const std::vector<std::string> &arguments = {});
  /* @line as it is, answered by a line that starts with @answer: for a
   * driver that writes its own lines (a test's). */
  Result<Reply> ask_line (const std::string &line, const std::string &answer);
  /* Waits until @count lines from line @from on answer @command, however
   * it was sent (a burst of commands). */
  Result<> answered (const StandInWords &command, size_t count, size_t from) const;
  /* Sends @quit unless the process has ended, closes its input and waits
   * for its end: its wait status. */
  Result<int> end (const StandInWords &quit);

  ChildProcess &process () const { return *process_; }
  std::chrono::milliseconds timeout () const { return timeout_; }

private:
  ChildProcess *process_;
  std::chrono::milliseconds timeout_;
};

/* ---- sim-host ---- */

class HostClient : public StandInClient
{
public:
  using StandInClient::StandInClient;

  /* Channel @index (from 0) to @rotation from the main loop, or (tset) a
   * new thread of the host's: done once the setter has returned. */
  Result<> set (unsigned index, int rotation);
  Result<> tset (unsigned index, int rotation);
  Sent send_set (unsigned index, int rotation);
  Sent send_tset (unsigned index, int rotation);
  /* @threads threads making @changes changes each, or for @ms. */
  Result<> spin (unsigned threads, int changes);
  Result<> spin_ms (unsigned threads, int ms);
  Sent send_spin (unsigned threads, int changes);
  Sent send_spin_ms (unsigned threads, int ms);
  /* Stops the spins: they answer. */
  void spin_stop ();
  Result<> notify_other (unsigned index);
  Result<> notify_uint (unsigned index);
  Result<> finalize (unsigned index);
  Result<> echo (const std::string &word);
  Result<> ping ();
  Result<> bus_sync ();
  /* The unique name of the plugin's connection (":1.N"). */
  Result<std::string> bus_name ();
  Result<Values> print ();
  /* The resident set size, kB. */
  Result<long> rss ();
  /* Whether anything waits on the global default context. */
  Result<bool> pending_default ();
  /* The host has handled everything the bus told it so far, the streamer's
   * comings and goings, and its main loop has run what followed (the full
   * write of the latest appearance included): stand-in-clients.cpp says
   * why that is what this waits for. */
  Result<> quiet ();
  /* Ends the host with "quit": its wait status. */
  Result<int> quit ();
};

/* ---- sim-streamer ---- */

/* "streamer: reached M at T": M arrivals kept, the last at T. */
struct Reached
{
  long long count, at;
};

class StreamerClient : public StandInClient
{
public:
  using StandInClient::StandInClient;

  Result<Values> print ();
  /* Releases the name (done also when it did not own it). */
  Result<> release ();
  /* Asks for the name again: owned (or already), or queued. */
  Result<StreamerState> own ();
  Result<> hold ();
  /* Answers the held Sets: how many. */
  Result<long long> answer ();
  Result<> reject ();
  Result<> accept ();
  /* The arrival times kept since the last "times" (--quiet), then forgotten. */
  Result<std::vector<long long>> times ();
  /* Says when @count arrivals have been kept (--quiet). */
  Result<Reached> expect (unsigned long count);
  Sent send_expect (unsigned long count);
  Result<Reached> reached (const Sent &expect) const;
  /* Ends the streamer with "quit": its wait status. */
  Result<int> quit ();
};

/* ---- bench-worker ---- */

/* "ok hold MAX REST COUNT": the main loop's longest iteration since the
 * reset, the others' sum, their count (ns). */
struct HeldLoop
{
  long long max, rest, count;
};
/* One "w KIND START DURATION" of "fwd" (ns). */
struct TimedWrite
{
  char kind;
  long long start, duration;
};
/* "ok trips KIND AWAITED UNANSWERED NAMES": the bus method calls of one
 * write of a kind: those waited for, those sent without a reply expected
 * (match rules), and their names. */
struct Trips
{
  long long awaited = 0, unanswered = 0;
  std::string names;
};
/* "ok appeared BEFORE PLUGIN AFTER SAME" (ns). */
struct Appeared
{
  long long before_writes, plugin, after_writes;
  bool same_iteration;
};

class WorkerClient : public StandInClient
{
public:
  using StandInClient::StandInClient;

  Result<> sync ();
  Result<> hold_reset ();
  Result<HeldLoop> hold ();
  Result<std::vector<TimedWrite>> fwd (int rounds);
  /* The duration of one write of @kind to every channel (ns). */
  Result<long long> batch (char kind);
  Result<Trips> trips (char kind);
  Result<> arm (char kind, bool after = false);
  Result<Appeared> appeared ();
  /* Kept proxies for the first @channels channels (0: all). */
  Result<> keep (unsigned channels = 0);
  Result<> unkeep ();
  Result<> writes (char kind, int count);
  Result<> czero ();
  Result<> cdump (const std::string &name);
  /* Ends the worker with "quit": its wait status. */
  Result<int> quit ();
};

/* ---- For the tools ---- */

/* Ends this program with status 1 and "PROGRAM: @message" on stderr,
 * followed by the last lines @process printed. */
[[noreturn]] void die (const std::string &message, const ChildProcess *process = nullptr);

/* @result's value, or die() with its error and @client's last lines. */
template <typename T>
T
or_die (Result<T> result, const StandInClient &client)
{
  if (!result)
    die (result.error (), &client.process ());
  return *result;
}
