#include "bench-sites.h"

#include <glib.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>

#include "call-tree.h"
#include "write-kinds.h"

using namespace std::chrono_literals;

StandInPaths bench_paths;
std::string bench_valgrind;

static void
add_sample (Rounds &rounds, int round, double value)
{
  if (rounds.size () <= (size_t) round)
    rounds.resize ((size_t) round + 1);
  rounds[(size_t) round].push_back (value);
}

static void
add_sample (Site &site, const std::string &name, int round, double value)
{
  add_sample (site.cases[name], round, value);
}

/* What the worker answered, or the end of the run. */
template <typename T>
static T
worker_said (Site &site, Result<T> result)
{
  return or_die (std::move (result), *site.worker);
}

template <typename T>
static T
streamer_said (Site &site, Result<T> result)
{
  return or_die (std::move (result), *site.streamer);
}

static long long
streamer_times (Site &site, size_t expected, std::vector<long long> *times = nullptr)
{
  auto t = streamer_said (site, site.streamer->times ());
  if (t.size () != expected)
    die ("the streamer had " + std::to_string (t.size ()) + " Sets where " +
             std::to_string (expected) + " were made",
         &site.streamer->process ());
  if (times != nullptr)
    *times = t;
  return t.empty () ? 0 : t.back ();
}

/* A bus, a quiet streamer and a worker with @n channels; the worker under
 * @worker_wrapper's words (callgrind) if given. */
static void
start_site (Site &site, int n, const std::vector<std::string> &worker_wrapper = {})
{
  site.n = n;
  /* Under callgrind a worker takes minutes to start and answer. */
  site.rig = std::make_unique<StandInRig> (bench_paths, scaled_timeout (300s));
  std::string error;
  if (!site.rig->start_bus (&error))
    die (error);

  StreamerOptions streamer;
  streamer.channels = (unsigned) n;
  streamer.quiet = true;
  auto started = site.rig->start_streamer (streamer);
  if (!started || started.state != StreamerState::OWNS)
    die (started ? "the streamer did not get its name" : started.error, started.process.get ());
  site.streamer.emplace (*started.process, site.rig->timeout ());

  Launch launch;
  launch.prefix = worker_wrapper;
  auto worker = site.rig->start_worker ((unsigned) n, launch);
  if (!worker)
    die (worker.error, worker.process.get ());
  site.worker.emplace (*worker.process, site.rig->timeout ());

  /* The streamer is there when the plugin starts: wait for that first full
   * write, and let it go unmeasured. */
  streamer_said (site, site.streamer->expect ((unsigned long) n));
  worker_said (site, site.worker->sync ());
  streamer_times (site, (size_t) n);
}

static void
stop_site (Site &site)
{
  site.worker->quit ();
  site.streamer->quit ();
  site.worker.reset ();
  site.streamer.reset ();
  site.rig.reset ();
}

/* The streamer leaves and the plugin has been told (nothing measured). */
static void
release_streamer (Site &site)
{
  streamer_said (site, site.streamer->release ());
  worker_said (site, site.worker->sync ());
  streamer_times (site, 0);
}

/* The streamer owns its name again, and has received @sets Sets since the
 * last "times": the full write, and what the worker was armed to write.
 * Between: the lines the streamer printed from "own" to its "reached". */
static std::vector<std::string>
own_until (Site &site, size_t sets)
{
  Sent expect = site.streamer->send_expect (sets);
  Sent own = site.streamer->send (streamer_words::own);
  auto owned = streamer_said (site, site.streamer->answer_to (own));
  if (!starts_answer (owned.line, STREAMER_OWNS))
    die ("the streamer did not own its name again: " + owned.line, &site.streamer->process ());
  auto reached = streamer_said (site, site.streamer->answer_to (expect));
  return reached.before;
}

/* The streamer leaves, the plugin is told, the streamer comes back. With
 * @kind, the worker makes that kind's N writes in one of its watches:
 * called right before the plugin's handler, or with @after right after
 * it. */
struct Appearance
{
  /* The streamer owns its name -> its last Set; the main loop's longest
   * iteration (the full write) and the rest. */
  double span, held, after;
  /* The writes made before the plugin's handler, that handler, the writes
   * made after it. */
  double before_writes, plugin, after_writes;
};

