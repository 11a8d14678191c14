/* A seeded random fault schedule against the real parts: a private bus, the
 * stand-in host with the plugin, stand-in streamers that the schedule kills,
 * stops, wedges, replaces, restarts and makes reject, under bursts of
 * changes from the host's main loop and threads; and the host told to quit,
 * or its bus restarted, with changes on their way, and a new host in its
 * place. After every round, at a quiet point, it checks what the parts
 * printed. On a violation it prints the seed, the round and the evidence,
 * keeps the logs and exits 1. */
#include <glib.h>
#include <glib/gstdio.h>
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <set>
#include <thread>

#include "chaos-checks.h"
#include "chaos-rig.h"
#include "chaos-schedule.h"
#include "plugin-texts.h"
#include "stand-in-lines.h"

namespace
{

struct Options
{
  guint64 seed = 0;
  double minutes = 2;
  unsigned rounds = 0; /* 0: as many as the minutes allow */
  bool schedule_only = false;
  std::string out;
  /* Resident memory the host may gain over a host's life after its
   * first rounds. */
  long rss_bound_kb = 2048;
  StandInPaths paths;
};

/* Thrown once the findings are in Run::violations_: the run stops there. */
struct Violation
{
};

using Clock = std::chrono::steady_clock;

/* The run: the rig, the checks, and where the host's and streamers' lines
 * of the current round begin. */
class Run
{
public:
  // Keeps a reference to the options, not a copy: the caller's object must outlive the Run. No
  // process is started here; run() starts the bus.
  Run (const Options &options) : options_ (options), rig_ (options.paths) {}

  /* Runs rounds until the time or the round count is spent; false on a
   * violation, which it has printed and whose logs it has kept. */
  bool run ();

private:
  void run_round (const Round &round);
  void start_host (const Round &round);
  void bring_up_host (const Round &round);
  void run_step (const Round &round, const Step &step);
  void end_host (const Round &round, const Step &step);
  void quiet_point (const Round &round);
  void absent_probe (const Round &round);
  void settle_name ();
  StreamerInstance *start_streamer (bool queues, bool replace, unsigned channels);
  void touch_and_compare (const Round &round, bool before_touch);
  void fail (const std::string &what);
  void check_alive ();
  void keep_logs (const std::string &why);
  std::string round_prefix () const { return "round " + std::to_string (round_) + ": "; }

