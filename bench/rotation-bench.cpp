/* The rotation benchmarks. The driver starts, for each channel count N, a
 * private system-shaped bus, a quiet stand-in streamer with N objects and a
 * worker: this same program as a host with N channels that loads the
 * plugin (bench-host.cpp). Each worker has a bus and a streamer of its own,
 * so an appearance reaches only the plugin being measured. The driver then
 * runs rounds that visit every worker in a rotating order and, in each,
 * makes the streamer appear (the plugin's full write) and runs the same
 * writes without the plugin, so that the cases are measured side by side
 * and the machine's drift falls on all of them alike. The N = smallest
 * worker also does the forwarded changes and their references. At the end
 * it prints medians, p99, the ratios and the per-channel costs; with
 * --instructions it also counts instructions per write under callgrind. */
#include <glib.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bench-host.h"
#include "child-process.h"
#include "private-bus.h"

using namespace std::chrono_literals;

static const auto reply_timeout = 300s;

[[noreturn]] static void
die (const std::string &message, const ChildProcess *process = nullptr)
{
  fprintf (stderr, "rotation-bench: %s\n", message.c_str ());
  if (process != nullptr)
    {
      auto lines = process->lines ();
      size_t from = lines.size () > 20 ? lines.size () - 20 : 0;
      for (size_t i = from; i < lines.size (); i++)
        fprintf (stderr, "  | %s\n", lines[i].c_str ());
    }
  exit (1);
}

/* Sends @command and waits for the first line after it that starts with
 * @prefix; the lines before that one go to @between. */
static std::string
request (ChildProcess &process, const std::string &command, const std::string &prefix,
         std::vector<std::string> *between = nullptr)
{
  size_t from = process.line_count ();
  long at = process.ask (command, prefix, reply_timeout);
  if (at < 0)
    die ("no '" + prefix + "' after '" + command + "'", &process);
  auto lines = process.lines ();
  if (between != nullptr)
    between->assign (lines.begin () + (long) from, lines.begin () + at);
  return lines[(size_t) at];
}

static std::vector<long long>
numbers_after (const std::string &line, size_t skip_words)
{
  std::istringstream stream (line);
  std::string word;
  for (size_t i = 0; i < skip_words; i++)
    stream >> word;
  std::vector<long long> numbers;
  for (long long n; stream >> n;)
    numbers.push_back (n);
  return numbers;
}

/* ---- Statistics ---- */

struct Summary
{
  size_t n = 0;
  double median = NAN, p99 = NAN;
};

static Summary
summarise (std::vector<double> v)
{
  Summary s;
  s.n = v.size ();
  if (v.empty ())
    return s;
  std::sort (v.begin (), v.end ());
  size_t mid = v.size () / 2;
  s.median = v.size () % 2 ? v[mid] : (v[mid - 1] + v[mid]) / 2;
  size_t rank = (size_t) ceil (0.99 * (double) v.size ());
  s.p99 = v[std::max<size_t> (rank, 1) - 1];
  return s;
}

static double
median (const std::vector<double> &v)
{
  return summarise (v).median;
}

/* ---- The workers and their buses ---- */

struct Paths
{
  std::string self, plugin, streamer, bus_config;
  std::string dbus_daemon = "/usr/bin/dbus-daemon";
  std::string valgrind;
};

static Paths paths;

struct Site
{
  int n = 0;
  std::unique_ptr<PrivateBus> bus;
  std::unique_ptr<ChildProcess> streamer, worker;

  /* The plugin's full write at an appearance, microseconds. */
  std::vector<double> span, held, after;
  /* The references, one write of (i) or (ii) per channel on the main loop. */
  std::map<char, std::vector<double>> batch_held;
};

