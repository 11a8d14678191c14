#include "child-process.h"

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

extern char **environ;

ChildProcess::ChildProcess (std::vector<std::string> argv,
                            std::vector<std::string> env)
  : argv_ (std::move (argv)), env_ (std::move (env))
{
}

ChildProcess::~ChildProcess ()
{
  if (pid_ > 0 && running ())
    {
      ::kill (pid_, SIGKILL);
      ::kill (pid_, SIGCONT);
    }
  close_stdin ();
  if (reader_.joinable ())
    reader_.join ();
}

bool
ChildProcess::start (std::string *error)
{
  /* A child that has ended must not take this process with it when its
   * stdin is written: the write fails instead. */
  static std::once_flag ignore_sigpipe;
  std::call_once (ignore_sigpipe, [] { ::signal (SIGPIPE, SIG_IGN); });

  /* Everything the child needs is built before fork(): after it, the child
   * only makes async-signal-safe calls. */
  std::vector<std::string> environment;
  for (char **e = environ; *e != nullptr; e++)
    {
      std::string entry (*e);
      std::string name = entry.substr (0, entry.find ('='));
      bool overridden = std::any_of (env_.begin (), env_.end (),
                                     [&] (const std::string &o) {
                                       return o.compare (0, name.size () + 1, name + "=") == 0;
                                     });
      if (!overridden)
        environment.push_back (entry);
    }
  environment.insert (environment.end (), env_.begin (), env_.end ());

  std::vector<char *> argv, envp;
  for (auto &a : argv_)
    argv.push_back (const_cast<char *> (a.c_str ()));
  argv.push_back (nullptr);
  for (auto &e : environment)
    envp.push_back (const_cast<char *> (e.c_str ()));
  envp.push_back (nullptr);

  /* What the child writes when execve() fails; it cannot format after
   * fork(). */
  std::string exec_failed = "exec failed: " + argv_.at (0) + ": ";

  /* The child's errno comes back on @exec_pipe if execve() fails; a
   * successful execve() closes it empty. */
  int in_pipe[2], out_pipe[2], exec_pipe[2];
  if (pipe2 (in_pipe, O_CLOEXEC) != 0 || pipe2 (out_pipe, O_CLOEXEC) != 0 ||
      pipe2 (exec_pipe, O_CLOEXEC) != 0)
    {
      if (error)
        *error = strerror (errno);
      return false;
    }

  pid_t parent = getpid ();
  pid_ = fork ();
  if (pid_ < 0)
    {
      if (error)
        *error = strerror (errno);
      return false;
    }
  if (pid_ == 0)
    {
      dup2 (in_pipe[0], 0);
      dup2 (out_pipe[1], 1);
      dup2 (out_pipe[1], 2);
      prctl (PR_SET_PDEATHSIG, SIGKILL);
      if (getppid () != parent)
        _exit (127);
      execve (argv[0], argv.data (), envp.data ());
      /* execve() does no PATH search: a program must be given by its path. */
      int exec_errno = errno;
      const char *name = strerrorname_np (exec_errno);
      (void) !write (2, exec_failed.data (), exec_failed.size ());
      (void) !write (2, name ? name : "?", strlen (name ? name : "?"));
      (void) !write (2, "\n", 1);
      (void) !write (exec_pipe[1], &exec_errno, sizeof exec_errno);
      _exit (127);
    }

  close (in_pipe[0]);
  close (out_pipe[1]);
  close (exec_pipe[1]);
  stdin_fd_ = in_pipe[1];
  int out_fd = out_pipe[0];
  reader_ = std::thread ([this, out_fd] { read_lines (out_fd); });

  int exec_errno = 0;
  ssize_t n;
  while ((n = ::read (exec_pipe[0], &exec_errno, sizeof exec_errno)) < 0 && errno == EINTR)
    ;
  close (exec_pipe[0]);
  if (n == (ssize_t) sizeof exec_errno)
    {
      if (error)
        *error = "cannot start " + argv_[0] + ": " + strerror (exec_errno);
      return false;
    }
  return true;
}