  const Options &options_;
  ChaosRig rig_;
  Tally tally_;
  /* The hosts of the schedule host's life so far, the one that runs last,
   * and the processes of those that ended. */
  std::vector<HostOnBus> hosts_;
  std::vector<std::pair<unsigned, std::shared_ptr<ChildProcess>>> ended_hosts_;
  unsigned next_host_id_ = 1;
  HostLogCheck &host_check () { return *hosts_.back ().check; }
  std::unique_ptr<StreamerSetCheck> streamer_check_;
  std::vector<std::string> violations_;
  std::set<StepKind> faults_;
  unsigned round_ = 0, quiet_points_ = 0;
  size_t round_start_ = 0;
  unsigned expected_ok_set_ = 0, expected_ok_tset_ = 0, expected_ok_spin_ = 0;
  /* The watch's first callback in the host that runs, unless the quiet
   * point has counted it. */
  unsigned initial_appearance_ = 0, initial_disappearance_ = 0;
  int next_touch_value_ = 500000000;
  long rss_base_kb_ = -1, rss_last_kb_ = -1, rss_max_growth_kb_ = 0;
  unsigned host_rounds_ = 0;
};

// Does not return. Callers rely on this and go on to use pointers and optionals that a failure
// would have left empty.
void
Run::fail (const std::string &what)
{
  violations_.push_back (what);
  throw Violation ();
}

void
Run::check_alive ()
{
  if (!rig_.host ().running ())
    fail ("the host has ended");
}

static void
write_lines (const std::string &path, const std::vector<std::string> &lines)
{
  std::ofstream file (path);
  for (const auto &line : lines)
    file << line << "\n";
}

void
Run::keep_logs (const std::string &why)
{
  if (rig_.has_host ())
    write_lines (options_.out + "/host.log", rig_.host ().lines ());
  for (auto &ended : ended_hosts_)
    write_lines (options_.out + "/host-" + std::to_string (ended.first) + ".log",
                 ended.second->lines ());
  for (auto &instance : rig_.streamers ())
    write_lines (options_.out + "/streamer-" + std::to_string (instance->id) + ".log",
                 instance->process->lines ());
  write_lines (options_.out + "/violation.txt", violations_);
  fprintf (stderr, "chaos: %s; logs kept in %s\n", why.c_str (), options_.out.c_str ());
}

// The result is not null, since a failed start ends the run as a violation. A step that must
// tolerate a refused start calls the rig's method directly instead.
StreamerInstance *
Run::start_streamer (bool queues, bool replace, unsigned channels)
{
  std::string error;
  StreamerInstance *instance = rig_.start_streamer (queues, replace, channels, &error);
  if (instance == nullptr)
    fail (round_prefix () + error);
  return instance;
}

void
Run::start_host (const Round &round)
{
  std::string error;
  if (rig_.has_host ())
    {
      if (!rig_.quit_host (&error))
        fail (round_prefix () + "the host of the last rounds: " + error);
    }
  rig_.kill_all_streamers ();
  start_streamer (round.owner_queues, false, round.channels);
  hosts_.clear ();
  ended_hosts_.clear ();
  streamer_check_ = std::make_unique<StreamerSetCheck> ();
  bring_up_host (round);
}

/* A host of the round's channels on the bus as it stands: its watch's first
 * callback is an appearance if the name has an owner, a disappearance if
 * not. Its lines, the faults that explain them and its memory are counted
 * from here. */
void
Run::bring_up_host (const Round &round)
{
  settle_name ();
  bool owned = rig_.bus_owner ().has_value ();
  /* What the watch will report of the owner it finds is its first
   * callback. */
  rig_.take_owner_changes ();
  std::string error;
  if (!rig_.start_host (round.channels, &error))
    fail (round_prefix () + "the host did not start: " + error);
  if (rig_.host ().wait_for (owned ? kUp : kGone, rig_.answer_wait ()) < 0)
    fail (round_prefix () + (owned ? "the plugin did not report the streamer that owned the name"
                                   : "the plugin did not report the name without an owner"));
  auto name = rig_.host_client ().bus_name ();
  if (!name)
    fail (round_prefix () + name.error ());
  HostOnBus host{ next_host_id_++, rig_.bus (), *name,
                  std::make_unique<HostLogCheck> (round.channels) };
  for (const auto &line : rig_.host ().lines ())
    if (auto values = parse_host_values (line))
      {
        host.check->start_values (values->rotations);
        break;
      }
  hosts_.push_back (std::move (host));
  round_start_ = 0;
  initial_appearance_ = owned ? 1 : 0;
  initial_disappearance_ = owned ? 0 : 1;
  faults_.clear ();
  expected_ok_set_ = expected_ok_tset_ = expected_ok_spin_ = 0;
  rss_base_kb_ = -1;
  rss_max_growth_kb_ = 0;
  host_rounds_ = 0;
}

static void
wait_ms (unsigned ms)
{
  std::this_thread::sleep_for (std::chrono::milliseconds (ms));
}

/* An instance that has ended may still own the name until the bus has
 * seen its connection close: waits until the owner, if any, is one that
 * runs. */
void
Run::settle_name ()
{
  auto deadline = Clock::now () + rig_.answer_wait ();
  while (rig_.bus_owner () && !rig_.owner ())
    {
      if (Clock::now () > deadline)
        fail (round_prefix () + "the name stayed with an instance that has ended");
      wait_ms (5);
    }
}

/* With no owner on the bus and the host told so, every change must be
 * dropped: "not up", nothing forwarded. */
void
Run::absent_probe (const Round &round)
{
  if (round.channels == 0 || rig_.bus_owner ())
    return;
  HostClient host = rig_.host_client ();
  if (auto quiet = host.quiet (); !quiet)
    fail (round_prefix () + quiet.error ());
  size_t from = rig_.host ().line_count ();
  const unsigned probes = 3;
  for (unsigned i = 0; i < probes; i++)
    if (auto set = host.set (i % round.channels, next_touch_value_++); !set)
      fail (round_prefix () + set.error ());
  size_t to = rig_.host ().line_count ();
  /* Someone took the name meanwhile: the probe proves nothing. */
  if (rig_.bus_owner ())
    return;
  tally_.probes++;
  auto lines = rig_.host ().lines ();
  unsigned not_up = 0, forwarded = 0;
  for (size_t at = from; at < to; at++)
    {
      if (auto log = parse_log_line (lines[at]))
        {
          std::string text = "[" + log->level + "] " + log->message;
          if (log->domain.empty () && text == kNotUp)
            not_up++;
          if (log->domain.empty () && text == kReceived)
            forwarded++;
        }
    }
  /* GObject sends one notification for changes of one channel that meet
   * while another thread's set holds its notifications back: with spins
   * running, several probes may give one "not up". */
  if (forwarded > 0 || not_up == 0)
    fail (round_prefix () + "with the streamer gone and the host told, " + std::to_string (probes) +
          " changes gave " + std::to_string (not_up) + " 'not up' lines and " +
          std::to_string (forwarded) + " forwards (host lines " + std::to_string (from + 1) +
          " to " + std::to_string (to) + ")");
}

void
Run::run_step (const Round &round, const Step &step)
{
  HostClient host = rig_.host_client ();
  if (step_is_fault (step.kind))
    tally_.faults[step_name (step.kind)]++;
  faults_.insert (step.kind);

  StreamerInstance *owner = nullptr;
  if (step_is_fault (step.kind))
    {
      settle_name ();
      owner = rig_.owner ();
    }

  switch (step.kind)
    {
    case StepKind::SET_BURST:
    case StepKind::TSET_BURST:
      for (const auto &change : step.changes)
        if (step.kind == StepKind::SET_BURST)
          host.send_set (change.first, change.second);
        else
          host.send_tset (change.first, change.second);
      (step.kind == StepKind::SET_BURST ? expected_ok_set_ : expected_ok_tset_) += step.count;
      break;
    case StepKind::SPIN:
      host.send_spin (step.threads, step.count);
      expected_ok_spin_++;
      break;
    case StepKind::PAUSE:
      wait_ms (step.ms);
      break;
    case StepKind::KILL:
    case StepKind::TERM:
      if (owner)
        {
          rig_.signal (*owner, step.kind == StepKind::KILL ? SIGKILL : SIGTERM);
          owner->process->wait_exit (rig_.answer_wait ());
          absent_probe (round);
        }
      break;
    case StepKind::STOP:
      if (owner)
        {
          rig_.signal (*owner, SIGSTOP);
          wait_ms (step.ms);
          rig_.signal (*owner, SIGCONT);
        }
      break;
    case StepKind::WEDGE:
    case StepKind::REJECT:
      if (owner)
        {
          bool wedge = step.kind == StepKind::WEDGE;
          StreamerClient streamer = rig_.client_of (*owner);
          streamer.send (wedge ? streamer_words::hold : streamer_words::reject);
          wait_ms (step.ms);
          streamer.send (wedge ? streamer_words::answer : streamer_words::accept);
        }
      break;
    case StepKind::REPLACE:
      start_streamer (step.queue, true, round.channels);
      break;
    case StepKind::QUEUE:
      start_streamer (true, false, round.channels);
      if (owner)
        {
          rig_.signal (*owner, SIGKILL);
          owner->process->wait_exit (rig_.answer_wait ());
        }
      break;
    case StepKind::RESTART:
      if (owner)
        {
          rig_.signal (*owner, SIGKILL);
          owner->process->wait_exit (rig_.answer_wait ());
        }
      if (step.ms > 0)
        {
          absent_probe (round);
          wait_ms (step.ms);
        }
      {
        /* Started at once, it may find the killed one's name not yet
         * given back, or given to an instance queued for it: a queueing one
         * then queues, another is refused. Refused, it starts again once the
         * bus has let the name go, unless the queue's head has it. */
        std::string error;
        if (rig_.start_streamer (step.queue, false, round.channels, &error) == nullptr)
          {
            settle_name ();
            if (!rig_.bus_owner ())
              start_streamer (step.queue, false, round.channels);
          }
      }
      break;
    case StepKind::RELEASE:
      if (owner)
        {
          StreamerClient streamer = rig_.client_of (*owner);
          if (auto released = streamer.release (); !released)
            fail (round_prefix () + "streamer " + std::to_string (owner->id) + ": " +
                  released.error ());
          absent_probe (round);
          wait_ms (step.ms);
          streamer.send (streamer_words::own);
        }
      break;
    case StepKind::HOST_RESTART:
    case StepKind::BUS_RESTART:
      end_host (round, step);
      break;
    }
}

/* "exit status N" or "signal N (NAME)", from a wait status. */
static std::string
ended_by (int status)
{
  if (WIFSIGNALED (status))
    return "signal " + std::to_string (WTERMSIG (status)) + " (" + g_strsignal (WTERMSIG (status)) +
           ")";
  return "exit status " + std::to_string (WEXITSTATUS (status));
}

/* Changes on their way from the main loop and from threads, with spinners
 * running on, then after step.ms the host's end: told to quit, it must end
 * with status 0; when its bus restarts, by the SIGTERM of the shared
 * connection's exit-on-close (status 143 in the shell's terms), and the
 * streamers with their connections. Its lines are checked to its end, the
 * bus's going explaining what came after it went; then a new host takes its
 * place (with a new streamer, on the new bus). */
void
Run::end_host (const Round &round, const Step &step)
{
  bool bus_goes = step.kind == StepKind::BUS_RESTART;
  std::shared_ptr<ChildProcess> ended = rig_.host_process ();
  HostClient host = rig_.host_client ();
  for (size_t i = 0; i < step.changes.size (); i++)
    if (i % 2 == 0)
      host.send_set (step.changes[i].first, step.changes[i].second);
    else
      host.send_tset (step.changes[i].first, step.changes[i].second);
  if (step.threads > 0)
    host.send_spin (step.threads, (int) step.spin);
  wait_ms (step.ms);

  size_t bus_gone_at = SIZE_MAX;
  int status = 0;
  if (!bus_goes)
    {
      auto quit = host.quit ();
      if (!quit)
        fail (round_prefix () + "the host told to quit with changes on their way: " + quit.error ());
      status = *quit;
      if (!WIFEXITED (status) || WEXITSTATUS (status) != 0)
        fail (round_prefix () + "the host told to quit with changes on their way ended by " +
              ended_by (status));
      tally_.quit_mid_burst++;
    }
  else
    {
      /* The lines read by now were printed before the bus went. */
      bus_gone_at = ended->line_count ();
      auto going = Clock::now ();
      std::string error;
      if (!rig_.restart_bus (&error))
        fail (round_prefix () + "the bus did not start again: " + error);
      if (!ended->wait_exit (rig_.answer_wait (), &status))
        fail (round_prefix () + "the host lived on " + seconds_of (rig_.answer_wait ()) +
              " after its bus went away");
      if (!WIFSIGNALED (status) || WTERMSIG (status) != SIGTERM)
        fail (round_prefix () + "the host ended by " + ended_by (status) +
              " after its bus went away, not by SIGTERM");
      tally_.ended_with_bus++;
      tally_.longest_end_after_bus_ms =
          std::max (tally_.longest_end_after_bus_ms,
                    (long) std::chrono::duration_cast<std::chrono::milliseconds> (Clock::now () - going)
                        .count ());
      for (auto &instance : rig_.streamers ())
        {
          instance->doomed = true;
          if (!instance->process->wait_exit (rig_.answer_wait ()))
            fail (round_prefix () + "streamer " + std::to_string (instance->id) +
                  " lived on after its bus went away");
        }
    }

  /* Every line is in once the host has been reaped. */
  auto lines = ended->lines ();
  std::set<StepKind> before_gone = faults_;
  before_gone.erase (StepKind::BUS_RESTART);
  size_t gone = std::min (bus_gone_at, lines.size ());
  host_check ().feed (lines, round_start_, gone, before_gone, tally_, violations_);
  host_check ().feed (lines, gone, lines.size (), faults_, tally_, violations_);
  if (!violations_.empty ())
    throw Violation ();
  ended_hosts_.emplace_back (hosts_.back ().id, ended);
  if (bus_goes)
    start_streamer (round.owner_queues, false, round.channels);
  bring_up_host (round);
}

static std::string
joined (const std::vector<std::string> &words)
{
  std::string text;
  for (const auto &word : words)
    text += (text.empty () ? "" : " ") + word;
  return text;
}

/* Host and streamer values, channel by channel; with @before_touch, as
 * the round left them (only when no write of the round failed), else after
 * one more change of every channel from the main loop. */
void
Run::touch_and_compare (const Round &round, bool before_touch)
{
  HostClient host = rig_.host_client ();
  if (!before_touch)
    {
      size_t from = host.process ().line_count ();
      for (unsigned i = 0; i < round.channels; i++)
        host.send_set (i, next_touch_value_++);
      if (auto answered = host.answered (host_words::set, round.channels, from); !answered)
        fail (round_prefix () + "the host did not answer the quiet point's changes: " +
              answered.error ());
    }
  StreamerInstance *owner = rig_.owner ();
  if (owner == nullptr)
    fail (round_prefix () + "no streamer of ours owns the name at the quiet point");
  auto host_values = host.print ();
  auto streamer_values = rig_.client_of (*owner).print ();
  if (!host_values || !streamer_values)
    fail (round_prefix () + host_values.error () + streamer_values.error ());
  if (host_values->rotations != streamer_values->rotations)
    fail (round_prefix () + "the channels did not converge" +
          (before_touch ? " (as the round left them)" : " (after a change of each)") +
          ": host '" + joined (host_values->rotations) + "', streamer " +
          std::to_string (owner->id) + " '" + joined (streamer_values->rotations) + "'");
}

void
Run::quiet_point (const Round &round)
{
  ChildProcess &host = rig_.host ();
  HostClient host_client = rig_.host_client ();

  /* The faults end. */
  for (auto &instance : rig_.streamers ())
    {
      if (instance->stopped)
        rig_.signal (*instance, SIGCONT);
      if (instance->process->running ())
        {
          StreamerClient streamer = rig_.client_of (*instance);
          streamer.send (streamer_words::answer);
          streamer.send (streamer_words::accept);
        }
    }
  /* Every change made has been answered. */
  struct Expected { const StandInWords &command; unsigned count; };
  for (Expected e : { Expected{ host_words::set, expected_ok_set_ },
                      Expected{ host_words::tset, expected_ok_tset_ },
                      Expected{ host_words::spin, expected_ok_spin_ } })
    if (auto answered = host_client.answered (e.command, e.count, round_start_); !answered)
      fail (round_prefix () + "the host answered " + answered.error ());
  check_alive ();
  for (auto &instance : rig_.streamers ())
    if (instance->doomed && !instance->process->wait_exit (rig_.answer_wait ()))
      fail (round_prefix () + "streamer " + std::to_string (instance->id) + " did not end");

  /* One owner, no other instance. */
  auto owner = rig_.bus_owner ();
  for (auto &instance : rig_.streamers ())
    if (instance->process->running () && (!owner || instance->unique_name != *owner))
      {
        rig_.signal (*instance, SIGKILL);
        instance->process->wait_exit (rig_.answer_wait ());
      }
  settle_name ();
  if (!rig_.owner ())
    start_streamer (round.owner_queues, false, round.channels);
  if (auto quiet = host_client.quiet (); !quiet)
    fail (round_prefix () + quiet.error ());
  auto changes = rig_.take_owner_changes ();
  size_t quiet_end = host.line_count ();

  /* The checks of the round. */
  quiet_points_++;
  auto lines = host.lines ();
  HostWindow window = host_check ().feed (lines, round_start_, quiet_end, faults_, tally_,
                                          violations_);
  unsigned appeared = initial_appearance_, disappeared = initial_disappearance_;
  for (const auto &change : changes)
    {
      appeared += !change.new_owner.empty ();
      disappeared += !change.old_owner.empty ();
    }
  initial_appearance_ = initial_disappearance_ = 0;
  if (window.appeared != appeared || window.disappeared != disappeared)
    violations_.push_back (round_prefix () + "the plugin saw " + std::to_string (window.appeared) +
                           " appearances and " + std::to_string (window.disappeared) +
                           " disappearances, the bus's NameOwnerChanged " +
                           std::to_string (appeared) + " and " + std::to_string (disappeared));
  for (auto &instance : rig_.streamers ())
    streamer_check_->feed (instance->id, instance->bus, instance->process->lines (), hosts_,
                           tally_, violations_);
  if (!violations_.empty ())
    throw Violation ();
  if (window.warnings == 0)
    touch_and_compare (round, true);
  touch_and_compare (round, false);

  /* The quiet point's own changes: no fault explains a warning there. */
  size_t touch_end = host.line_count ();
  host_check ().feed (host.lines (), quiet_end, touch_end, {}, tally_, violations_);
  for (auto &instance : rig_.streamers ())
    streamer_check_->feed (instance->id, instance->bus, instance->process->lines (), hosts_,
                           tally_, violations_);
  if (!violations_.empty ())
    throw Violation ();

  /* Memory: flat once the host has settled (after its first rounds). */
  auto rss = host_client.rss ();
  if (!rss)
    fail (round_prefix () + rss.error ());
  long kb = *rss;
  rss_last_kb_ = kb;
  if (++host_rounds_ == 3)
    rss_base_kb_ = kb;
  else if (rss_base_kb_ >= 0)
    {
      rss_max_growth_kb_ = std::max (rss_max_growth_kb_, kb - rss_base_kb_);
      if (kb - rss_base_kb_ > options_.rss_bound_kb)
        fail (round_prefix () + "the host's resident memory grew from " +
              std::to_string (rss_base_kb_) + " kB to " + std::to_string (kb) + " kB");
    }
  rig_.drop_ended_streamers ();
  round_start_ = host.line_count ();
}

void
Run::run_round (const Round &round)
{
  // Set first, since the messages of any failure from here on name the round. The faults and
  // expected counts are cleared before the first step adds to them.
  round_ = round.number;
  faults_.clear ();
  expected_ok_set_ = expected_ok_tset_ = expected_ok_spin_ = 0;
  if (round.new_host)
    start_host (round);
  for (const Step &step : round.steps)
    {
      check_alive ();
      run_step (round, step);
    }
  quiet_point (round);
}

bool
Run::run ()
{
  std::string error;
  g_mkdir_with_parents (options_.out.c_str (), 0755);
  /* Logs an earlier run kept here would pass for this one's. */
  g_autoptr(GDir) dir = g_dir_open (options_.out.c_str (), 0, NULL);
  for (const gchar *name; dir != nullptr && (name = g_dir_read_name (dir)) != nullptr;)
    if (g_str_has_suffix (name, ".log") || g_str_equal (name, "violation.txt"))
      g_remove ((options_.out + "/" + name).c_str ());
  std::ofstream schedule_file (options_.out + "/schedule.txt");
  Schedule schedule (options_.seed);
  auto start = Clock::now ();
  auto budget = std::chrono::duration<double, std::ratio<60>> (options_.minutes);
  printf ("chaos: seed %" G_GUINT64_FORMAT ", %g minutes%s, schedule in %s/schedule.txt\n",
          options_.seed, options_.minutes,
          options_.rounds ? (", at most " + std::to_string (options_.rounds) + " rounds").c_str () : "",
          options_.out.c_str ());
  fflush (stdout);

  if (!options_.schedule_only && !rig_.start_bus (&error))
    {
      fprintf (stderr, "chaos: %s\n", error.c_str ());
      return false;
    }
  unsigned done = 0;
  try
    {
      while ((options_.rounds == 0 || done < options_.rounds) &&
             (options_.schedule_only || Clock::now () - start < budget))
        {
          Round round = schedule.next ();
          std::string line = describe (round);
          schedule_file << line << "\n";
          schedule_file.flush ();
          printf ("chaos: %s\n", line.c_str ());
          fflush (stdout);
          if (!options_.schedule_only)
            run_round (round);
          done++;
          if (options_.schedule_only && options_.rounds == 0)
            break;
        }
      if (!options_.schedule_only && rig_.has_host () && !rig_.quit_host (&error))
        fail ("at the end: " + error);
    }
  catch (const Violation &)
    {
      fprintf (stderr, "chaos: VIOLATION with seed %" G_GUINT64_FORMAT " in round %u after %.0f s:\n",
               options_.seed, round_,
               std::chrono::duration<double> (Clock::now () - start).count ());
      for (const auto &line : violations_)
        fprintf (stderr, "  %s\n", line.c_str ());
      fprintf (stderr, "chaos: replay with --seed %" G_GUINT64_FORMAT " --rounds %u\n",
               options_.seed, round_);
      keep_logs ("violation");
      return false;
    }

  double seconds = std::chrono::duration<double> (Clock::now () - start).count ();
  if (options_.schedule_only)
    return true;
  printf ("chaos: seed %" G_GUINT64_FORMAT ": %u rounds, %u quiet points in %.0f s, no violation\n",
          options_.seed, done, quiet_points_, seconds);
  printf ("chaos: %lu changes, %lu Sets checked, %lu full writes, %lu forwards, %lu 'not up', "
          "%lu absent probes, %lu writes to a queued old owner\n",
          tally_.changes, tally_.sets, tally_.full_writes, tally_.forwards, tally_.not_up,
          tally_.probes, tally_.takeover_writes);
  if (tally_.takeover_writes > 0)
    printf ("chaos: the first write to a queued old owner: %s\n", tally_.takeover_example.c_str ());
  printf ("chaos: faults:");
  for (const auto &fault : tally_.faults)
    printf (" %s %lu", fault.first.c_str (), fault.second);
  printf ("\nchaos: hosts ended in a round: %lu told to quit with changes on their way (status 0), "
          "%lu by SIGTERM as their bus went away (143)\n",
          tally_.quit_mid_burst, tally_.ended_with_bus);
  if (tally_.ended_with_bus > 0)
    printf ("chaos: each of those within %ld ms of its bus told to stop; %lu GLib-GIO criticals "
            "'%s' after their bus went\n",
            tally_.longest_end_after_bus_ms, tally_.bus_gone_criticals, BUS_GONE_CRITICAL);
  printf ("chaos: %lu warnings, each explained by its round's faults:\n", tally_.warnings);
  for (const auto &kind : tally_.warnings_by_kind)
    printf ("chaos:   %lu %s, as: %s\n", kind.second.first, kind.first.c_str (),
            kind.second.second.c_str ());
  printf ("chaos: last host's memory %ld kB, at most %ld kB above its third quiet point\n",
          rss_last_kb_, rss_max_growth_kb_);
  return true;
}

}