static Appearance
appear (Site &site, char kind = 0, bool after = false)
{
  release_streamer (site);
  worker_said (site, site.worker->hold_reset ());
  if (kind != 0)
    worker_said (site, site.worker->arm (kind, after));
  size_t sets = (size_t) site.n * (kind != 0 ? 2 : 1);
  long long owned_at = -1;
  for (auto &line : own_until (site, sets))
    if (line.rfind (STREAMER_OWNED_AT, 0) == 0)
      owned_at = numbers_after (line, words_of (STREAMER_OWNED_AT).size ()).at (0);
  if (owned_at < 0)
    die ("no '" STREAMER_OWNED_AT "' line from the streamer", &site.streamer->process ());

  HeldLoop hold = worker_said (site, site.worker->hold ());
  Appeared handlers = worker_said (site, site.worker->appeared ());
  long long last = streamer_times (site, sets);
  return { (double) (last - owned_at), hold.max / 1e3, hold.rest / 1e3,
           handlers.before_writes / 1e3, handlers.plugin / 1e3, handlers.after_writes / 1e3 };
}

static void
measure_appearance (Site &site, int round)
{
  Appearance a = appear (site);
  add_sample (site, CASE_SPAN, round, a.span);
  add_sample (site, CASE_HELD, round, a.held);
  add_sample (site, CASE_AFTER, round, a.after);
  add_sample (site, CASE_P_FIRST, round, a.plugin);
}

/* The appearance with (i) x N beside the plugin's handler, in the same
 * situation: right before it (i first, the plugin second) or, with
 * @i_second, right after it. */
static void
measure_crossover (Site &site, int round, bool i_second)
{
  Appearance a = appear (site, KIND_DESIGNED, i_second);
  if (i_second)
    {
      add_sample (site, CASE_P_FIRST, round, a.plugin);
      add_sample (site, CASE_I_SECOND, round, a.after_writes);
    }
  else
    {
      add_sample (site, CASE_I_FIRST, round, a.before_writes);
      add_sample (site, CASE_P_SECOND, round, a.plugin);
    }
}

/* N writes of @kind without the plugin, on the main loop: the synchronous
 * kinds in one iteration, timed as that iteration and as the writes inside
 * it; the pipelined limit from its first Set to its last reply, over many
 * iterations. */
static void
measure_batch (Site &site, const WriteKind &kind, int round)
{
  if (kind.tables & WRITE_NEEDS_KEPT)
    worker_said (site, site.worker->keep ());
  worker_said (site, site.worker->hold_reset ());
  long long batch = worker_said (site, site.worker->batch (kind.letter));
  HeldLoop hold = worker_said (site, site.worker->hold ());
  streamer_times (site, (size_t) site.n);
  bool pipelined = kind.letter == KIND_LIMIT;
  add_sample (site, kind_case (kind.letter), round, pipelined ? batch / 1e3 : hold.max / 1e3);
  add_sample (site, kind_loop_case (kind.letter), round, batch / 1e3);
  if (kind.tables & WRITE_NEEDS_KEPT)
    worker_said (site, site.worker->unkeep ());
}

/* Forwarded changes and the single-write references, microseconds, per
 * kind of write and per round. */
static void
measure_single_writes (Site &site, int writes, int round, SingleWrites &out)
{
  /* The kept proxy's writes go to channel 1, whose proxy is made for them
   * (the full writes' kept proxies come and go with their case). */
  worker_said (site, site.worker->keep (1));
  auto timed = worker_said (site, site.worker->fwd (writes));
  worker_said (site, site.worker->unkeep ());
  std::vector<long long> arrivals;
  streamer_times (site, (size_t) writes * write_kinds_in (WRITE_IN_SINGLE).size (), &arrivals);
  if (timed.size () != arrivals.size ())
    die ("the worker reported " + std::to_string (timed.size ()) + " writes",
         &site.worker->process ());
  for (size_t k = 0; k < timed.size (); k++)
    {
      add_sample (out.call[timed[k].kind], round, timed[k].duration / 1e3);
      add_sample (out.arrival[timed[k].kind], round, (double) arrivals[k] - timed[k].start / 1e3);
    }
}

static Trips
count_trips (Site &site, char kind)
{
  Trips t = worker_said (site, site.worker->trips (kind));
  streamer_times (site, kind == KIND_LIMIT ? (size_t) site.n : 1);
  return t;
}


