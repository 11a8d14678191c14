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
 * it prints the table (bench-report.cpp); with --instructions it also
 * counts instructions per write under callgrind, with --plot it draws the
 * full writes. With --gate it measures only what the gate's verdicts rest
 * on (bench-report.h) and exits 1 when one of them is MISSED.
 *
 * The parts: bench-sites.cpp the sites and rounds, bench-stats.cpp the
 * statistics, call-tree.cpp callgrind_annotate's call tree, bench-report.cpp
 * the table and the picture, write-kinds.h the kinds of write. */
#include <glib.h>
#include <sched.h>
#include <stdio.h>
#include <sys/utsname.h>

#include <algorithm>
#include <sstream>

#include "bench-report.h"
#include "bench-sites.h"
#include "call-tree.h"
#include "write-kinds.h"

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

/* "nproc 15 (4 allowed to this run: 8-11)". */
static std::string
cpus (void)
{
  cpu_set_t set;
  CPU_ZERO (&set);
  std::string text = "nproc " + std::to_string (g_get_num_processors ());
  if (sched_getaffinity (0, sizeof set, &set) != 0)
    return text;
  std::string list;
  for (int c = 0; c < CPU_SETSIZE; c++)
    if (CPU_ISSET (c, &set))
      {
        int end = c;
        while (end + 1 < CPU_SETSIZE && CPU_ISSET (end + 1, &set))
          end++;
        list += (list.empty () ? "" : ",") + std::to_string (c) +
                (end > c ? "-" + std::to_string (end) : "");
        c = end;
      }
  return text + " (" + std::to_string (CPU_COUNT (&set)) + " allowed to this run: " + list + ")";
}

/* The first three fields of /proc/loadavg. */
static std::string
load_average (void)
{
  g_autofree gchar *text = nullptr;
  if (!g_file_get_contents ("/proc/loadavg", &text, nullptr, nullptr))
    return "unknown";
  std::istringstream words (text);
  std::string a, b, c;
  words >> a >> b >> c;
  return a + " " + b + " " + c;
}