int
main (int argc, char **argv)
{
  Options options;
  g_autofree gchar *seed = NULL;
  g_autofree gchar *out = NULL;
  gint rounds = 0;
  gboolean schedule_only = FALSE;
  GOptionEntry entries[] = {
    { "seed", 's', 0, G_OPTION_ARG_STRING, &seed, "The schedule's seed (a new one if not given)", "S" },
    { "minutes", 'm', 0, G_OPTION_ARG_DOUBLE, &options.minutes, "How long to start rounds for (2)", "M" },
    { "rounds", 0, 0, G_OPTION_ARG_INT, &rounds, "At most R rounds", "R" },
    { "schedule-only", 0, 0, G_OPTION_ARG_NONE, &schedule_only,
      "Write the first R rounds (--rounds) of the schedule and run nothing", NULL },
    { "out", 'o', 0, G_OPTION_ARG_FILENAME, &out, "Where the schedule and kept logs go", "DIR" },
    { NULL, 0, 0, G_OPTION_ARG_NONE, NULL, NULL, NULL },
  };
  g_autoptr(GOptionContext) context = g_option_context_new ("- a seeded fault schedule");
  g_option_context_add_main_entries (context, entries, NULL);
  g_option_context_add_group (context, stand_in_path_options (&options.paths));
  g_autoptr(GError) error = NULL;
  if (!g_option_context_parse (context, &argc, &argv, &error))
    {
      fprintf (stderr, "chaos: %s\n", error->message);
      return 2;
    }
  if (seed != NULL && !g_ascii_string_to_unsigned (seed, 10, 0, G_MAXUINT64, &options.seed, &error))
    {
      fprintf (stderr, "chaos: --seed: %s\n", error->message);
      return 2;
    }
  if (seed == NULL)
    options.seed = (guint64) g_get_real_time () % 1000000;
  options.rounds = (unsigned) MAX (rounds, 0);
  options.schedule_only = schedule_only;
  options.out = out ? out : "chaos-seed-" + std::to_string (options.seed);
  std::string missing =
      missing_paths (options.paths, NEEDS_BUS_CONFIG | NEEDS_HOST | NEEDS_STREAMER | NEEDS_PLUGIN);
  if (!schedule_only && !missing.empty ())
    {
      fprintf (stderr, "chaos: %s\n", missing.c_str ());
      return 2;
    }
  Run run (options);
  return run.run () ? 0 : 1;
}
