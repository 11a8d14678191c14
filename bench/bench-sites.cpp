#include "bench-sites.h"

#include <glib.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>

#include "call-tree.h"
#include "stand-in-lines.h"
#include "stand-in-requests.h"
#include "write-kinds.h"

using namespace std::chrono_literals;

static const auto reply_timeout = 300s;

BenchPaths bench_paths;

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

static long long
streamer_times (Site &site, size_t expected, std::vector<long long> *times = nullptr)
{
  std::string line = request_or_die (*site.streamer, "times", "streamer: times", reply_timeout);
  auto t = numbers_after (line, 2);
  if (t.size () != expected)
    die ("the streamer had " + std::to_string (t.size ()) + " Sets where " +
             std::to_string (expected) + " were made",
         site.streamer.get ());
  if (times != nullptr)
    *times = t;
  return t.empty () ? 0 : t.back ();
}

static void
start_site (Site &site, int n, const std::vector<std::string> &worker_wrapper = {})
{
  site.n = n;
  site.bus = std::make_unique<PrivateBus> (DBUS_DAEMON_PATH, bench_paths.bus_config);
  std::string error;
  if (!site.bus->start (20s, &error))
    die (error);
  std::vector<std::string> env = site.bus->client_env ();

  site.streamer = std::make_unique<ChildProcess> (
      std::vector<std::string>{ bench_paths.streamer, "--channels=" + std::to_string (n), "--quiet" },
      env);
  start_stand_in_or_die (*site.streamer, STREAMER_READY_LINE, 20s);

  std::vector<std::string> argv = worker_wrapper;
  argv.insert (argv.end (), { bench_paths.worker, "--plugin=" + bench_paths.plugin,
                              "--channels=" + std::to_string (n) });
  site.worker = std::make_unique<ChildProcess> (argv, env);
  start_stand_in_or_die (*site.worker, HOST_READY_LINE, reply_timeout);

  /* The streamer is there when the plugin starts: wait for that first full
   * write, and let it go unmeasured. */
  request_or_die (*site.streamer, "expect " + std::to_string (n), "streamer: reached",
                  reply_timeout);
  request_or_die (*site.worker, "sync", "ok sync", reply_timeout);
  streamer_times (site, (size_t) n);
}

static void
stop_site (Site &site)
{
  site.worker->send ("quit");
  site.worker->close_stdin ();
  site.worker->wait_exit (10s);
  site.streamer->send ("quit");
  site.streamer->close_stdin ();
  site.streamer->wait_exit (10s);
  site.bus.reset ();
}

/* The streamer leaves and the plugin has been told (nothing measured). */
static void
release_streamer (Site &site)
{
  request_or_die (*site.streamer, "release", "streamer: released", reply_timeout);
  request_or_die (*site.worker, "sync", "ok sync", reply_timeout);
  streamer_times (site, 0);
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
  request_or_die (*site.worker, "hold-reset", "ok hold-reset", reply_timeout);
  if (kind != 0)
    request_or_die (*site.worker, std::string ("arm ") + kind + (after ? " after" : ""), "ok arm",
                    reply_timeout);
  size_t sets = (size_t) site.n * (kind != 0 ? 2 : 1);
  site.streamer->send ("expect " + std::to_string (sets));
  std::vector<std::string> between;
  request_or_die (*site.streamer, "own", "streamer: reached", reply_timeout, &between);
  long long owned_at = -1;
  for (auto &line : between)
    if (line.rfind ("streamer: owned at ", 0) == 0)
      owned_at = numbers_after (line, 3).at (0);
  if (owned_at < 0)
    die ("no 'owned at' line from the streamer", site.streamer.get ());

  auto hold = numbers_after (request_or_die (*site.worker, "hold", "ok hold", reply_timeout),
                             2);
  auto handlers = numbers_after (
      request_or_die (*site.worker, "appeared", "ok appeared", reply_timeout), 2);
  long long last = streamer_times (site, sets);
  return { (double) (last - owned_at), hold.at (0) / 1e3, hold.at (1) / 1e3,
           handlers.at (0) / 1e3, handlers.at (1) / 1e3, handlers.at (2) / 1e3 };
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
  std::string letter (1, kind.letter);
  if (kind.tables & WRITE_NEEDS_KEPT)
    request_or_die (*site.worker, "keep", "ok keep", reply_timeout);
  request_or_die (*site.worker, "hold-reset", "ok hold-reset", reply_timeout);
  auto batch = numbers_after (
      request_or_die (*site.worker, "batch " + letter, "ok batch", reply_timeout), 3);
  auto hold = numbers_after (request_or_die (*site.worker, "hold", "ok hold", reply_timeout),
                             2);
  streamer_times (site, (size_t) site.n);
  bool pipelined = kind.letter == KIND_LIMIT;
  add_sample (site, kind_case (kind.letter), round,
              pipelined ? batch.at (0) / 1e3 : hold.at (0) / 1e3);
  add_sample (site, kind_loop_case (kind.letter), round, batch.at (0) / 1e3);
  if (kind.tables & WRITE_NEEDS_KEPT)
    request_or_die (*site.worker, "unkeep", "ok unkeep", reply_timeout);
}

/* Forwarded changes and the single-write references, microseconds, per
 * kind of write and per round. */
