/* The rotation benchmarks. The driver starts, for each channel count N, a
 * private system-shaped bus, a quiet stand-in streamer with N objects and a
 * worker (bench-worker, given with --worker): a host with N channels that
 * loads the plugin. Each worker has a bus and a streamer of its own,
 * so an appearance reaches only the plugin being measured. The driver then
 * runs rounds that visit every worker in a rotating order and, in each,
 * makes the streamer appear (the plugin's full write) and runs the same
 * writes without the plugin, so that the cases are measured side by side
 * and the machine's drift falls on all of them alike. The N = smallest
 * worker also does the forwarded changes and their references. At the end
 * it prints medians, p99, the ratios and the per-channel costs; with
 * --instructions it also counts instructions per write under callgrind. */
#include <ctype.h>
#include <glib.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sched.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <numeric>
#include <sstream>
#include <string>
#include <vector>

#include "child-process.h"
#include "private-bus.h"
#include "stand-in-lines.h"
#include "stand-in-requests.h"

using namespace std::chrono_literals;

static const auto reply_timeout = 300s;

/* ---- Statistics ---- */

struct Summary
{
  size_t n = 0;
  double median = NAN, p99 = NAN;
};

/* The @q quantile of @v, interpolated between the two nearest ranks. */
static double
quantile (std::vector<double> v, double q)
{
  if (v.empty ())
    return NAN;
  std::sort (v.begin (), v.end ());
  double at = q * (double) (v.size () - 1);
  size_t below = (size_t) floor (at);
  size_t above = std::min (below + 1, v.size () - 1);
  return v[below] + (v[above] - v[below]) * (at - (double) below);
}

static Summary
summarise (const std::vector<double> &v)
{
  Summary s;
  s.n = v.size ();
  s.median = quantile (v, 0.5);
  s.p99 = quantile (v, 0.99);
  return s;
}

static double
median (const std::vector<double> &v)
{
  return quantile (v, 0.5);
}

/* Samples of one case, kept per round. */
using Rounds = std::vector<std::vector<double>>;

static std::vector<double>
pooled (const Rounds &rounds)
{
  std::vector<double> all;
  for (auto &r : rounds)
    all.insert (all.end (), r.begin (), r.end ());
  return all;
}

static double
mean (const std::vector<double> &v)
{
  return std::accumulate (v.begin (), v.end (), 0.0) / (double) v.size ();
}

/* The paired ratio of two cases measured in the same rounds: one ratio per
 * round, of the round's @aggregate (median or mean) of each, so the drift
 * of the machine between rounds falls on both sides of each ratio alike. */
static std::vector<double>
paired_ratios (const Rounds &a, const Rounds &b, double (*aggregate) (const std::vector<double> &),
               double scale)
{
  std::vector<double> ratios;
  for (size_t r = 0; r < std::min (a.size (), b.size ()); r++)
    if (!a[r].empty () && !b[r].empty ())
      ratios.push_back (aggregate (a[r]) / aggregate (b[r]) * scale);
  return ratios;
}

/* Of the round's medians: for the single writes, many per round. */
static std::vector<double>
round_ratios (const Rounds &a, const Rounds &b, double scale = 1)
{
  return paired_ratios (a, b, median, scale);
}

/* Of the round's means: for the full writes, made a few times per round in
 * mirrored order, whose sums cancel a steady drift. */
static std::vector<double>
round_sum_ratios (const Rounds &a, const Rounds &b, double scale = 1)
{
  return paired_ratios (a, b, mean, scale);
}

struct Interval
{
  double median = NAN, p10 = NAN, p90 = NAN;
};

static Interval
interval (const std::vector<double> &ratios)
{
  return { quantile (ratios, 0.5), quantile (ratios, 0.1), quantile (ratios, 0.9) };
}

static std::string
format_interval (const Interval &i)
{
  char text[64];
  g_snprintf (text, sizeof text, "%.3f [%.3f, %.3f]", i.median, i.p10, i.p90);
  return text;
}

/* Met when the 90th percentile of the paired ratios is within the target,
 * missed when their median is above it, and within noise otherwise. */
static std::string
verdict (const Interval &i, double target)
{
  if (i.p90 <= target)
    return "met";
  if (i.median > target)
    return "MISSED";
  return "within noise";
}

/* ---- The workers and their buses ---- */

struct Paths
{
  std::string worker, plugin, streamer, bus_config;
  std::string valgrind;
};

static Paths paths;

struct Site
{
  int n = 0;
  std::unique_ptr<PrivateBus> bus;
  std::unique_ptr<ChildProcess> streamer, worker;

  /* Per case, the samples of each round, microseconds: the plugin's full
   * write at an appearance ("span": the streamer owns its name -> last Set;
   * "held": the main loop's iteration; "after": the other iterations), and
   * the same N writes without the plugin, one case per kind of write. */
  std::map<std::string, Rounds> cases;
};

