/* Starting a stand-in and asking it things: what the tests, the demo, the
 * benchmarks and the soak do with every stand-in they drive. */
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "child-process.h"

/* Starts @process and waits up to @timeout for a line that contains @ready
 * (HOST_READY_LINE, STREAMER_READY_LINE); false with @error filled if it
 * could not be started or did not get ready. */
bool start_stand_in (ChildProcess &process, const std::string &ready,
                     std::chrono::milliseconds timeout, std::string *error);

/* Sends @command and waits up to @timeout for the first line after it that
 * starts with @answer: that line, or nothing with @error filled. With
 * @between, also the lines that came in between. */
std::optional<std::string> request (ChildProcess &process, const std::string &command,
                                    const std::string &answer,
                                    std::chrono::milliseconds timeout, std::string *error,
                                    std::vector<std::string> *between = nullptr);

/* For the programs that drive stand-ins (the demo, the benchmarks, the
 * soak): ends this program with status 1 and "PROGRAM: @message" on stderr,
 * followed by the last lines @process printed. */
[[noreturn]] void die (const std::string &message, const ChildProcess *process = nullptr);
/* start_stand_in() and request() that die() on failure. */
void start_stand_in_or_die (ChildProcess &process, const std::string &ready,
                            std::chrono::milliseconds timeout);
std::string request_or_die (ChildProcess &process, const std::string &command,
                            const std::string &answer, std::chrono::milliseconds timeout,
                            std::vector<std::string> *between = nullptr);