static void
measure_single_writes (Site &site, int writes, int round, SingleWrites &out)
{
  /* The kept proxy's writes go to channel 1, whose proxy is made for them
   * (the full writes' kept proxies come and go with their case). */
  request_or_die (*site.worker, "keep 1", "ok keep", reply_timeout);
  std::vector<std::string> between;
  request_or_die (*site.worker, "fwd " + std::to_string (writes), "ok fwd", reply_timeout,
                  &between);
  request_or_die (*site.worker, "unkeep", "ok unkeep", reply_timeout);
  std::vector<long long> arrivals;
  streamer_times (site, (size_t) writes * write_kinds_in (WRITE_IN_SINGLE).size (), &arrivals);

  size_t k = 0;
  for (auto &line : between)
    {
      if (line.rfind ("w ", 0) != 0)
        continue;
      char kind = line[2];
      auto v = numbers_after (line, 2);
      add_sample (out.call[kind], round, v.at (1) / 1e3);
      add_sample (out.arrival[kind], round, (double) arrivals.at (k++) - v.at (0) / 1e3);
    }
  if (k != arrivals.size ())
    die ("the worker reported " + std::to_string (k) + " writes", site.worker.get ());
}

static Trips
count_trips (Site &site, char kind)
{
  std::string line = request_or_die (*site.worker, std::string ("trips ") + kind, "ok trips",
                                     reply_timeout);
  std::istringstream words (line);
  std::string ok, verb, k;
  Trips t;
  words >> ok >> verb >> k >> t.awaited >> t.unanswered >> t.names;
  if (kind == KIND_LIMIT)
    streamer_times (site, (size_t) site.n);
  else
    streamer_times (site, 1);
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

  request_or_die (*run.sites[0]->worker, "keep 1", "ok keep", reply_timeout);
  /* The bus calls of each kind of write, counted once (they do not vary):
   * of one write for the single kinds, of the whole pipeline for the
   * limit. */
  for (const WriteKind &kind : write_kinds)
    if (kind.tables & WRITE_IN_SINGLE)
      run.trips[kind.letter] = count_trips (*run.sites[0], kind.letter);
    else if (run.design_site != nullptr)
      run.trips[kind.letter] = count_trips (*run.design_site, kind.letter);
  request_or_die (*run.sites[0]->worker, "unkeep", "ok unkeep", reply_timeout);
}

void
run_rounds (BenchRun &run, int rounds, int fwd_per_round)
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
          std::vector<Case> cases = { { Case::APPEARANCE, nullptr }, { Case::CROSSOVER, nullptr } };
          for (const WriteKind &kind : write_kinds)
            if (in_full_writes (kind, site.design))
              cases.push_back ({ Case::QUIET, &kind });
          if (r % 2 != 0)
            std::reverse (cases.begin (), cases.end ());
          for (int rep = 0; rep < reps_for (site.n); rep++)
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
            measure_single_writes (site, fwd_per_round, recorded, r < 0 ? scratch : run.single);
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
count_instructions (int reps, int writes, int channels)
{
  InstructionCounts counts;
  counts.channels = channels;
  counts.writes = writes;
  g_autoptr (GError) error = nullptr;
  g_autofree gchar *dir = g_dir_make_tmp ("rotation-bench-cg-XXXXXX", &error);
  if (dir == nullptr)
    die (std::string ("no directory for callgrind's output: ") + error->message);
  Site site;
  start_site (site, channels,
              { bench_paths.valgrind, "--tool=callgrind", "--callgrind-out-file=" + std::string (dir) + "/cg.out" });
  if (request_or_die (*site.worker, "czero", "", reply_timeout).find ("error") != std::string::npos)
    die ("the worker was built without valgrind/callgrind.h");

  request_or_die (*site.worker, "keep 1", "ok keep", reply_timeout);
  std::string dump_p, dump_i;
  auto dumped = [&] (const std::string &name, std::string *path = nullptr) {
    request_or_die (*site.worker, "cdump " + name, "ok cdump", reply_timeout);
    return latest_dump_total (dir, path);
  };
  std::vector<char> kinds = write_kinds_in (WRITE_IN_SINGLE);
  const size_t n_kinds = kinds.size ();
  /* The first counts of the plugin's path come out a few per cent higher
   * (first use of what the command thread sets up): repetition -1 is a
   * warm-up whose counts are dropped. */
  for (int r = -1; r < reps; r++)
    {
      for (size_t j = 0; j < n_kinds; j++)
        {
          char kind = kinds[((size_t) (r + 1) + j) % n_kinds];
          request_or_die (*site.worker, "czero", "ok czero", reply_timeout);
          request_or_die (*site.worker,
                          std::string ("writes ") + kind + " " + std::to_string (writes),
                          "ok writes", reply_timeout);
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

      release_streamer (site);
      request_or_die (*site.worker, "czero", "ok czero", reply_timeout);
      site.streamer->send ("expect " + std::to_string (channels));
      request_or_die (*site.streamer, "own", "streamer: reached", reply_timeout);
      counts.full_per_channel.push_back (dumped ("full") / channels);
      streamer_times (site, (size_t) channels);

      for (char kind : { KIND_DESIGNED, KIND_LIMIT })
        {
          request_or_die (*site.worker, "czero", "ok czero", reply_timeout);
          request_or_die (*site.worker, std::string ("batch ") + kind, "ok batch",
                          reply_timeout);
          double per_channel = dumped (std::string ("batch-") + kind) / channels;
          (kind == KIND_DESIGNED ? counts.batch_per_channel : counts.limit_per_channel).push_back (per_channel);
          streamer_times (site, (size_t) channels);
        }
      if (r < 0)
        counts = InstructionCounts{ {}, {}, {}, {}, channels, writes, {} };
    }
  stop_site (site);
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

