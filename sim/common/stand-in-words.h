/* Every stand-in's commands and the lines that answer them, named once: the
 * stand-ins' command tables (sim/host/sim-host.cpp,
 * sim/streamer/sim-streamer.cpp, bench/bench-worker.cpp) take each row's
 * words from here and print the answers named here, and the drivers'
 * clients (stand-in-clients.h) send the same words and wait for the same
 * answers. A new command is a constant here, in its stand-in's list below,
 * a row in its table and a method of its client. docs/stand-ins.md lists
 * them, and tests/stand-in-words-test.cpp fails when it, the lists and the
 * tables part. */
#pragma once

#include "stand-in-names.h"

/* How a command is answered, on the thread it ran on. */
enum class Answer
{
  NONE,           /* with no line of its own */
  AFTER_HANDLER,  /* the mechanism prints its first answer once the handler returns */
  WITH_ARGUMENTS, /* the same followed by the arguments as given: "ok set 1 2" */
  BY_HANDLER,     /* the handler prints one of its answers (or its failure) */
};

struct StandInWords
{
  const char *verb;
  /* The arguments' names, space-separated; one in brackets may be left
   * out. */
  const char *arguments;
  Answer answer;
  /* How a line that answers it starts: the command done, in up to three
   * ways. A line answers when it is one of these, or goes on after it with
   * a space or a colon. */
  const char *answers[3] = {};
  /* How a line that answers it with a failure starts (besides an error
   * line, below); nullptr: none. */
  const char *failure = nullptr;
  /* How the lines start that it prints before its answer, with what it
   * reports (the host's "values ..." before "ok print"); nullptr: none. */
  const char *report = nullptr;
};

/* How a stand-in starts a line about a command line it could not take or
 * a command it could not run, after its prefix (the streamer's
 * "streamer: "). */
#define ERROR_START "error: "

/* ---- sim-host ---- */

#define HOST_VALUES "values"

namespace host_words
{
inline constexpr StandInWords set{ "set", "I V", Answer::WITH_ARGUMENTS, { "ok set" } };
inline constexpr StandInWords tset{ "tset", "I V", Answer::WITH_ARGUMENTS, { "ok tset" } };
inline constexpr StandInWords spin{ "spin", "T N", Answer::WITH_ARGUMENTS, { "ok spin" } };
inline constexpr StandInWords spin_ms{ "spin-ms", "T MS", Answer::WITH_ARGUMENTS, { "ok spin-ms" } };
/* The spins it stops answer. */
inline constexpr StandInWords spin_stop{ "spin-stop", "", Answer::NONE };
inline constexpr StandInWords notify_other{ "notify-other", "I", Answer::WITH_ARGUMENTS,
                                            { "ok notify-other" } };
inline constexpr StandInWords notify_uint{ "notify-uint", "I", Answer::WITH_ARGUMENTS,
                                           { "ok notify-uint" } };
inline constexpr StandInWords finalize{ "finalize", "I", Answer::WITH_ARGUMENTS, { "ok finalize" } };
inline constexpr StandInWords echo{ "echo", "WORD", Answer::WITH_ARGUMENTS, { "echo" } };
inline constexpr StandInWords ping{ "ping", "", Answer::AFTER_HANDLER, { "ok ping" } };
inline constexpr StandInWords bus_sync{ "bus-sync", "", Answer::AFTER_HANDLER, { "ok bus-sync" } };
inline constexpr StandInWords bus_name{ "bus-name", "", Answer::AFTER_HANDLER, { "ok bus-name" },
                                        nullptr, "bus-name" };
inline constexpr StandInWords print{ "print", "", Answer::AFTER_HANDLER, { "ok print" }, nullptr,
                                     HOST_VALUES };
inline constexpr StandInWords rss{ "rss", "", Answer::AFTER_HANDLER, { "ok rss" }, nullptr, "rss" };
inline constexpr StandInWords pending_default{ "pending-default", "", Answer::AFTER_HANDLER,
                                               { "ok pending-default" }, nullptr,
                                               "pending-default" };
inline constexpr StandInWords quit{ "quit", "", Answer::AFTER_HANDLER, { "ok quit" } };

/* In the order of its table. */
inline constexpr const StandInWords *all[] = {
  &set, &tset, &spin, &spin_ms, &spin_stop, &notify_other, &notify_uint, &finalize, &echo,
  &ping, &bus_sync, &bus_name, &print, &rss, &pending_default, &quit,
};
}

/* ---- sim-streamer ---- */