void
start_sites (BenchRun &run, const std::vector<int> &sizes, int design_channels)
{
  for (int n : sizes)
    {
      run.sites.push_back (std::make_unique<Site> ());
      start_site (*run.sites.back (), n);
      if (n == design_channels && run.design_site == nullptr)
        {
          run.design_site = run.sites.back ().get ();
          run.design_site->design = true;
        }
    }

  worker_said (*run.sites[0], run.sites[0]->worker->keep (1));
  /* The bus calls of each kind of write, counted once (they do not vary):
   * of one write for the single kinds, of the whole pipeline for the
   * limit. */
  for (const WriteKind &kind : write_kinds)
    if (kind.tables & WRITE_IN_SINGLE)
      run.trips[kind.letter] = count_trips (*run.sites[0], kind.letter);
    else if (run.design_site != nullptr)
      run.trips[kind.letter] = count_trips (*run.design_site, kind.letter);
  worker_said (*run.sites[0], run.sites[0]->worker->unkeep ());
}

void
run_rounds (BenchRun &run, const RoundPlan &plan)
{
  /* Every round measures every case at every N. Within a visit the cases
   * come in one order, then in the reverse order, with the plugin's full
   * writes and (i) next to each other (the plugin's appearance, the
   * crossover's, (i) x N on a quiet bus, the other kinds, then back), so
   * that a drift within the visit falls on both sides of their ratios
   * alike; small full writes are quick and noisy, so there are more of them
   * per round. The crossover's appearance has (i) x N beside the plugin's
   * handler: first in one repetition, second in the next. */
  struct Case
  {
    enum { APPEARANCE, CROSSOVER, QUIET } what;
    const WriteKind *kind; /* QUIET's */
  };
  auto reps_for = [] (int n) { return n >= 1000 ? 4 : n >= 100 ? 8 : n >= 10 ? 16 : 48; };
  auto full_writes_at = [&] (int n) {
    return plan.full_write_sizes.empty () ||
           std::find (plan.full_write_sizes.begin (), plan.full_write_sizes.end (), n) !=
               plan.full_write_sizes.end ();
  };
  const int rounds = plan.rounds;
  run.rounds = rounds;
  size_t s_count = run.sites.size ();
  for (int r = -1; r < rounds; r++) /* round -1 warms up, unrecorded */
    {
      SingleWrites scratch;
      int recorded = r < 0 ? 0 : r;
      for (size_t j = 0; j < s_count; j++)
        {
          size_t index = (j + (size_t) (r + 1)) % s_count;
          Site &site = *run.sites[index];
          std::vector<Case> cases;
          if (full_writes_at (site.n))
            cases = { { Case::APPEARANCE, nullptr }, { Case::CROSSOVER, nullptr } };
          for (const WriteKind &kind : write_kinds)
            if (!cases.empty () && !plan.without_quiet_kinds && in_full_writes (kind, site.design))
              cases.push_back ({ Case::QUIET, &kind });
          if (r % 2 != 0)
            std::reverse (cases.begin (), cases.end ());
          for (int rep = 0; !cases.empty () && rep < reps_for (site.n); rep++)
            {
              for (const Case &c : cases)
                if (c.what == Case::APPEARANCE)
                  measure_appearance (site, recorded);
                else if (c.what == Case::CROSSOVER)
                  measure_crossover (site, recorded, rep % 2 != 0);
                else
                  measure_batch (site, *c.kind, recorded);
              std::reverse (cases.begin (), cases.end ());
            }
          if (index == 0)
            measure_single_writes (site, plan.fwd_per_round, recorded, r < 0 ? scratch : run.single);
          if (r < 0)
            site.cases.clear ();
        }
      fprintf (stderr, "\rrotation-bench: round %d/%d", r + 1, rounds);
    }
  fprintf (stderr, "\n");
}

void
stop_sites (BenchRun &run)
{
  for (auto &site : run.sites)
    stop_site (*site);
}

/* ---- Instruction counts ---- */