static void
add_sample (Site &site, const std::string &name, int round, double value)
{
  Rounds &rounds = site.cases[name];
  if (rounds.size () <= (size_t) round)
    rounds.resize ((size_t) round + 1);
  rounds[(size_t) round].push_back (value);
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
  site.bus = std::make_unique<PrivateBus> (DBUS_DAEMON_PATH, paths.bus_config);
  std::string error;
  if (!site.bus->start (20s, &error))
    die (error);
  std::vector<std::string> env = { "DBUS_SYSTEM_BUS_ADDRESS=" + site.bus->address () };

  site.streamer = std::make_unique<ChildProcess> (
      std::vector<std::string>{ paths.streamer, "--channels=" + std::to_string (n), "--quiet" },
      env);
  start_stand_in_or_die (*site.streamer, STREAMER_READY_LINE, 20s);

  std::vector<std::string> argv = worker_wrapper;
  argv.insert (argv.end (), { paths.worker, "--plugin=" + paths.plugin,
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

/* The streamer leaves, the plugin is told, the streamer comes back: returns
 * the time from its owning the name to its last Set, and the main loop's
 * longest iteration (the full write) and the rest, in microseconds. */
struct Appearance
{
  double span, held, after;
};

static void
release_streamer (Site &site)
{
  request_or_die (*site.streamer, "release", "streamer: released", reply_timeout);
  request_or_die (*site.worker, "sync", "ok sync", reply_timeout);
  streamer_times (site, 0);
}

static Appearance
appear (Site &site)
{
  request_or_die (*site.worker, "hold-reset", "ok hold-reset", reply_timeout);
  site.streamer->send ("expect " + std::to_string (site.n));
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
  long long last = streamer_times (site, (size_t) site.n);
  return { (double) (last - owned_at), hold.at (0) / 1e3, hold.at (1) / 1e3 };
}

static void
measure_appearance (Site &site, int round)
{
  release_streamer (site);
  Appearance a = appear (site);
  add_sample (site, "span", round, a.span);
  add_sample (site, "held", round, a.held);
  add_sample (site, "after", round, a.after);
}

/* N writes of @kind without the plugin, on the main loop: the synchronous
 * kinds in one iteration, timed as the longest one; the pipelined limit
 * ('l') from its first Set to its last reply, over many iterations. */
static void
measure_batch (Site &site, char kind, int round)
{
  if (kind == 'k')
    request_or_die (*site.worker, "keep", "ok keep", reply_timeout);
  request_or_die (*site.worker, "hold-reset", "ok hold-reset", reply_timeout);
  auto batch = numbers_after (
      request_or_die (*site.worker, std::string ("batch ") + kind, "ok batch", reply_timeout),
      3);
  auto hold = numbers_after (request_or_die (*site.worker, "hold", "ok hold", reply_timeout),
                             2);
  streamer_times (site, (size_t) site.n);
  add_sample (site, std::string (1, kind), round,
              kind == 'l' ? batch.at (0) / 1e3 : hold.at (0) / 1e3);
  if (kind == 'k')
    request_or_die (*site.worker, "unkeep", "ok unkeep", reply_timeout);
}

/* Forwarded changes and the single-write references, microseconds, per
 * kind of write and per round. */
static const char write_kinds[] = { 'p', 'i', 'a', 'k', 'c' };

struct SingleWrites
{
  std::map<char, Rounds> call, arrival;
};

static void
measure_single_writes (Site &site, int writes, int round, SingleWrites &out)
{
  std::vector<std::string> between;
  request_or_die (*site.worker, "fwd " + std::to_string (writes), "ok fwd", reply_timeout,
                  &between);
  std::vector<long long> arrivals;
  streamer_times (site, (size_t) writes * G_N_ELEMENTS (write_kinds), &arrivals);

  size_t k = 0;
  for (auto &line : between)
    {
      if (line.rfind ("w ", 0) != 0)
        continue;
      char kind = line[2];
      auto v = numbers_after (line, 2);
      for (auto *m : { &out.call[kind], &out.arrival[kind] })
        if (m->size () <= (size_t) round)
          m->resize ((size_t) round + 1);
      out.call[kind][(size_t) round].push_back (v.at (1) / 1e3);
      out.arrival[kind][(size_t) round].push_back ((double) arrivals.at (k++) - v.at (0) / 1e3);
    }
  if (k != arrivals.size ())
    die ("the worker reported " + std::to_string (k) + " writes", site.worker.get ());
}

/* The bus method calls one write of @kind makes, counted by the worker's
 * filter on the shared connection: those it waits for, those sent without
 * a reply expected (match rules), and their names. */
struct Trips
{
  long long awaited = 0, unanswered = 0;
  std::string names;
};

static Trips
count_trips (Site &site, char kind)
{
  std::string line = request_or_die (*site.worker, std::string ("trips ") + kind, "ok trips",
                                     reply_timeout);
  std::istringstream words (line);
  std::string ok, verb, k;
  Trips t;
  words >> ok >> verb >> k >> t.awaited >> t.unanswered >> t.names;
  if (kind == 'l')
    streamer_times (site, (size_t) site.n);
  else
    streamer_times (site, 1);
  return t;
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

/* ---- Where the instructions go ---- */

/* One function's entry in callgrind_annotate's --tree=calling listing: its
 * inclusive cost and what each function it calls costs, inclusive. */
struct CallTree
{
  struct Block
  {
    std::string function; /* without the file, the object and any "'2" */
    bool in_plugin = false, has_object = false;
    double inclusive = 0;
    std::vector<std::pair<std::string, double>> callees;
  };
  std::vector<Block> blocks;
};

/* "file:function(args) (20x) [object]" -> "function(args)"; @object gets
 * the object. */
static std::string
trimmed (const std::string &text)
{
  size_t from = text.find_first_not_of (" \t");
  size_t to = text.find_last_not_of (" \t\r\n");
  return from == std::string::npos ? "" : text.substr (from, to - from + 1);
}

static std::string
function_of (std::string text, std::string *object = nullptr)
{
  text = trimmed (text);
  size_t bracket = text.rfind (" [");
  if (bracket != std::string::npos && text.back () == ']')
    {
      if (object != nullptr)
        *object = text.substr (bracket + 2, text.size () - bracket - 3);
      text.erase (bracket);
    }
  size_t count = text.rfind (" (");
  if (count != std::string::npos && text.back () == ')' && text[text.size () - 2] == 'x')
    text.erase (count);
  size_t colon = text.find (':');
  if (colon != std::string::npos)
    text.erase (0, colon + 1);
  size_t quote = text.rfind ('\'');
  if (quote != std::string::npos && quote + 1 < text.size () && isdigit (text[quote + 1]))
    text.erase (quote);
  return text;
}

static bool
annotate (const std::string &annotate_path, const std::string &dump, CallTree &tree)
{
  std::string command = "'" + annotate_path + "' --auto=no --inclusive=yes --tree=calling "
                        "--threshold=100 '" + dump + "'";
  g_autofree gchar *out = nullptr;
  gint status = 0;
  if (!g_spawn_command_line_sync (command.c_str (), &out, nullptr, &status, nullptr) ||
      status != 0)
    return false;
  std::istringstream lines (out);
  CallTree::Block *block = nullptr;
  for (std::string line; std::getline (lines, line);)
    {
      /* "  8,106,637 (53.41%)  *  fn" or "  5,245,471 (34.56%)  >   fn" */
      size_t paren = line.find (")  ");
      if (paren == std::string::npos || line.find ('(') == std::string::npos)
        continue;
      std::string number = line.substr (0, line.find ('('));
      number.erase (std::remove (number.begin (), number.end (), ','), number.end ());
      number = trimmed (number);
      if (number.empty () || !isdigit (number[0]))
        continue;
      double cost = atof (number.c_str ());
      std::string rest = line.substr (paren + 3);
      if (rest.rfind ("*  ", 0) == 0)
        {
          std::string object;
          tree.blocks.push_back ({});
          block = &tree.blocks.back ();
          block->function = function_of (rest.substr (3), &object);
          block->in_plugin = object.find ("libstreamer-rotation") != std::string::npos;
          block->has_object = !object.empty ();
          block->inclusive = cost;
        }
      else if (rest.rfind (">   ", 0) == 0 && block != nullptr)
        block->callees.push_back ({ function_of (rest.substr (4)), cost });
    }
  return !tree.blocks.empty ();
}

static bool
starts_with_name (const std::string &function, const std::string &name)
{
  return function.rfind (name + "(", 0) == 0;
}

/* What the functions that @own accepts cost, split into what each function
 * outside them that they call costs (inclusive) and their own code. Blocks
 * of the same function under another file (code inlined from a header)
 * count with it; a block with neither object nor calls is the listing's
 * sum over those and is left out. */
static std::map<std::string, double>
attribute (const CallTree &tree, const std::function<bool (const CallTree::Block &)> &own)
{
  std::set<std::string> names;
  for (auto &b : tree.blocks)
    if (own (b))
      names.insert (b.function);
  /* A call through a stub without a symbol (a PLT entry: "0x...") takes the
   * name of the one function the stub calls. */
  std::map<std::string, const CallTree::Block *> by_name;
  for (auto &b : tree.blocks)
    if (b.has_object && !by_name.count (b.function))
      by_name[b.function] = &b;
  auto resolved = [&] (std::string name) {
    for (int hop = 0; hop < 3 && name.rfind ("0x", 0) == 0 && by_name.count (name); hop++)
      {
        const CallTree::Block *stub = by_name[name];
        if (stub->callees.size () != 1)
          break;
        name = stub->callees[0].first;
      }
    return name.substr (0, name.find ('('));
  };
  std::map<std::string, double> cost;
  for (auto &b : tree.blocks)
    {
      if (!names.count (b.function) || (!b.has_object && b.callees.empty ()))
        continue;
      double callees = 0;
      for (auto &c : b.callees)
        {
          callees += c.second;
          if (!names.count (c.first))
            cost[resolved (c.first)] += c.second;
        }
      cost["(own code)"] += b.inclusive - callees;
    }
  return cost;
}

static double
inclusive_of (const CallTree &tree, const std::string &name)
{
  for (auto &b : tree.blocks)
    if (starts_with_name (b.function, name))
      return b.inclusive;
  return NAN;
}

struct Attribution
{
  bool done = false;
  std::string why_not;
  /* Per write: the plugin's calls and the designed sequence's, by callee. */
  std::map<std::string, double> plugin, designed;
  double host_p = 0, host_i = 0; /* the setter and notification / the call */
};

static Attribution
attribute_dumps (const std::string &dump_p, const std::string &dump_i, int writes)
{
  Attribution a;
  g_autofree gchar *annotate_path = g_find_program_in_path ("callgrind_annotate");
  CallTree p, i;
  if (annotate_path == nullptr)
    {
      a.why_not = "callgrind_annotate not found";
      return a;
    }
  if (!annotate (annotate_path, dump_p, p) || !annotate (annotate_path, dump_i, i))
    {
      a.why_not = "callgrind_annotate failed";
      return a;
    }
  a.plugin = attribute (p, [] (const CallTree::Block &b) { return b.in_plugin; });
  a.designed = attribute (i, [] (const CallTree::Block &b) {
    return starts_with_name (b.function, "designed_write");
  });
  double plugin_sum = 0, designed_sum = 0;
  for (auto &c : a.plugin)
    plugin_sum += c.second;
  for (auto &c : a.designed)
    designed_sum += c.second;
  a.host_p = inclusive_of (p, "write_one") - plugin_sum;
  a.host_i = inclusive_of (i, "write_one") - designed_sum;
  for (auto *m : { &a.plugin, &a.designed })
    for (auto &c : *m)
      c.second /= writes;
  a.host_p /= writes, a.host_i /= writes;
  a.done = !std::isnan (a.host_p) && !std::isnan (a.host_i);
  if (!a.done)
    a.why_not = "no write_one in the dumps";
  return a;
}

/* ---- Instruction counts ---- */

struct InstructionCounts
{
  /* Per write, per repetition: 'p', 'i', 'a', 'k', 'c'. */
  std::map<char, std::vector<double>> per_write;
  /* Per channel of a full write, per repetition: the plugin's, (i) x N,
   * the pipelined limit. */
  std::vector<double> full_per_channel, batch_per_channel, limit_per_channel;
  int channels = 0, writes = 0;
  Attribution attribution;
};

static InstructionCounts
count_instructions (int reps, int writes, int channels)
{
  InstructionCounts counts;
  counts.channels = channels;
  counts.writes = writes;
  g_autofree gchar *dir = g_dir_make_tmp ("rotation-bench-cg-XXXXXX", nullptr);
  Site site;
  start_site (site, channels,
              { paths.valgrind, "--tool=callgrind", "--callgrind-out-file=" + std::string (dir) + "/cg.out" });
  if (request_or_die (*site.worker, "czero", "", reply_timeout).find ("error") != std::string::npos)
    die ("the worker was built without valgrind/callgrind.h");

  request_or_die (*site.worker, "keep 1", "ok keep", reply_timeout);
  std::string dump_p, dump_i;
  auto dumped = [&] (const std::string &name, std::string *path = nullptr) {
    request_or_die (*site.worker, "cdump " + name, "ok cdump", reply_timeout);
    return latest_dump_total (dir, path);
  };
  const size_t n_kinds = G_N_ELEMENTS (write_kinds);
  /* The first counts of the plugin's path come out a few per cent higher
   * (first use of what the command thread sets up): repetition -1 is a
   * warm-up whose counts are dropped. */
  for (int r = -1; r < reps; r++)
    {
      for (size_t j = 0; j < n_kinds; j++)
        {
          char kind = write_kinds[((size_t) (r + 1) + j) % n_kinds];
          request_or_die (*site.worker, "czero", "ok czero", reply_timeout);
          request_or_die (*site.worker,
                          std::string ("writes ") + kind + " " + std::to_string (writes),
                          "ok writes", reply_timeout);
          std::string path;
          counts.per_write[kind].push_back (dumped (std::string (1, kind), &path) / writes);
          if (kind == 'p')
            dump_p = path;
          if (kind == 'i')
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

      for (char kind : { 'i', 'l' })
        {
          request_or_die (*site.worker, "czero", "ok czero", reply_timeout);
          request_or_die (*site.worker, std::string ("batch ") + kind, "ok batch",
                          reply_timeout);
          double per_channel = dumped (std::string ("batch-") + kind) / channels;
          (kind == 'i' ? counts.batch_per_channel : counts.limit_per_channel).push_back (per_channel);
          streamer_times (site, (size_t) channels);
        }
      if (r < 0)
        counts = InstructionCounts{ {}, {}, {}, {}, channels, writes, {} };
    }
  stop_site (site);
  counts.attribution = attribute_dumps (dump_p, dump_i, writes);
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

/* ---- The report ---- */

static void
row (const char *label, const std::vector<double> &v)
{
  Summary s = summarise (v);
  printf ("  %-52s %6zu %10.1f %10.1f\n", label, s.n, s.median, s.p99);
}

static std::string
cpu_model (void)
{
  g_autofree gchar *text = nullptr;
  if (!g_file_get_contents ("/proc/cpuinfo", &text, nullptr, nullptr))
    return "unknown";
  std::istringstream lines (text);
  for (std::string line; std::getline (lines, line);)
    if (line.rfind ("model name", 0) == 0 && line.find (':') != std::string::npos)
      return trimmed (line.substr (line.find (':') + 1));
  return "unknown";
}

static int
cpus_allowed (void)
{
  cpu_set_t set;
  CPU_ZERO (&set);
  if (sched_getaffinity (0, sizeof set, &set) != 0)
    return -1;
  return CPU_COUNT (&set);
}

static void
ratio_line (const std::string &label, const std::vector<double> &ratios, double target)
{
  Interval i = interval (ratios);
  printf ("  %-44s %-24s %s\n", label.c_str (), format_interval (i).c_str (),
          target > 0 ? verdict (i, target).c_str () : "");
}

int
main (int argc, char **argv)
{
  gboolean instructions = FALSE;
  gint rounds = 20, fwd_per_round = 100, cg_reps = 5, cg_channels = 100,
       design_channels = 1000;
  g_autofree gchar *worker = nullptr, *plugin = nullptr, *streamer = nullptr,
                   *bus_config = nullptr, *sizes_text = nullptr, *commit = nullptr;
  GOptionEntry entries[] = {
    { "worker", 0, 0, G_OPTION_ARG_FILENAME, &worker, "The benchmark worker (bench-worker)", "PATH" },
    { "plugin", 0, 0, G_OPTION_ARG_FILENAME, &plugin, "The plugin to load", "PATH" },
    { "streamer", 0, 0, G_OPTION_ARG_FILENAME, &streamer, "The stand-in streamer", "PATH" },
    { "bus-config", 0, 0, G_OPTION_ARG_FILENAME, &bus_config, "The private bus's configuration", "PATH" },
    { "sizes", 0, 0, G_OPTION_ARG_STRING, &sizes_text, "Channel counts of the full write (1,10,100,1000)", "N,N,..." },
    { "rounds", 0, 0, G_OPTION_ARG_INT, &rounds, "Measured rounds (20)", "R" },
    { "fwd-per-round", 0, 0, G_OPTION_ARG_INT, &fwd_per_round,
      "Forwarded changes per round, each with one write of each other kind (100)", "K" },
    { "design-channels", 0, 0, G_OPTION_ARG_INT, &design_channels,
      "Channel count whose full write is also made in the other designs (1000)", "N" },
    { "instructions", 0, 0, G_OPTION_ARG_NONE, &instructions,
      "Also count instructions per write under callgrind", nullptr },
    { "callgrind-reps", 0, 0, G_OPTION_ARG_INT, &cg_reps, "Repetitions of each count (5)", "R" },
    { "callgrind-channels", 0, 0, G_OPTION_ARG_INT, &cg_channels,
      "Channels of the counted full write (100)", "N" },
    { "commit", 0, 0, G_OPTION_ARG_STRING, &commit, "The commit measured, for the header", "ID" },
    { nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr },
  };
  g_autoptr (GOptionContext) context = g_option_context_new ("- the rotation benchmarks");
  g_option_context_add_main_entries (context, entries, nullptr);
  g_autoptr (GError) error = nullptr;
  if (!g_option_context_parse (context, &argc, &argv, &error))
    {
      fprintf (stderr, "%s\n", error->message);
      return 2;
    }

  if (!worker || !plugin || !streamer || !bus_config)
    {
      fprintf (stderr, "--worker, --plugin, --streamer and --bus-config are required\n");
      return 2;
    }
  paths.worker = worker;
  paths.plugin = plugin;
  paths.streamer = streamer;
  paths.bus_config = bus_config;
  if (instructions)
    {
      g_autofree gchar *valgrind = g_find_program_in_path ("valgrind");
      if (valgrind == nullptr)
        die ("--instructions needs valgrind");
      paths.valgrind = valgrind;
    }

  std::vector<int> sizes;
  g_auto (GStrv) words = g_strsplit (sizes_text ? sizes_text : "1,10,100,1000", ",", -1);
  for (gchar **w = words; *w; w++)
    sizes.push_back (atoi (*w));
  std::sort (sizes.begin (), sizes.end ());

  g_autoptr (GDateTime) now = g_date_time_new_now_utc ();
  g_autofree gchar *date = g_date_time_format (now, "%Y-%m-%d %H:%M UTC");
  struct utsname uts;
  uname (&uts);

  auto started = g_get_monotonic_time ();
  std::vector<std::unique_ptr<Site>> sites;
  for (int n : sizes)
    {
      sites.push_back (std::make_unique<Site> ());
      start_site (*sites.back (), n);
    }

  /* The single writes through a kept proxy go to channel 1 of the first
   * worker, whose one proxy stays. */
  request_or_die (*sites[0]->worker, "keep 1", "ok keep", reply_timeout);

  /* The bus calls of each kind of write, counted once (they do not vary). */
  std::map<char, Trips> trips;
  for (char kind : write_kinds)
    trips[kind] = count_trips (*sites[0], kind);
  Site *design_site = nullptr;
  for (auto &site : sites)
    if (site->n == design_channels)
      design_site = site.get ();
  if (design_site != nullptr)
    trips['l'] = count_trips (*design_site, 'l');

  /* Every round measures every case at every N. Within a visit the cases
   * come in one order, then in the reverse order, with the plugin's full
   * write and (i) next to each other (P i ... i P), so that a drift within
   * the visit falls on both sides of their ratio alike; small full writes
   * are quick and noisy, so there are more of them per round. */
  auto reps_for = [] (int n) { return n >= 1000 ? 4 : n >= 100 ? 8 : n >= 10 ? 8 : 16; };
  SingleWrites single;
  size_t s_count = sites.size ();
  for (int r = -1; r < rounds; r++) /* round -1 warms up, unrecorded */
    {
      SingleWrites scratch;
      int recorded = r < 0 ? 0 : r;
      for (size_t j = 0; j < s_count; j++)
        {
          size_t index = (j + (size_t) (r + 1)) % s_count;
          Site &site = *sites[index];
          std::vector<char> ops = { 'P', 'i', 'c', 'l' };
          if (&site == design_site)
            ops.insert (ops.end (), { 'a', 'k' });
          if (r % 2 != 0)
            std::reverse (ops.begin (), ops.end ());
          for (int rep = 0; rep < reps_for (site.n); rep++)
            {
              for (char op : ops)
                if (op == 'P')
                  measure_appearance (site, recorded);
                else
                  measure_batch (site, op, recorded);
              std::reverse (ops.begin (), ops.end ());
            }
          if (index == 0)
            measure_single_writes (site, fwd_per_round, recorded, r < 0 ? scratch : single);
          if (r < 0)
            site.cases.clear ();
        }
      fprintf (stderr, "\rrotation-bench: round %d/%d", r + 1, rounds);
    }
  fprintf (stderr, "\n");
  for (auto &site : sites)
    stop_site (*site);
  double timed_seconds = (double) (g_get_monotonic_time () - started) / 1e6;

  InstructionCounts counts;
  if (instructions)
    counts = count_instructions (cg_reps, 20, cg_channels);
  double seconds = (double) (g_get_monotonic_time () - started) / 1e6;

  /* ---- The table ---- */
  printf ("\nRotation benchmarks\n");
  printf ("  commit %s, %s, nproc %u (%d allowed to this run), CPU \"%s\", %s %s\n",
          commit ? commit : "unknown", date, g_get_num_processors (), cpus_allowed (),
          cpu_model ().c_str (), uts.sysname, uts.release);
  printf ("  %d rounds; every round measures every case at every N side by side; ratios are\n"
          "  paired per round and given as median [p10, p90] over the rounds; a target is met\n"
          "  when p90 is within it, missed when the median is above it, within noise otherwise\n",
          rounds);
  printf ("  the run took %.0f s (%.0f s timed, %.0f s under callgrind)\n\n", seconds,
          timed_seconds, seconds - timed_seconds);

  printf ("times in microseconds                                       n     median        p99\n");
  printf ("one write from a host thread (N = %d worker, channel 1), until it returns:\n",
          sites[0]->n);
  row ("plugin: setter -> notify -> write, returned", pooled (single.call['p']));
  row ("(i) designed sequence: fresh proxy, Set, release", pooled (single.call['i']));
  row ("(i) + DO_NOT_AUTO_START", pooled (single.call['a']));
  row ("kept proxy: the Set alone", pooled (single.call['k']));
  row ("(ii) floor: Set on the shared connection", pooled (single.call['c']));
  printf ("one write, until the streamer has the Set:\n");
  row ("plugin", pooled (single.arrival['p']));
  row ("(i) designed sequence", pooled (single.arrival['i']));
  row ("(ii) floor", pooled (single.arrival['c']));
  for (auto &site : sites)
    {
      printf ("full write at an appearance, N = %d:\n", site->n);
      row ("plugin: streamer owns its name -> last Set", pooled (site->cases["span"]));
      row ("plugin: main loop held (the appearance's iteration)", pooled (site->cases["held"]));
      row ("plugin: main loop busy afterwards (other iterations)", pooled (site->cases["after"]));
      row ("(i) x N on the main loop: held", pooled (site->cases["i"]));
      if (site.get () == design_site)
        {
          row ("(i) + DO_NOT_AUTO_START x N: held", pooled (site->cases["a"]));
          row ("kept proxies, Set x N: held", pooled (site->cases["k"]));
        }
      row ("(ii) x N on the main loop: held", pooled (site->cases["c"]));
      row ("limit: pipelined Sets, first Set -> last reply", pooled (site->cases["l"]));
    }

  printf ("\npaired ratios, median [p10, p90]              plugin/(i)               target <= 1.05\n");
  ratio_line ("one write, setter returned", round_ratios (single.call['p'], single.call['i']), 1.05);
  ratio_line ("one write, until the streamer has it",
              round_ratios (single.arrival['p'], single.arrival['i']), 1.05);
  for (auto &site : sites)
    ratio_line ("full write N = " + std::to_string (site->n) + ", main loop held",
                round_sum_ratios (site->cases["held"], site->cases["i"]), 1.05);
  printf ("                                               plugin/(ii)              plugin/limit\n"
          "  (plugin/limit: the plugin's main loop held, over the limit's first Set -> last reply)\n");
  {
    auto both = [] (const std::string &label, const std::vector<double> &a,
                    const std::vector<double> &b) {
      printf ("  %-44s %-24s %s\n", label.c_str (), format_interval (interval (a)).c_str (),
              b.empty () ? "" : format_interval (interval (b)).c_str ());
    };
    both ("one write, setter returned", round_ratios (single.call['p'], single.call['c']), {});
    both ("one write, until the streamer has it",
          round_ratios (single.arrival['p'], single.arrival['c']), {});
    for (auto &site : sites)
      both ("full write N = " + std::to_string (site->n) + ", main loop held",
            round_sum_ratios (site->cases["held"], site->cases["c"]),
            round_sum_ratios (site->cases["held"], site->cases["l"]));
  }

  printf ("\nper-channel cost of the full write (medians / N)   own -> last Set     held   (i) held"
          "    limit\n");
  for (auto &site : sites)
    printf ("  N = %-44d %12.1f %8.1f %10.1f %8.1f\n", site->n,
            median (pooled (site->cases["span"])) / site->n,
            median (pooled (site->cases["held"])) / site->n,
            median (pooled (site->cases["i"])) / site->n,
            median (pooled (site->cases["l"])) / site->n);
  Site *site10 = nullptr, *site1000 = nullptr;
  for (auto &site : sites)
    {
      if (site->n == 10)
        site10 = site.get ();
      if (site->n == 1000)
        site1000 = site.get ();
    }
  if (site10 && site1000)
    {
      printf ("  growth: per channel at N = 1000 over N = 10, paired per round     target <= 1.10\n");
      ratio_line ("plugin, own -> last Set",
                  round_sum_ratios (site1000->cases["span"], site10->cases["span"], 10.0 / 1000), 1.10);
      ratio_line ("plugin, main loop held",
                  round_sum_ratios (site1000->cases["held"], site10->cases["held"], 10.0 / 1000), 1.10);
      ratio_line ("(i) x N, held (the same writes without the plugin)",
                  round_sum_ratios (site1000->cases["i"], site10->cases["i"], 10.0 / 1000), 0);
    }

  if (design_site != nullptr)
    {
      Site &d = *design_site;
      printf ("\nwhat each design costs: bus calls per write (awaited + sent without reply), one\n"
              "write from a host thread, and the full write of N = %d on the main loop\n", d.n);
      printf ("  %-38s %6s  %-36s %10s %10s %10s\n", "design", "calls", "which", "write, us",
              "full, ms", "full/plugin");
      auto design_row = [&] (const char *label, char kind, const Rounds *one, const Rounds &full) {
        const Trips &t = trips[kind];
        std::string calls = std::to_string (t.awaited) + "+" + std::to_string (t.unanswered);
        if (kind == 'l')
          calls = "1+0";
        printf ("  %-38s %6s  %-36s %10.1f %10.1f %10s\n", label, calls.c_str (),
                t.names.c_str (), one ? median (pooled (*one)) : median (pooled (full)) / d.n,
                median (pooled (full)) / 1e3,
                format_interval (interval (round_sum_ratios (full, d.cases["held"]))).substr (0, 5).c_str ());
      };
      design_row ("plugin (fresh proxy, Set, release)", 'p', &single.call['p'], d.cases["held"]);
      design_row ("(i) the same without the plugin", 'i', &single.call['i'], d.cases["i"]);
      design_row ("(i) + DO_NOT_AUTO_START", 'a', &single.call['a'], d.cases["a"]);
      design_row ("a proxy kept per channel: Set alone", 'k', &single.call['k'], d.cases["k"]);
      design_row ("(ii) Set on the shared connection", 'c', &single.call['c'], d.cases["c"]);
      design_row ("limit: pipelined Sets, 128 in flight", 'l', nullptr, d.cases["l"]);
      printf ("  (limit: %lld Sets for N = %d, all %s; its write column is the full write / N)\n",
              trips['l'].awaited, d.n, trips['l'].names.c_str ());
    }

  if (instructions)
    {
      auto med = [&] (char k) { return median (counts.per_write[k]); };
      printf ("\ninstructions per write (callgrind, whole worker process, %d counts of %d writes"
              " each)\n", cg_reps, counts.writes);
      printf ("  plugin %.0f   (i) %.0f   (i) + DO_NOT_AUTO_START %.0f   kept proxy %.0f   (ii) %.0f\n",
              med ('p'), med ('i'), med ('a'), med ('k'), med ('c'));
      std::vector<double> ratios;
      for (size_t r = 0; r < counts.per_write['p'].size (); r++)
        ratios.push_back (counts.per_write['p'][r] / counts.per_write['i'][r]);
      ratio_line ("plugin/(i), paired per count", ratios, 1.05);
      double f = median (counts.full_per_channel), b = median (counts.batch_per_channel),
             l = median (counts.limit_per_channel);
      printf ("  full write of N = %d, per channel: plugin %.0f, (i) x N %.0f (plugin/(i) %.3f),"
              " limit %.0f\n", counts.channels, f, b, f / b, l);

      const Attribution &a = counts.attribution;
      if (!a.done)
        printf ("  (no per-function attribution: %s)\n", a.why_not.c_str ());
      else
        {
          printf ("\nwhere the plugin's instructions go, per write (callgrind's inclusive costs of the\n"
                  "calls the plugin's functions make, against those designed_write makes for (i))\n");
          printf ("  %-40s %10s %10s %10s\n", "", "plugin", "(i)", "difference");
          std::set<std::string> names;
          for (auto &c : a.plugin)
            names.insert (c.first);
          for (auto &c : a.designed)
            names.insert (c.first);
          std::vector<std::pair<double, std::string>> order;
          for (auto &n : names)
            {
              double pc = a.plugin.count (n) ? a.plugin.at (n) : 0;
              double ic = a.designed.count (n) ? a.designed.at (n) : 0;
              order.push_back ({ -fabs (pc - ic), n });
            }
          std::sort (order.begin (), order.end ());
          double shown_p = 0, shown_i = 0, total_p = 0, total_i = 0;
          for (auto &c : a.plugin)
            total_p += c.second;
          for (auto &c : a.designed)
            total_i += c.second;
          size_t shown = 0;
          for (auto &o : order)
            {
              double pc = a.plugin.count (o.second) ? a.plugin.at (o.second) : 0;
              double ic = a.designed.count (o.second) ? a.designed.at (o.second) : 0;
              if (shown++ >= 14 || fabs (pc - ic) < 50)
                continue;
              shown_p += pc, shown_i += ic;
              printf ("  %-40s %10.0f %10.0f %+10.0f\n", o.second.c_str (), pc, ic, pc - ic);
            }
          printf ("  %-40s %10.0f %10.0f %+10.0f\n", "everything else they call",
                  total_p - shown_p, total_i - shown_i, (total_p - shown_p) - (total_i - shown_i));
          printf ("  %-40s %10.0f %10.0f %+10.0f\n", "the host's setter and notify / the call",
                  a.host_p, a.host_i, a.host_p - a.host_i);
          double rest_p = med ('p') - total_p - a.host_p, rest_i = med ('i') - total_i - a.host_i;
          printf ("  %-40s %10.0f %10.0f %+10.0f\n", "rest of the process (other threads, loop)",
                  rest_p, rest_i, rest_p - rest_i);
          printf ("  %-40s %10.0f %10.0f %+10.0f\n", "whole process (median count)", med ('p'),
                  med ('i'), med ('p') - med ('i'));
        }
    }
  return 0;
}
