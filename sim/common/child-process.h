/* A child process with its stdin on a pipe and its stdout and stderr merged
 * into one stream of lines, collected by a reader thread: how the rig
 * (stand-in-rig.h) runs the bus daemon and the stand-ins. */
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "line-log.h"

class ChildProcess
{
public:
  using LineCallback = std::function<void (const std::string &line)>;

  /* @env holds "NAME=VALUE" entries that are set on top of this process's
   * environment. */
  ChildProcess (std::vector<std::string> argv,
                std::vector<std::string> env = {});
  /* Kills the process if it still runs, and waits a few seconds at most
   * for its output to end. */
  ~ChildProcess ();

  ChildProcess (const ChildProcess &) = delete;
  ChildProcess &operator= (const ChildProcess &) = delete;

  /* Starts the process; false with @error filled (naming the program and
   * why) if it could not be. argv[0] is a path, or a name looked up in PATH.
   * The child gets SIGKILL if this process dies first. */
  bool start (std::string *error = nullptr);

  /* Called on the reader thread for every line, as it arrives. */
  void on_line (LineCallback callback) { line_callback_ = std::move (callback); }

  /* Writes @line and a newline to the process's stdin. From one thread at
   * a time: the stream takes one write at a time. */
  void send (const std::string &line);
  void close_stdin ();
  /* Sends @signum unless the process has ended. GLib's worker thread makes
   * the kill(), shortly after this returns; signals keep their order. */
  void signal (int signum);

  /* Index of the first line at or after @from that @match accepts, waiting
   * up to @timeout for it; -1 if none came (or the stream ended). */
  long wait_for (const std::function<bool (const std::string &)> &match,
                 std::chrono::milliseconds timeout, size_t from = 0) const;
  /* Index of the @count-th line at or after @from that @match accepts,
   * waiting up to @timeout for it; -1 if fewer came (and for a @count of
   * 0). */
  long wait_for_count (const std::function<bool (const std::string &)> &match, size_t count,
                       std::chrono::milliseconds timeout, size_t from = 0) const;
  /* The same for a line that contains @text. */
  long wait_for (const std::string &text, std::chrono::milliseconds timeout,
                 size_t from = 0) const;

  std::vector<std::string> lines () const;
  /* The lines at or after @from that @match accepts, in order. */
  std::vector<std::string> lines_matching (const LineLog<std::string>::Match &match,
                                           size_t from = 0) const;
  /* When line @index arrived, on the steady clock. */
  std::chrono::steady_clock::time_point line_time (size_t index) const;
  size_t line_count () const;
  std::string output () const;

  /* Waits for the process to end; false on timeout. @status is waitpid's. */
  bool wait_exit (std::chrono::milliseconds timeout, int *status = nullptr);
  bool running () const;

private:
  void read_lines ();

  std::vector<std::string> argv_;
  std::vector<std::string> env_;
  GSubprocess *process_ = nullptr;
  GOutputStream *stdin_ = nullptr; /* the process's; nullptr once closed */
  std::thread reader_;
  /* Stops the reader when the output outlives the process. */
  GCancellable *cancellable_;
  LineCallback line_callback_;

  /* Its output, line by line; closed once the process has ended and been
   * reaped, with @status_ set just before. */
  LineLog<std::string> log_;
  int status_ = 0;
};