static long long
streamer_times (Site &site, size_t expected, std::vector<long long> *times = nullptr)
{
  std::string line = request (*site.streamer, "times", "streamer: times");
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
  site.bus = std::make_unique<PrivateBus> (paths.dbus_daemon, paths.bus_config);
  std::string error;
  if (!site.bus->start (20s, &error))
    die (error);
  std::vector<std::string> env = { "DBUS_SYSTEM_BUS_ADDRESS=" + site.bus->address () };

  site.streamer = std::make_unique<ChildProcess> (
      std::vector<std::string>{ paths.streamer, "--channels=" + std::to_string (n), "--quiet" },
      env);
  if (!site.streamer->start (&error))
    die ("cannot start the streamer: " + error);
  if (site.streamer->wait_for ("streamer: owns com.vemo.Streamer", 20s) < 0)
    die ("the streamer did not take its name", site.streamer.get ());

  std::vector<std::string> argv = worker_wrapper;
  argv.insert (argv.end (), { paths.self, "--worker", "--plugin=" + paths.plugin,
                              "--channels=" + std::to_string (n) });
  site.worker = std::make_unique<ChildProcess> (argv, env);
  if (!site.worker->start (&error))
    die ("cannot start the worker: " + error);
  if (site.worker->wait_for ("ok ready", reply_timeout) < 0)
    die ("the worker did not start", site.worker.get ());

  /* The streamer is there when the plugin starts: wait for that first full
   * write, and let it go unmeasured. */
  request (*site.streamer, "expect " + std::to_string (n), "streamer: reached");
  request (*site.worker, "sync", "ok sync");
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
  request (*site.streamer, "release", "streamer: released");
  request (*site.worker, "sync", "ok sync");
  streamer_times (site, 0);
}

static Appearance
appear (Site &site)
{
  request (*site.worker, "hold-reset", "ok hold-reset");
  site.streamer->send ("expect " + std::to_string (site.n));
  std::vector<std::string> between;
  request (*site.streamer, "own", "streamer: reached", &between);
  long long owned_at = -1;
  for (auto &line : between)
    if (line.rfind ("streamer: owned at ", 0) == 0)
      owned_at = numbers_after (line, 3).at (0);
  if (owned_at < 0)
    die ("no 'owned at' line from the streamer", site.streamer.get ());

  auto hold = numbers_after (request (*site.worker, "hold", "ok hold"), 2);
  long long last = streamer_times (site, (size_t) site.n);
  return { (double) (last - owned_at), hold.at (0) / 1e3, hold.at (1) / 1e3 };
}

static void
measure_appearance (Site &site)
{
  release_streamer (site);
  Appearance a = appear (site);
  site.span.push_back (a.span);
  site.held.push_back (a.held);
  site.after.push_back (a.after);
}

static void
measure_batch (Site &site, char kind)
{
  request (*site.worker, "hold-reset", "ok hold-reset");
  request (*site.worker, std::string ("batch ") + kind, "ok batch");
  auto hold = numbers_after (request (*site.worker, "hold", "ok hold"), 2);
  streamer_times (site, (size_t) site.n);
  site.batch_held[kind].push_back (hold.at (0) / 1e3);
}

/* Forwarded changes and the single-write references, microseconds. */
struct SingleWrites
{
  std::map<char, std::vector<double>> call, arrival;
};

static void
measure_single_writes (Site &site, int rounds, SingleWrites &out)
{
  std::vector<std::string> between;
  request (*site.worker, "fwd " + std::to_string (rounds), "ok fwd", &between);
  std::vector<long long> arrivals;
  streamer_times (site, (size_t) rounds * 3, &arrivals);

  size_t k = 0;
  for (auto &line : between)
    {
      if (line.rfind ("w ", 0) != 0)
        continue;
      char kind = line[2];
      auto v = numbers_after (line, 2);
      out.call[kind].push_back (v.at (1) / 1e3);
      out.arrival[kind].push_back ((double) arrivals.at (k++) - v.at (0) / 1e3);
    }
  if (k != arrivals.size ())
    die ("the worker reported " + std::to_string (k) + " writes", site.worker.get ());
}

/* ---- Instruction counts ---- */

/* The total of the newest callgrind dump in @dir. */
static double
latest_dump_total (const std::string &dir)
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