/* The newest callgrind dump in @dir, and its total. */
static double
latest_dump_total (const std::string &dir, std::string *path = nullptr)
{
  GDir *d = g_dir_open (dir.c_str (), 0, nullptr);
  std::string newest;
  long newest_index = -1;
  for (const char *name; d != nullptr && (name = g_dir_read_name (d)) != nullptr;)
    {
      const char *dot = strrchr (name, '.');
      if (g_str_has_prefix (name, "cg.out.") && dot != nullptr)
        {
          long index = atol (dot + 1);
          if (index > newest_index)
            newest_index = index, newest = name;
        }
    }
  if (d != nullptr)
    g_dir_close (d);
  if (newest.empty ())
    die ("no callgrind dump in " + dir);
  if (path != nullptr)
    *path = dir + "/" + newest;

  g_autofree gchar *text = nullptr;
  if (!g_file_get_contents ((dir + "/" + newest).c_str (), &text, nullptr, nullptr))
    die ("cannot read " + newest);
  /* "totals:" sums the costs in the dump. The first dump's "summary:" also
   * carries what the frames on the stack at the zeroing had run before it. */
  std::istringstream lines (text);
  for (std::string line; std::getline (lines, line);)
    if (line.rfind ("totals:", 0) == 0)
      return atof (line.c_str () + line.find (':') + 1);
  die ("no total in " + newest);
}


InstructionCounts
count_instructions (const CountPlan &plan)
{
  const int reps = plan.reps, writes = plan.writes, channels = plan.channels;
  InstructionCounts counts;
  counts.channels = channels;
  counts.writes = writes;
  g_autoptr (GError) error = nullptr;
  g_autofree gchar *dir = g_dir_make_tmp ("rotation-bench-cg-XXXXXX", &error);
  if (dir == nullptr)
    die (std::string ("no directory for callgrind's output: ") + error->message);
  Site site;
  start_site (site, channels,
              { bench_valgrind, "--tool=callgrind", "--callgrind-out-file=" + std::string (dir) + "/cg.out" });
  if (auto zeroed = site.worker->czero (); !zeroed)
    die ("the worker was built without valgrind/callgrind.h: " + zeroed.error ());

  worker_said (site, site.worker->keep (1));
  std::string dump_p, dump_i;
  auto dumped = [&] (const std::string &name, std::string *path = nullptr) {
    worker_said (site, site.worker->cdump (name));
    return latest_dump_total (dir, path);
  };
  const std::vector<char> &kinds = plan.kinds;
  const size_t n_kinds = kinds.size ();
  /* The first counts of the plugin's path come out a few per cent higher
   * (first use of what the command thread sets up): repetition -1 is a
   * warm-up whose counts are dropped. */
  for (int r = -1; r < reps; r++)
    {
      for (size_t j = 0; j < n_kinds; j++)
        {
          char kind = kinds[((size_t) (r + 1) + j) % n_kinds];
          worker_said (site, site.worker->czero ());
          worker_said (site, site.worker->writes (kind, writes));
          std::string path;
          counts.per_write[kind].push_back (dumped (std::string (1, kind), &path) / writes);
          if (kind == KIND_PLUGIN)
            dump_p = path;
          if (kind == KIND_DESIGNED)
            dump_i = path;
          if (g_getenv ("ROTATION_BENCH_VERBOSE"))
            fprintf (stderr, "count %c %.0f\n", kind, counts.per_write[kind].back ());
          streamer_times (site, (size_t) writes);
        }

      if (plan.full_writes)
        {
          release_streamer (site);
          worker_said (site, site.worker->czero ());
          own_until (site, (size_t) channels);
          counts.full_per_channel.push_back (dumped ("full") / channels);
          streamer_times (site, (size_t) channels);

          for (char kind : { KIND_DESIGNED, KIND_LIMIT })
            {
              worker_said (site, site.worker->czero ());
              worker_said (site, site.worker->batch (kind));
              double per_channel = dumped (std::string ("batch-") + kind) / channels;
              (kind == KIND_DESIGNED ? counts.batch_per_channel : counts.limit_per_channel).push_back (per_channel);
              streamer_times (site, (size_t) channels);
            }
        }
      if (r < 0)
        counts = InstructionCounts{ {}, {}, {}, {}, channels, writes, {} };
    }
  stop_site (site);
  if (plan.attribute)
    counts.attribution = std::make_shared<Attribution> (attribute_dumps (dump_p, dump_i, writes));
  if (g_getenv ("ROTATION_BENCH_KEEP_DUMPS"))
    {
      fprintf (stderr, "rotation-bench: callgrind dumps kept in %s\n", dir);
      return counts;
    }

  GDir *d = g_dir_open (dir, 0, nullptr);
  for (const char *name; d != nullptr && (name = g_dir_read_name (d)) != nullptr;)
    unlink ((std::string (dir) + "/" + name).c_str ());
  if (d != nullptr)
    g_dir_close (d);
  rmdir (dir);
  return counts;
}