int
main (int argc, char **argv)
{
  gboolean instructions = FALSE, gate = FALSE;
  /* G_MININT: not given (the full run's default, or the gate's). */
  gint rounds = G_MININT, fwd_per_round = 100, cg_reps = G_MININT, cg_channels = 100,
       design_channels = G_MININT;
  g_autofree gchar *sizes_text = nullptr, *commit = nullptr;
  g_auto (GStrv) plots = nullptr;
  GOptionEntry entries[] = {
    { "sizes", 0, 0, G_OPTION_ARG_STRING, &sizes_text, "Channel counts of the full write (1,10,100,1000)", "N,N,..." },
    { "rounds", 0, 0, G_OPTION_ARG_INT, &rounds, "Measured rounds (20; the gate's 30)", "R" },
    { "fwd-per-round", 0, 0, G_OPTION_ARG_INT, &fwd_per_round,
      "Forwarded changes per round, each with one write of each other kind (100)", "K" },
    { "design-channels", 0, 0, G_OPTION_ARG_INT, &design_channels,
      "Channel count whose full write is also made in the other designs (1000)", "N" },
    { "instructions", 0, 0, G_OPTION_ARG_NONE, &instructions,
      "Also count instructions per write under callgrind", nullptr },
    { "callgrind-reps", 0, 0, G_OPTION_ARG_INT, &cg_reps, "Repetitions of each count (10; the gate's 30)", "R" },
    { "callgrind-channels", 0, 0, G_OPTION_ARG_INT, &cg_channels,
      "Channels of the counted full write (100)", "N" },
    { "commit", 0, 0, G_OPTION_ARG_STRING, &commit, "The commit measured, for the header", "ID" },
    { "gate", 0, 0, G_OPTION_ARG_NONE, &gate,
      "Only the verdicts that guard a write's cost (instructions per write, one write until "
      "the streamer has it, the full write of 100 channels); exit 1 when one is MISSED",
      nullptr },
    { "plot", 0, 0, G_OPTION_ARG_FILENAME_ARRAY, &plots,
      "Also draw the full writes against N into this SVG file, or PNG for a name in .png "
      "(needs gnuplot; may be given more than once)", "PATH" },
    { nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr },
  };
  g_autoptr (GOptionContext) context = g_option_context_new ("- the rotation benchmarks");
  g_option_context_add_main_entries (context, entries, nullptr);
  g_option_context_add_group (context, stand_in_path_options (&bench_paths));
  g_autoptr (GError) error = nullptr;
  if (!g_option_context_parse (context, &argc, &argv, &error))
    {
      fprintf (stderr, "%s\n", error->message);
      return 2;
    }
  std::string missing = missing_paths (
      bench_paths, NEEDS_WORKER | NEEDS_PLUGIN | NEEDS_STREAMER | NEEDS_BUS_CONFIG);
  if (!missing.empty ())
    {
      fprintf (stderr, "%s\n", missing.c_str ());
      return 2;
    }
  if (gate && (sizes_text || plots || design_channels != G_MININT))
    {
      fprintf (stderr, "--gate measures its own channel counts and draws nothing: not with "
                       "--sizes, --design-channels or --plot\n");
      return 2;
    }
  if (design_channels == G_MININT)
    design_channels = 1000;
  /* The gate's rounds are short, and its counts cost little: more of them
   * narrow its intervals. A count now and then meets the worker's other
   * threads at work (1 to 2 % more), and of 10 counts the interval's upper
   * end is the second largest. */
  if (rounds == G_MININT)
    rounds = gate ? 30 : 20;
  if (cg_reps == G_MININT)
    cg_reps = gate ? 30 : 10;
  /* The gate's verdicts include the instruction counts. */
  instructions = instructions || gate;
  if (rounds < 1 || (instructions && cg_reps < 1))
    {
      fprintf (stderr, "--rounds and --callgrind-reps take at least 1\n");
      return 2;
    }
  if (instructions)
    {
      g_autofree gchar *valgrind = g_find_program_in_path ("valgrind");
      if (valgrind == nullptr)
        die ("--instructions needs valgrind");
      bench_valgrind = valgrind;
    }
  /* The gate: the single writes in the N = 1 worker and the full write of
   * gate_channels, its appearance and crossover alone; the plugin's and
   * (i)'s instruction counts alone. */
  std::vector<int> sizes;
  RoundPlan plan;
  plan.rounds = rounds;
  plan.fwd_per_round = fwd_per_round;
  CountPlan count_plan;
  count_plan.reps = cg_reps;
  count_plan.channels = cg_channels;
  if (gate)
    {
      sizes = { 1, gate_channels };
      design_channels = 0; /* none makes the other designs' full writes */
      plan.full_write_sizes = { gate_channels };
      plan.without_quiet_kinds = true;
      count_plan.kinds = { KIND_PLUGIN, KIND_DESIGNED };
      count_plan.full_writes = count_plan.attribute = false;
    }
  else
    {
      g_auto (GStrv) words = g_strsplit (sizes_text ? sizes_text : "1,10,100,1000", ",", -1);
      for (gchar **w = words; *w; w++)
        sizes.push_back (atoi (*w));
      std::sort (sizes.begin (), sizes.end ());
      count_plan.kinds = write_kinds_in (WRITE_IN_SINGLE);
    }

  ReportHeader header;
  header.commit = commit ? commit : "unknown";
  g_autoptr (GDateTime) now = g_date_time_new_now_utc ();
  g_autofree gchar *date = g_date_time_format (now, "%Y-%m-%d %H:%M UTC");
  header.date = date;
  struct utsname uts;
  uname (&uts);
  header.machine = "CPU \"" + cpu_model () + "\", " + uts.sysname + " " + uts.release;
  header.cpus = cpus ();
  header.load_before = load_average ();

  auto started = g_get_monotonic_time ();
  BenchRun run;
  start_sites (run, sizes, design_channels);
  run_rounds (run, plan);
  stop_sites (run);
  header.timed_seconds = (double) (g_get_monotonic_time () - started) / 1e6;

  InstructionCounts counts;
  if (instructions)
    counts = count_instructions (count_plan);
  header.seconds = (double) (g_get_monotonic_time () - started) / 1e6;
  header.load_after = load_average ();

  if (gate)
    return print_gate_report (run, header, counts) > 0 ? 1 : 0;
  print_report (run, header, instructions ? &counts : nullptr);
  for (gchar **plot = plots; plot != nullptr && *plot != nullptr; plot++)
    {
      std::string why;
      if (draw_full_writes (run, header, *plot, &why))
        printf ("\nthe full writes against N: %s\n", *plot);
      else
        fprintf (stderr, "rotation-bench: no picture: %s\n", why.c_str ());
    }
  return 0;
}