struct InstructionCounts
{
  std::map<char, std::vector<double>> per_write;  /* 'p', 'i', 'c' */
  std::vector<double> full_per_channel, batch_per_channel;
  int channels = 0;
};

static InstructionCounts
count_instructions (int reps, int writes, int channels)
{
  InstructionCounts counts;
  counts.channels = channels;
  g_autofree gchar *dir = g_dir_make_tmp ("rotation-bench-cg-XXXXXX", nullptr);
  Site site;
  start_site (site, channels,
              { paths.valgrind, "--tool=callgrind", "--callgrind-out-file=" + std::string (dir) + "/cg.out" });
  if (request (*site.worker, "czero", "").find ("error") != std::string::npos)
    die ("the worker was built without valgrind/callgrind.h");

  auto dumped = [&] (const std::string &name) {
    request (*site.worker, "cdump " + name, "ok cdump");
    return latest_dump_total (dir);
  };
  const char kinds[] = { 'p', 'i', 'c' };
  /* The first counts of the plugin's path come out a few per cent higher
   * (first use of what the command thread sets up): repetition -1 is a
   * warm-up whose counts are dropped. */
  for (int r = -1; r < reps; r++)
    {
      for (int j = 0; j < 3; j++)
        {
          char kind = kinds[(r + 1 + j) % 3];
          request (*site.worker, "czero", "ok czero");
          request (*site.worker, std::string ("writes ") + kind + " " + std::to_string (writes),
                   "ok writes");
          counts.per_write[kind].push_back (dumped (std::string (1, kind)) / writes);
          if (g_getenv ("ROTATION_BENCH_VERBOSE"))
            fprintf (stderr, "count %c %.0f\n", kind, counts.per_write[kind].back ());
          streamer_times (site, (size_t) writes);
        }

      release_streamer (site);
      request (*site.worker, "czero", "ok czero");
      site.streamer->send ("expect " + std::to_string (channels));
      request (*site.streamer, "own", "streamer: reached");
      counts.full_per_channel.push_back (dumped ("full") / channels);
      streamer_times (site, (size_t) channels);

      request (*site.worker, "czero", "ok czero");
      request (*site.worker, "batch i", "ok batch");
      counts.batch_per_channel.push_back (dumped ("batch") / channels);
      streamer_times (site, (size_t) channels);
      if (r < 0)
        counts = InstructionCounts{ {}, {}, {}, channels };
    }
  stop_site (site);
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
verdict (double value, double limit)
{
  return value <= limit ? "met" : "MISSED";
}

int
main (int argc, char **argv)
{
  gboolean worker = FALSE, instructions = FALSE;
  gint channels = 1, rounds = 20, fwd_per_round = 40, cg_reps = 3, cg_channels = 100;
  gchar *plugin = nullptr, *streamer = nullptr, *bus_config = nullptr,
        *dbus_daemon = nullptr, *sizes_text = nullptr;
  GOptionEntry entries[] = {
    { "plugin", 0, 0, G_OPTION_ARG_FILENAME, &plugin, "The plugin to load", "PATH" },
    { "streamer", 0, 0, G_OPTION_ARG_FILENAME, &streamer, "The stand-in streamer", "PATH" },
    { "bus-config", 0, 0, G_OPTION_ARG_FILENAME, &bus_config, "The private bus's configuration", "PATH" },
    { "dbus-daemon", 0, 0, G_OPTION_ARG_FILENAME, &dbus_daemon, "dbus-daemon (/usr/bin/dbus-daemon)", "PATH" },
    { "sizes", 0, 0, G_OPTION_ARG_STRING, &sizes_text, "Channel counts of the full write (1,10,100,1000)", "N,N,..." },
    { "rounds", 0, 0, G_OPTION_ARG_INT, &rounds, "Measured rounds (20)", "R" },
    { "fwd-per-round", 0, 0, G_OPTION_ARG_INT, &fwd_per_round,
      "Forwarded changes per round, each with one write of each reference (40)", "K" },
    { "instructions", 0, 0, G_OPTION_ARG_NONE, &instructions,
      "Also count instructions per write under callgrind", nullptr },
    { "callgrind-reps", 0, 0, G_OPTION_ARG_INT, &cg_reps, "Repetitions of each count (3)", "R" },
    { "callgrind-channels", 0, 0, G_OPTION_ARG_INT, &cg_channels,
      "Channels of the counted full write (100)", "N" },
    { "worker", 0, G_OPTION_FLAG_HIDDEN, G_OPTION_ARG_NONE, &worker, nullptr, nullptr },
    { "channels", 0, G_OPTION_FLAG_HIDDEN, G_OPTION_ARG_INT, &channels, nullptr, nullptr },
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

  if (worker)
    return plugin ? bench_worker_main (plugin, channels) : 2;

  if (!plugin || !streamer || !bus_config)
    {
      fprintf (stderr, "--plugin, --streamer and --bus-config are required\n");
      return 2;
    }
  g_autofree gchar *self = g_file_read_link ("/proc/self/exe", nullptr);
  paths.self = self;
  paths.plugin = plugin;
  paths.streamer = streamer;
  paths.bus_config = bus_config;
  if (dbus_daemon)
    paths.dbus_daemon = dbus_daemon;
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

  auto started = g_get_monotonic_time ();
  std::vector<std::unique_ptr<Site>> sites;
  for (int n : sizes)
    {
      sites.push_back (std::make_unique<Site> ());
      start_site (*sites.back (), n);
    }

  /* Small full writes are quick and noisy: more of them per round. */
  auto reps_for = [] (int n) { return n >= 1000 ? 1 : n >= 100 ? 2 : 6; };
  SingleWrites single;
  size_t s_count = sites.size ();
  for (int r = -1; r < rounds; r++) /* round -1 warms up, unrecorded */
    {
      SingleWrites scratch;
      for (size_t j = 0; j < s_count; j++)
        {
          size_t index = (j + (size_t) (r + 1)) % s_count;
          Site &site = *sites[index];
          for (int rep = 0; rep < reps_for (site.n); rep++)
            for (int op = 0; op < 3; op++)
              switch ((op + rep + r + 1) % 3)
                {
                case 0: measure_appearance (site); break;
                case 1: measure_batch (site, 'i'); break;
                default: measure_batch (site, 'c'); break;
                }
          if (index == 0)
            measure_single_writes (site, fwd_per_round, r < 0 ? scratch : single);
          if (r < 0)
            {
              site.span.clear (), site.held.clear (), site.after.clear ();
              site.batch_held.clear ();
            }
        }
      fprintf (stderr, "\rrotation-bench: round %d/%d", r + 1, rounds);
    }
  fprintf (stderr, "\n");
  for (auto &site : sites)
    stop_site (*site);

  InstructionCounts counts;
  if (instructions)
    counts = count_instructions (cg_reps, 20, cg_channels);
  double seconds = (double) (g_get_monotonic_time () - started) / 1e6;

  /* The table. */
  printf ("\nRotation benchmarks: %d rounds, cases interleaved in every round; "
          "times in microseconds\n\n", rounds);
  printf ("  %-52s %6s %10s %10s\n", "case", "n", "median", "p99");
  printf ("forwarded change (one write), time the host thread spends:\n");
  row ("plugin: setter -> notify -> write, returned", single.call['p']);
  row ("(i) designed sequence: fresh proxy, Set, release", single.call['i']);
  row ("(ii) floor: Set on the shared connection", single.call['c']);
  printf ("forwarded change, until the streamer has the Set:\n");
  row ("plugin", single.arrival['p']);
  row ("(i) designed sequence", single.arrival['i']);
  row ("(ii) floor", single.arrival['c']);
  for (auto &site : sites)
    {
      printf ("full write at an appearance, N = %d:\n", site->n);
      row ("plugin: streamer owns its name -> last Set", site->span);
      row ("plugin: main loop held (the appearance's iteration)", site->held);
      row ("plugin: main loop busy afterwards (other iterations)", site->after);
      row ("(i) x N on the main loop: held", site->batch_held['i']);
      row ("(ii) x N on the main loop: held", site->batch_held['c']);
    }

  printf ("\nratios of medians                                   plugin/(i) plugin/(ii)  "
          "target plugin/(i) <= 1.05\n");
  auto ratio_row = [] (const std::string &label, double p, double i, double c) {
    printf ("  %-50s %10.3f %10.3f   %s\n", label.c_str (), p / i, p / c,
            verdict (p / i, 1.05).c_str ());
  };
  ratio_row ("forwarded change, setter", median (single.call['p']),
             median (single.call['i']), median (single.call['c']));
  ratio_row ("forwarded change, until the streamer has it", median (single.arrival['p']),
             median (single.arrival['i']), median (single.arrival['c']));
  for (auto &site : sites)
    ratio_row ("full write N = " + std::to_string (site->n) + ", main loop held",
               median (site->held), median (site->batch_held['i']),
               median (site->batch_held['c']));

  printf ("\nper-channel cost of the full write        own -> last Set / N    held / N"
          "    (i) held / N\n");
  std::map<int, double> per_channel_span, per_channel_held;
  for (auto &site : sites)
    {
      per_channel_span[site->n] = median (site->span) / site->n;
      per_channel_held[site->n] = median (site->held) / site->n;
      printf ("  N = %-40d %12.1f %12.1f %12.1f\n", site->n, per_channel_span[site->n],
              per_channel_held[site->n], median (site->batch_held['i']) / site->n);
    }
  if (per_channel_span.count (10) && per_channel_span.count (1000))
    {
      double span_change = per_channel_span[1000] / per_channel_span[10] - 1;
      double held_change = per_channel_held[1000] / per_channel_held[10] - 1;
      auto batch = [&] (int n) {
        for (auto &site : sites)
          if (site->n == n)
            return median (site->batch_held['i']) / n;
        return (double) NAN;
      };
      double ref_change = batch (1000) / batch (10) - 1;
      printf ("  N = 1000 against N = 10, target within 10%%:\n");
      printf ("    own -> last Set / N %+6.1f%%  %s\n", span_change * 100,
              verdict (fabs (span_change), 0.10).c_str ());
      printf ("    held / N            %+6.1f%%  %s\n", held_change * 100,
              verdict (fabs (held_change), 0.10).c_str ());
      printf ("    (i) held / N        %+6.1f%%  (the same writes without the plugin)\n",
              ref_change * 100);
    }

  if (instructions)
    {
      double p = median (counts.per_write['p']), i = median (counts.per_write['i']),
             c = median (counts.per_write['c']);
      printf ("\ninstructions per write (callgrind, whole worker process, median of %d "
              "counts)\n", cg_reps);
      printf ("  plugin %.0f   (i) %.0f   (ii) %.0f\n", p, i, c);
      auto spread = [] (const std::vector<double> &v) {
        auto [lo, hi] = std::minmax_element (v.begin (), v.end ());
        return (*hi / *lo - 1) * 100;
      };
      printf ("  largest spread between counts of one kind: %.2f%%\n",
              std::max ({ spread (counts.per_write['p']), spread (counts.per_write['i']),
                          spread (counts.per_write['c']) }));
      printf ("  plugin/(i) %.3f   plugin/(ii) %.3f   target plugin/(i) <= 1.05: %s\n",
              p / i, p / c, verdict (p / i, 1.05).c_str ());
      double f = median (counts.full_per_channel), b = median (counts.batch_per_channel);
      printf ("  full write of N = %d: %.0f per channel; (i) x N: %.0f per channel;"
              " plugin/(i) %.3f\n", counts.channels, f, b, f / b);
    }
  printf ("\n(the whole run took %.0f s)\n", seconds);
  return 0;
}