#define STREAMER_START "streamer: "
#define STREAMER_OWNS STREAMER_START "owns " STREAMER_BUS_NAME
#define STREAMER_ALREADY_OWNS STREAMER_START "already owns " STREAMER_BUS_NAME
#define STREAMER_QUEUED STREAMER_START "queued for " STREAMER_BUS_NAME
#define STREAMER_COULD_NOT_OWN STREAMER_START "could not own " STREAMER_BUS_NAME
#define STREAMER_RELEASED STREAMER_START "released " STREAMER_BUS_NAME
#define STREAMER_ALREADY_RELEASED STREAMER_START "already released " STREAMER_BUS_NAME
#define STREAMER_COULD_NOT_RELEASE STREAMER_START "could not release " STREAMER_BUS_NAME
#define STREAMER_VALUES STREAMER_START "values"
#define STREAMER_HOLDING STREAMER_START "holding replies"
#define STREAMER_ANSWERING STREAMER_START "answering"
#define STREAMER_REJECTING STREAMER_START "rejecting writes"
#define STREAMER_ACCEPTING STREAMER_START "accepting writes"
#define STREAMER_TIMES STREAMER_START "times"
#define STREAMER_REACHED STREAMER_START "reached"

namespace streamer_words
{
inline constexpr StandInWords print{ "print", "", Answer::BY_HANDLER, { STREAMER_VALUES } };
inline constexpr StandInWords release{ "release", "", Answer::BY_HANDLER,
                                       { STREAMER_RELEASED, STREAMER_ALREADY_RELEASED },
                                       STREAMER_COULD_NOT_RELEASE };
inline constexpr StandInWords own{ "own", "", Answer::BY_HANDLER,
                                   { STREAMER_OWNS, STREAMER_ALREADY_OWNS, STREAMER_QUEUED },
                                   STREAMER_COULD_NOT_OWN };
inline constexpr StandInWords hold{ "hold", "", Answer::BY_HANDLER, { STREAMER_HOLDING } };
inline constexpr StandInWords answer{ "answer", "", Answer::BY_HANDLER, { STREAMER_ANSWERING } };
inline constexpr StandInWords reject{ "reject", "", Answer::BY_HANDLER, { STREAMER_REJECTING } };
inline constexpr StandInWords accept{ "accept", "", Answer::BY_HANDLER, { STREAMER_ACCEPTING } };
inline constexpr StandInWords times{ "times", "", Answer::BY_HANDLER, { STREAMER_TIMES } };
inline constexpr StandInWords expect{ "expect", "N", Answer::BY_HANDLER, { STREAMER_REACHED } };
inline constexpr StandInWords quit{ "quit", "", Answer::BY_HANDLER,
                                    { STREAMER_RELEASED, STREAMER_ALREADY_RELEASED },
                                    STREAMER_COULD_NOT_RELEASE };

/* In the order of its table. */
inline constexpr const StandInWords *all[] = {
  &print, &release, &own, &hold, &answer, &reject, &accept, &times, &expect, &quit,
};
}

/* ---- bench-worker ---- */

#define WORKER_WRITE "w"

namespace worker_words
{
inline constexpr StandInWords sync{ "sync", "", Answer::AFTER_HANDLER, { "ok sync" } };
inline constexpr StandInWords hold_reset{ "hold-reset", "", Answer::AFTER_HANDLER,
                                          { "ok hold-reset" } };
inline constexpr StandInWords hold{ "hold", "", Answer::BY_HANDLER, { "ok hold" } };
inline constexpr StandInWords fwd{ "fwd", "K", Answer::AFTER_HANDLER, { "ok fwd" }, nullptr,
                                   WORKER_WRITE };
inline constexpr StandInWords batch{ "batch", "KIND", Answer::BY_HANDLER, { "ok batch" } };
inline constexpr StandInWords trips{ "trips", "KIND", Answer::BY_HANDLER, { "ok trips" } };
inline constexpr StandInWords arm{ "arm", "KIND [after]", Answer::AFTER_HANDLER, { "ok arm" } };
inline constexpr StandInWords appeared{ "appeared", "", Answer::BY_HANDLER, { "ok appeared" } };
inline constexpr StandInWords keep{ "keep", "[N]", Answer::AFTER_HANDLER, { "ok keep" } };
inline constexpr StandInWords unkeep{ "unkeep", "", Answer::AFTER_HANDLER, { "ok unkeep" } };
inline constexpr StandInWords writes{ "writes", "KIND N", Answer::AFTER_HANDLER, { "ok writes" } };
/* Only in a worker built with valgrind's client requests. */
inline constexpr StandInWords czero{ "czero", "", Answer::AFTER_HANDLER, { "ok czero" } };
inline constexpr StandInWords cdump{ "cdump", "NAME", Answer::AFTER_HANDLER, { "ok cdump" } };
/* The worker ends. */
inline constexpr StandInWords quit{ "quit", "", Answer::NONE };

/* In the order of its table. */
inline constexpr const StandInWords *all[] = {
  &sync, &hold_reset, &hold, &fwd, &batch, &trips, &arm, &appeared, &keep, &unkeep, &writes,
  &czero, &cdump, &quit,
};
}