void
ChildProcess::read_lines (int fd)
{
  std::string pending;
  char buffer[65536];

  for (;;)
    {
      ssize_t n = ::read (fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0)
        break;
      pending.append (buffer, (size_t) n);
      size_t start = 0, end;
      while ((end = pending.find ('\n', start)) != std::string::npos)
        {
          std::string line = pending.substr (start, end - start);
          start = end + 1;
          if (line_callback_)
            line_callback_ (line);
          std::lock_guard<std::mutex> lock (mutex_);
          lines_.push_back (std::move (line));
          times_.push_back (std::chrono::steady_clock::now ());
          changed_.notify_all ();
        }
      pending.erase (0, start);
    }
  close (fd);

  int status = 0;
  while (waitpid (pid_, &status, 0) < 0 && errno == EINTR)
    ;
  std::lock_guard<std::mutex> lock (mutex_);
  if (!pending.empty ())
    {
      lines_.push_back (pending);
      times_.push_back (std::chrono::steady_clock::now ());
    }
  exited_ = true;
  status_ = status;
  changed_.notify_all ();
}

void
ChildProcess::send (const std::string &line)
{
  std::string data = line + "\n";
  const char *p = data.data ();
  size_t left = data.size ();
  while (stdin_fd_ >= 0 && left > 0)
    {
      ssize_t n = ::write (stdin_fd_, p, left);
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0)
        break;
      p += n;
      left -= (size_t) n;
    }
}

void
ChildProcess::close_stdin ()
{
  if (stdin_fd_ >= 0)
    close (stdin_fd_);
  stdin_fd_ = -1;
}

void
ChildProcess::signal (int signum)
{
  if (pid_ > 0 && running ())
    ::kill (pid_, signum);
}

long
ChildProcess::wait_for (const std::function<bool (const std::string &)> &match,
                        std::chrono::milliseconds timeout, size_t from) const
{
  return wait_for_count (match, 1, timeout, from);
}

long
ChildProcess::wait_for_count (const std::function<bool (const std::string &)> &match,
                              size_t count, std::chrono::milliseconds timeout, size_t from) const
{
  auto deadline = std::chrono::steady_clock::now () + timeout;
  std::unique_lock<std::mutex> lock (mutex_);
  size_t next = from, seen = 0;
  /* Each line is looked at once, in order. */
  auto scan = [&] () -> long {
    for (; next < lines_.size (); next++)
      if (match (lines_[next]) && ++seen >= count)
        return (long) next;
    return -1;
  };
  if (count == 0)
    return -1; /* nothing to wait for: a caller's mistake */
  for (;;)
    {
      long found = scan ();
      if (found >= 0 || exited_)
        return found;
      if (changed_.wait_until (lock, deadline) == std::cv_status::timeout)
        return scan ();
    }
}

long
ChildProcess::wait_for (const std::string &text,
                        std::chrono::milliseconds timeout, size_t from) const
{
  return wait_for ([&] (const std::string &line) {
                     return line.find (text) != std::string::npos;
                   },
                   timeout, from);
}

long
ChildProcess::ask (const std::string &command, const std::string &answer,
                   std::chrono::milliseconds timeout)
{
  size_t from = line_count ();
  send (command);
  return wait_for ([&] (const std::string &line) { return line.rfind (answer, 0) == 0; },
                   timeout, from);
}

std::vector<std::string>
ChildProcess::lines () const
{
  std::lock_guard<std::mutex> lock (mutex_);
  return lines_;
}

std::chrono::steady_clock::time_point
ChildProcess::line_time (size_t index) const
{
  std::lock_guard<std::mutex> lock (mutex_);
  return times_.at (index);
}

size_t
ChildProcess::line_count () const
{
  std::lock_guard<std::mutex> lock (mutex_);
  return lines_.size ();
}

std::string
ChildProcess::output () const
{
  std::string all;
  for (auto &line : lines ())
    all += line + "\n";
  return all;
}

bool
ChildProcess::wait_exit (std::chrono::milliseconds timeout, int *status)
{
  std::unique_lock<std::mutex> lock (mutex_);
  if (!changed_.wait_for (lock, timeout, [this] { return exited_; }))
    return false;
  if (status)
    *status = status_;
  return true;
}

bool
ChildProcess::running () const
{
  std::lock_guard<std::mutex> lock (mutex_);
  return pid_ > 0 && !exited_;
}
