#include "child-process.h"

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

ChildProcess::ChildProcess (std::vector<std::string> argv,
                            std::vector<std::string> env)
  : argv_ (std::move (argv)), env_ (std::move (env)), cancellable_ (g_cancellable_new ())
{
}

ChildProcess::~ChildProcess ()
{
  /* A stopped process dies of SIGKILL too. */
  if (process_ != nullptr)
    g_subprocess_force_exit (process_);
  close_stdin ();
  if (reader_.joinable ())
    {
      /* The output ends with the process, unless a process it started
       * holds it open (a daemon's service, a command's background job):
       * then the reader is told to stop reading. */
      if (!log_.wait_closed (std::chrono::seconds (5)))
        g_cancellable_cancel (cancellable_);
      reader_.join ();
    }
  g_clear_object (&process_);
  g_clear_object (&cancellable_);
}

/* Runs in the child between fork() and exec(), so only async-signal-safe
 * calls: the child is to die with the process that started it. */
static void
die_with_parent (gpointer parent)
{
  prctl (PR_SET_PDEATHSIG, SIGKILL);
  /* The parent may have ended before the line above, and then no signal
   * comes. */
  if (getppid () != (pid_t) GPOINTER_TO_INT (parent))
    _exit (127);
}

bool
ChildProcess::start (std::string *error)
{
  /* A child that has ended must not take this process with it when its
   * stdin is written: the write fails instead. */
  static std::once_flag ignore_sigpipe;
  std::call_once (ignore_sigpipe, [] { ::signal (SIGPIPE, SIG_IGN); });

  g_autoptr(GSubprocessLauncher) launcher = g_subprocess_launcher_new ((GSubprocessFlags) (
      G_SUBPROCESS_FLAGS_STDIN_PIPE | G_SUBPROCESS_FLAGS_STDOUT_PIPE |
      G_SUBPROCESS_FLAGS_STDERR_MERGE));
  /* On top of this process's environment, which the launcher starts from. */
  for (const auto &entry : env_)
    {
      size_t equals = entry.find ('=');
      std::string name = entry.substr (0, equals);
      std::string value = equals == std::string::npos ? "" : entry.substr (equals + 1);
      g_subprocess_launcher_setenv (launcher, name.c_str (), value.c_str (), TRUE);
    }
  g_subprocess_launcher_set_child_setup (launcher, die_with_parent,
                                         GINT_TO_POINTER (getpid ()), nullptr);

  std::vector<const gchar *> argv;
  for (const auto &a : argv_)
    argv.push_back (a.c_str ());
  argv.push_back (nullptr);
  /* An exec failure comes back here, as "Failed to execute child process
   * “PATH” (the errno's text)". */
  g_autoptr(GError) spawn_error = nullptr;
  process_ = g_subprocess_launcher_spawnv (launcher, argv.data (), &spawn_error);
  if (process_ == nullptr)
    {
      if (error)
        *error = spawn_error->message;
      return false;
    }
  stdin_ = g_subprocess_get_stdin_pipe (process_);
  reader_ = std::thread ([this] { read_lines (); });
  return true;
}

/* The reader thread: collects the lines until the output ends, then waits
 * for the process to end. */
void
ChildProcess::read_lines ()
{
  GInputStream *output = g_subprocess_get_stdout_pipe (process_);
  std::string pending;
  char buffer[65536];

  for (;;)
    {
      gssize n = g_input_stream_read (output, buffer, sizeof buffer, cancellable_, nullptr);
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
          log_.append (std::move (line));
        }
      pending.erase (0, start);
    }

  gboolean reaped = g_subprocess_wait (process_, cancellable_, nullptr);
  if (!pending.empty ())
    log_.append (std::move (pending));
  /* Not reaped only when the destructor stopped the wait: -1 then. */
  status_ = reaped ? g_subprocess_get_status (process_) : -1;
  log_.close ();
}

void
ChildProcess::send (const std::string &line)
{
  std::string data = line + "\n";
  if (stdin_ != nullptr)
    g_output_stream_write_all (stdin_, data.data (), data.size (), nullptr, nullptr, nullptr);
}

void
ChildProcess::close_stdin ()
{
  if (stdin_ != nullptr)
    g_output_stream_close (stdin_, nullptr, nullptr);
  stdin_ = nullptr;
}

void
ChildProcess::signal (int signum)
{
  /* GSubprocess sends nothing once it has reaped the process, so a signal
   * never reaches another process that got the same pid. */
  if (process_ != nullptr)
    g_subprocess_send_signal (process_, signum);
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
  return log_.wait_for_count (match, count, timeout, from);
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

std::vector<std::string>
ChildProcess::lines () const
{
  return log_.lines ();
}

std::vector<std::string>
ChildProcess::lines_matching (const LineLog<std::string>::Match &match, size_t from) const
{
  return log_.matching (match, from);
}

std::chrono::steady_clock::time_point
ChildProcess::line_time (size_t index) const
{
  return log_.time_of (index);
}

size_t
ChildProcess::line_count () const
{
  return log_.size ();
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
  if (!log_.wait_closed (timeout))
    return false;
  if (status)
    *status = status_;
  return true;
}

bool
ChildProcess::running () const
{
  return process_ != nullptr && !log_.closed ();
}
