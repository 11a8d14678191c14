/*
 * Turns the collected rounds of a BenchRun into text tables on stdout and, on request, into a
 * gnuplot picture. Measurements are looked up through rounds_of, which hands out an empty set for
 * a case that was not measured, so the table code needs no branch of its own for it.
 * arrival_ratios, crossover_ratios and instruction_ratios feed both the full table and the gate,
 * which keeps the two judging the same numbers. The reports only read the run, so call them after
 * the rounds are done. draw_full_writes works apart from the tables, through a temporary directory
 * that it empties and removes itself.
 */
#include "bench-report.h"

#include <glib.h>
#include <glib/gstdio.h>
#include <math.h>
#include <stdio.h>

#include <algorithm>
#include <set>

#include "call-tree.h"
#include "write-kinds.h"

/* A case's rounds, or none. A caller that keeps the result in a reference
 * names the key first: GCC 14's -Wdangling-reference cannot tell that the
 * result never refers to a temporary key, and stops the build. */
static const Rounds &
rounds_of (const Site &site, const std::string &name)
{
  // Static, so that the reference returned for a missing case outlives the call. A reference to a
  // found case points into the site's own map and is good only while that entry stays there.
  static const Rounds none;
  auto it = site.cases.find (name);
  return it == site.cases.end () ? none : it->second;
}

static const Rounds &
rounds_of (const std::map<char, Rounds> &m, char kind)
{
  // The lookup goes through find because operator[] would insert missing letters and cannot be
  // used on a const map.
  static const Rounds none;
  auto it = m.find (kind);
  return it == m.end () ? none : it->second;
}

// The n column is the number of values in v. Callers pass a case's pooled samples, so it counts
// samples and not rounds. A label longer than 56 characters is not cut but pushes the columns to
// the right.
static void
row (const std::string &label, const std::vector<double> &v)
{
  printf ("  %-56s %6zu %10.1f %10.1f\n", label.c_str (), v.size (), median (v),
          quantile (v, 0.99));
}

/* "label   median [low, high]   p10 - p90   verdict": the verdict only with
 * a target. */
static void
estimate_line (const std::string &label, const Estimate &e, const std::string &verdict)
{
  // Joined into one string first, as "0.981-1.034", so that the pair is padded as a single column
  // of 13.
  char spread[40];
  g_snprintf (spread, sizeof spread, "%.3f-%.3f", e.p10, e.p90);
  printf ("  %-50s %-24s %-13s %s\n", label.c_str (), format_estimate (e).c_str (), spread,
          verdict.c_str ());
}

// A target of 0, the default, means that the ratio is shown for information: decide is not called
// and the verdict column stays empty.
static void
ratio_line (const std::string &label, const std::vector<double> &ratios, double target = 0)
{
  Estimate e = estimate (ratios);
  estimate_line (label, e, target > 0 ? format_verdict (decide (e, target)) : "");
}

static std::string
n_label (const Site &site)
{
  return "N = " + std::to_string (site.n);
}

// Needs at least one site, since the first heading takes its N from sites[0], the site on which
// run_rounds makes the single writes.
static void
print_times (const BenchRun &run)
{
  printf ("times in microseconds                                           n     median        p99\n");
  printf ("one write from a host thread (N = %d worker, channel 1), until it returns:\n",
          run.sites[0]->n);
  for (const WriteKind &k : write_kinds)
    if (k.tables & WRITE_IN_SINGLE)
      row (std::string (k.name) + ": " + k.sequence, pooled (rounds_of (run.single.call, k.letter)));
  printf ("one write, until the streamer has the Set:\n");
  for (const WriteKind &k : write_kinds)
    if (k.tables & WRITE_IN_ARRIVAL)
      row (k.name, pooled (rounds_of (run.single.arrival, k.letter)));
  // Microseconds throughout: the worker's nanoseconds were divided by 1000 when the samples were
  // stored, and the streamer's times are used as they came.
  for (auto &s : run.sites)
    {
      const Site &site = *s;
      printf ("full write at an appearance, %s:\n", n_label (site).c_str ());
      row ("plugin: streamer owns its name -> last Set", pooled (rounds_of (site, CASE_SPAN)));
      row ("plugin: main loop held (the appearance's iteration)", pooled (rounds_of (site, CASE_HELD)));
      row ("plugin: main loop busy afterwards (other iterations)", pooled (rounds_of (site, CASE_AFTER)));
      // This row has more samples than the three below it, because both the plain appearances and
      // the crossovers with (i) second add to CASE_P_FIRST. At N = 100 a round has 8 repetitions:
      // 8 plain appearances and 4 such crossovers give 12 samples, against 4 for each of the other
      // three.
      row ("plugin's handler, right after the name change", pooled (rounds_of (site, CASE_P_FIRST)));
      row ("(i) x N, right after the name change", pooled (rounds_of (site, CASE_I_FIRST)));
      row ("plugin's handler, after (i) x N made first", pooled (rounds_of (site, CASE_P_SECOND)));
      row ("(i) x N, after the plugin's handler made first", pooled (rounds_of (site, CASE_I_SECOND)));
      // The same test chose the quiet batches in run_rounds, so the rows match the cases that were
      // measured, with the design site's own selection there.
      for (const WriteKind &k : write_kinds)
        if (in_full_writes (k, site.design))
          {
            const std::string key = kind_case (k.letter);
            const Rounds &quiet = rounds_of (site, key);
            // The limit spreads over many main-loop iterations, so measure_batch stores its
            // first-to-last time under this key, where the other kinds have the longest iteration.
            // The label has to say which of the two it is.
            if (k.letter == KIND_LIMIT)
              row (std::string (k.name) + ": first Set -> last reply", pooled (quiet));
            else
              {
                row (std::string (k.name) + " x N, quiet bus: main loop held", pooled (quiet));
                // A loop case is recorded for each batch kind but printed for (i) alone, whose
                // figure print_ratios sets against (i) right after the name change.
                if (k.letter == KIND_DESIGNED)
                  row ("(i) x N, quiet bus: first write -> last",
                       pooled (rounds_of (site, kind_loop_case (k.letter))));
              }
          }
    }
}

/* The ratios the verdicts rest on, one per round (per count for the
 * instructions): the gate's and the full table's come from here. */
static std::vector<double>
arrival_ratios (const BenchRun &run)
{
  // The plugin is the numerator: 1.05 means that its write takes 5 % longer to reach the streamer
  // than (i) in the same round.
  return round_ratios (rounds_of (run.single.arrival, KIND_PLUGIN),
                       rounds_of (run.single.arrival, KIND_DESIGNED));
}

static std::vector<double>
crossover_ratios (const Site &s)
{
  // Argument order matters: plugin first, plugin second, (i) first, (i) second. Each side appears
  // once in either place, so the cost of coming first after the name change does not fall on one
  // side only.
  return round_crossover_ratios (rounds_of (s, CASE_P_FIRST), rounds_of (s, CASE_P_SECOND),
                                 rounds_of (s, CASE_I_FIRST), rounds_of (s, CASE_I_SECOND));
}

// Entry r of both lists comes from the same repetition of count_instructions, which makes the
// ratios paired: 5070 instructions against 5000 give 1.014. If either kind was not counted, the
// result is empty.
static std::vector<double>
instruction_ratios (const InstructionCounts &counts)
{
  std::vector<double> ratios;
  auto p = counts.per_write.find (KIND_PLUGIN), i = counts.per_write.find (KIND_DESIGNED);
  if (p == counts.per_write.end () || i == counts.per_write.end ())
    return ratios;
  // Stops at the shorter list, so an entry without a partner is left out.
  for (size_t r = 0; r < std::min (p->second.size (), i->second.size ()); r++)
    ratios.push_back (p->second[r] / i->second[r]);
  return ratios;
}

static void
print_ratios (const BenchRun &run)
{
  const SingleWrites &w = run.single;
  printf ("\npaired ratios: median of the rounds' ratios [its 95 %% confidence interval], the\n"
          "spread of single rounds (p10-p90), and the verdict against the target\n");
  printf ("  plugin/(i)                                         median [95 %% CI]          rounds        target <= 1.05\n");
  ratio_line ("one write, setter returned",
              round_ratios (rounds_of (w.call, KIND_PLUGIN), rounds_of (w.call, KIND_DESIGNED)), 1.05);
  ratio_line ("one write, until the streamer has it", arrival_ratios (run), 1.05);
  for (auto &s : run.sites)
    ratio_line ("full write " + n_label (*s) + ", after the change, both orders",
                crossover_ratios (*s), 1.05);

  printf ("  what the order and the situation do (no target)\n");
  for (auto &s : run.sites)
    {
      ratio_line (n_label (*s) + ": plugin/(i), each first after the change",
                  round_sum_ratios (rounds_of (*s, CASE_P_FIRST), rounds_of (*s, CASE_I_FIRST)));
      ratio_line ("  plugin/(i), each second after the change",
                  round_sum_ratios (rounds_of (*s, CASE_P_SECOND), rounds_of (*s, CASE_I_SECOND)));
      // Both sides time just the writes themselves and not the whole iteration around them, so the
      // ratio shows what the situation does to the same work.
      ratio_line ("  (i) first after the change / (i) quiet",
                  round_sum_ratios (rounds_of (*s, CASE_I_FIRST), rounds_of (*s, kind_loop_case (KIND_DESIGNED))));
      // Marked unlike because the plugin's side is the iteration of a real appearance, while (i)
      // runs as a batch on a quiet bus.
      ratio_line ("  plugin held / (i) held quiet (unlike)",
                  round_sum_ratios (rounds_of (*s, CASE_HELD), rounds_of (*s, kind_case (KIND_DESIGNED))));
    }

  printf ("  plugin/(ii), plugin/kept proxy and plugin/limit (the plugin's main loop held;\n"
          "  the limit from its first Set to its last reply)\n");
  ratio_line ("one write, setter returned, plugin/(ii)",
              round_ratios (rounds_of (w.call, KIND_PLUGIN), rounds_of (w.call, KIND_CONNECTION)));
  ratio_line ("one write, until the streamer has it, plugin/(ii)",
              round_ratios (rounds_of (w.arrival, KIND_PLUGIN), rounds_of (w.arrival, KIND_CONNECTION)));
  // Each letter listed here needs an entry that write_kind can find, as its result is dereferenced
  // for the name.
  for (auto &s : run.sites)
    for (char k : { KIND_CONNECTION, KIND_KEPT_PROXY, KIND_LIMIT })
      ratio_line ("full write " + n_label (*s) + ", plugin/" + write_kind (k)->name,
                  round_sum_ratios (rounds_of (*s, CASE_HELD), rounds_of (*s, kind_case (k))));
}

// Gives the first site with exactly n channels, or nullptr when that size was not part of the run,
// so callers test the result. The run keeps ownership.
static const Site *
site_of (const BenchRun &run, int n)
{
  for (auto &s : run.sites)
    if (s->n == n)
      return s.get ();
  return nullptr;
}

static void
print_per_channel (const BenchRun &run)
{
  printf ("\nper-channel cost of the full write (medians / N)   own -> last Set     held   (i) held"
          "    limit\n");
  // The pooled median of the whole write is divided by N: 25000 us at N = 100 is printed as 250.0
  // per channel.
  for (auto &s : run.sites)
    printf ("  %-48s %12.1f %8.1f %10.1f %8.1f\n", n_label (*s).c_str (),
            median (pooled (rounds_of (*s, CASE_SPAN))) / s->n,
            median (pooled (rounds_of (*s, CASE_HELD))) / s->n,
            median (pooled (rounds_of (*s, kind_case (KIND_DESIGNED)))) / s->n,
            median (pooled (rounds_of (*s, kind_case (KIND_LIMIT)))) / s->n);
  // Growth needs both ends of the range; a run without either size ends the section after the
  // table above.
  const Site *s10 = site_of (run, 10), *s1000 = site_of (run, 1000);
  if (s10 == nullptr || s1000 == nullptr)
    return;
  printf ("  growth: per channel at N = 1000 over N = 10, paired per round      target <= 1.10\n");
  // The factor 10/1000 turns a ratio of whole writes into one per channel. If N = 1000 takes 105
  // times as long as N = 10, the line shows 105 * 0.01 = 1.05, which is under the target of 1.10.
  for (auto c : { std::make_pair (&CASE_SPAN, "plugin, own -> last Set"),
                  std::make_pair (&CASE_HELD, "plugin, main loop held") })
    ratio_line (c.second, round_sum_ratios (rounds_of (*s1000, *c.first),
                                            rounds_of (*s10, *c.first), 10.0 / 1000), 1.10);
  // Given without a target, as a reference: growth seen here too does not come from the plugin.
  ratio_line ("(i) x N, held (the same writes without the plugin)",
              round_sum_ratios (rounds_of (*s1000, kind_case (KIND_DESIGNED)),
                               rounds_of (*s10, kind_case (KIND_DESIGNED)), 10.0 / 1000));
}

static void
print_designs (const BenchRun &run)
{
  // start_sites sets design_site only when one of the sizes equals the design channel count;
  // otherwise there is no table to print.
  if (run.design_site == nullptr)
    return;
  const Site &d = *run.design_site;
  printf ("\nwhat each design costs: bus calls per write (awaited + sent without reply), one\n"
          "write from a host thread, and the full write of N = %d on the main loop\n", d.n);
  printf ("  %-58s %6s  %-36s %10s %10s %11s\n", "design", "calls", "which", "write, us",
          "full, ms", "full/plugin");
  const Rounds &plugin_full = rounds_of (d, CASE_HELD);
  for (const WriteKind &k : write_kinds)
    {
      // The plugin is let in by its letter, whatever its table flags, because it is the baseline
      // of the last column and needs a row of its own.
      bool in_full = (k.tables & (WRITE_IN_FULL | WRITE_IN_DESIGN_FULL)) || k.letter == KIND_PLUGIN;
      if (!in_full)
        continue;
      const std::string key = kind_case (k.letter);
      // The plugin's full write is recorded by the appearances under CASE_HELD, while the other
      // kinds have theirs from the quiet batches.
      const Rounds &full = k.letter == KIND_PLUGIN ? plugin_full : rounds_of (d, key);
      auto t = run.trips.find (k.letter);
      // The question marks stay for a kind whose bus calls were not counted.
      std::string calls = "?", names = "?";
      if (t != run.trips.end ())
        {
          /* The limit's trips are of the whole pipeline: one Set each. */
          calls = k.letter == KIND_LIMIT ? "1+0"
                                  : std::to_string (t->second.awaited) + "+" +
                                        std::to_string (t->second.unanswered);
          names = t->second.names;
        }
      // A kind that is not among the single writes shows its share of the full write instead: a
      // median of 20000 us at N = 100 gives 200.0. That is not the time of a lone write.
      double one = (k.tables & WRITE_IN_SINGLE) ? median (pooled (rounds_of (run.single.call, k.letter)))
                                                : median (pooled (full)) / d.n;
      char ratio[16];
      g_snprintf (ratio, sizeof ratio, "%.3f", median (round_sum_ratios (full, plugin_full)));
      printf ("  %-58s %6s  %-36s %10.1f %10.1f %11s\n",
              (std::string (k.name) + " (" + k.sequence + ")").c_str (),
              calls.c_str (), names.c_str (), one, median (pooled (full)) / 1e3, ratio);
    }
  // The limit's row has a fixed "1+0", so the calls really counted for its pipeline are given
  // here.
  auto l = run.trips.find (KIND_LIMIT);
  if (l != run.trips.end ())
    printf ("  (limit: %lld Sets for N = %d, all %s; its write column is the full write / N)\n",
            l->second.awaited, d.n, l->second.names.c_str ());
}

// The rows add up to the last line. With 90000 for the whole process, 60000 in the functions'
// calls of which 55000 are listed, and 4000 in the host, the lines read 55000 in all, then 5000,
// 4000 and 26000. A new line must be subtracted from one of the others to keep that sum.
static void
print_attribution (const Attribution &a, double whole_p, double whole_i)
{
  if (!a.done)
    {
      printf ("  (no per-function attribution: %s)\n", a.why_not.c_str ());
      return;
    }
  printf ("\nwhere the plugin's instructions go, per write (callgrind's inclusive costs of the\n"
          "calls the plugin's functions make, against those designed_write makes for (i))\n");
  printf ("  %-40s %10s %10s %10s\n", "", "plugin", "(i)", "difference");
  // A function that only one side calls costs 0 on the other, so its difference is its full cost.
  auto cost_in = [] (const std::map<std::string, double> &m, const std::string &name) {
    auto it = m.find (name);
    return it == m.end () ? 0.0 : it->second;
  };
  // The set merges the names of both sides, so a function that both call gets one row.
  std::set<std::string> names;
  double total_p = 0, total_i = 0;
  for (auto &c : a.plugin)
    names.insert (c.first), total_p += c.second;
  for (auto &c : a.designed)
    names.insert (c.first), total_i += c.second;
  std::vector<std::pair<double, std::string>> order;
  // The negated difference makes the ascending sort put the largest gap first, whichever side is
  // dearer: -900 comes before -120. Equal gaps fall back to the name, which keeps the output
  // stable.
  for (auto &n : names)
    order.push_back ({ -fabs (cost_in (a.plugin, n) - cost_in (a.designed, n)), n });
  std::sort (order.begin (), order.end ());
  double shown_p = 0, shown_i = 0;
  size_t shown = 0;
  for (auto &o : order)
    {
      double pc = cost_in (a.plugin, o.second), ic = cost_in (a.designed, o.second);
      // At most the first 14 entries are listed, and of those just the ones that differ by 50
      // instructions or more. What is skipped is not added to shown_p and shown_i and so ends up
      // in "everything else".
      if (shown++ >= 14 || fabs (pc - ic) < 50)
        continue;
      shown_p += pc, shown_i += ic;
      printf ("  %-40s %10.0f %10.0f %+10.0f\n", o.second.c_str (), pc, ic, pc - ic);
    }
  auto line = [] (const char *label, double p, double i) {
    printf ("  %-40s %10.0f %10.0f %+10.0f\n", label, p, i, p - i);
  };
  line ("everything else they call", total_p - shown_p, total_i - shown_i);
  line ("the host's setter and notify / the call", a.host_p, a.host_i);
  // The whole is a median over the counts, while the attribution comes from the last dump of each
  // kind. This remainder takes up the difference between them as well.
  line ("rest of the process (other threads, loop)", whole_p - total_p - a.host_p,
        whole_i - total_i - a.host_i);
  line ("whole process (median count)", whole_p, whole_i);
}

static void
print_instructions (const InstructionCounts &counts)
{
  // NAN rather than 0 for a kind without counts, so that it cannot be read as a free write.
  auto med = [&] (char k) {
    auto it = counts.per_write.find (k);
    return it == counts.per_write.end () ? NAN : median (it->second);
  };
  size_t reps = counts.per_write.count (KIND_PLUGIN) ? counts.per_write.at (KIND_PLUGIN).size () : 0;
  printf ("\ninstructions per write (callgrind, whole worker process, %zu counts of %d writes"
          " each)\n ", reps, counts.writes);
  for (const WriteKind &k : write_kinds)
    if (k.tables & WRITE_IN_SINGLE)
      printf (" %s %.0f ", k.name, med (k.letter));
  printf ("\n");
  ratio_line ("plugin/(i), paired per count", instruction_ratios (counts), 1.05);
  // The lists already hold counts divided by the number of channels. The f / b printed below is a
  // ratio of two medians, not paired per count as in the line above.
  double f = median (counts.full_per_channel), b = median (counts.batch_per_channel),
         l = median (counts.limit_per_channel);
  printf ("  full write of N = %d, per channel: plugin %.0f, (i) x N %.0f (plugin/(i) %.3f),"
          " limit %.0f\n", counts.channels, f, b, f / b, l);
  if (counts.attribution)
    print_attribution (*counts.attribution, med (KIND_PLUGIN), med (KIND_DESIGNED));
}

/* ---- The gate ---- */

struct GateVerdict
{
  std::string what;   /* its name in the closing line */
  std::string option; /* the option that gives it more values */
  // The highest plugin/(i) ratio that is still within the target; decide compares the estimate
  // with it.
  double target;
  Estimate estimate;
  Verdict verdict;
};

static std::vector<GateVerdict>
gate_verdicts (const BenchRun &run, const InstructionCounts &counts)
{
  // Stands in when the run has no site of gate_channels: its empty cases give an estimate without
  // values, and the full write keeps its place in the list.
  static const Site none;
  const Site *s = site_of (run, gate_channels);
  std::vector<GateVerdict> v = {
    { "instructions per write", "--callgrind-reps", 1.02, estimate (instruction_ratios (counts)), {} },
    { "one write until the streamer has it", "--rounds", 1.05, estimate (arrival_ratios (run)), {} },
    { "full write N = " + std::to_string (gate_channels), "--rounds", 1.05,
      estimate (crossover_ratios (s ? *s : none)), {} },
  };
  // The entries start with an empty verdict; it is filled here, once estimate and target are both
  // in place.
  for (GateVerdict &g : v)
    g.verdict = decide (g.estimate, g.target);
  return v;
}

/* "met", "MISSED", or "undecided, ~29 would decide (--rounds=29)". */
static std::string
gate_words (const GateVerdict &g)
{
  std::string words = format_verdict (g.verdict);
  // The hint appears only when a number of rounds could be worked out, and names the option that
  // applies: more callgrind counts for the instructions, more rounds for the times.
  if (g.verdict.decision == Decision::UNDECIDED && g.verdict.rounds_needed > 0)
    words += " (" + g.option + "=" + std::to_string (g.verdict.rounds_needed) + ")";
  return words;
}

static std::string
target_text (const GateVerdict &g)
{
  char text[16];
  g_snprintf (text, sizeof text, "<= %.2f", g.target);
  return text;
}

/* "PREFIX: 2 met, 1 undecided, 0 MISSED | instructions per write 1.014
 * [1.011, 1.016] <= 1.02 met | ...": the counts first, for a reader that
 * checks the line. */
static size_t
print_gate_line (const char *prefix, const std::vector<GateVerdict> &verdicts)
{
  // Undecided is not counted but derived below, as what is neither MET nor MISSED: 3 verdicts with
  // 2 met and 0 missed leave 1.
  size_t met = 0, missed = 0;
  std::string each;
  for (const GateVerdict &g : verdicts)
    {
      met += g.verdict.decision == Decision::MET;
      missed += g.verdict.decision == Decision::MISSED;
      each += " | " + g.what + " " + format_estimate (g.estimate) + " " + target_text (g) + " " +
              gate_words (g);
    }
  printf ("%s: %zu met, %zu undecided, %zu MISSED%s\n", prefix, met,
          verdicts.size () - met - missed, missed, each.c_str ());
  return missed;
}

static void
print_heading (const char *title, const ReportHeader &h)
{
  printf ("\n%s\n", title);
  printf ("  commit %s, %s, %s\n", h.commit.c_str (), h.date.c_str (), h.machine.c_str ());
  printf ("  %s; load average (1, 5, 15 min) %s at the start, %s at the end\n", h.cpus.c_str (),
          h.load_before.c_str (), h.load_after.c_str ());
}

size_t
print_gate_report (const BenchRun &run, const ReportHeader &h, const InstructionCounts &counts)
{
  print_heading ("Rotation benchmarks: the gate", h);
  // Ranks are worked out twice, because the times are paired per round and the instructions per
  // callgrind count, and the two numbers are set by different options.
  MedianRanks ranks = median_ranks ((size_t) run.rounds);
  std::vector<double> ratios = instruction_ratios (counts);
  MedianRanks count_ranks = median_ranks (ratios.size ());
  printf ("  %d rounds of the single writes (N = %d worker) and of the full write of N = %d,\n"
          "  side by side; %zu counts of %d writes of each under callgrind. Each ratio is\n"
          "  paired per round (per count); its median's 95 %% interval is distribution-free\n"
          "  (ranks %zu and %zu of %d rounds, %.1f %%; %zu and %zu of %zu counts, %.1f %%), as in\n"
          "  the full run. MISSED when the interval is wholly above the target, met when it\n"
          "  is within it, undecided otherwise (with the rounds that would decide it)\n",
          run.rounds, run.sites.empty () ? 0 : run.sites[0]->n, gate_channels, ratios.size (),
          counts.writes, ranks.lower, ranks.upper, run.rounds, ranks.coverage * 100,
          count_ranks.lower, count_ranks.upper, ratios.size (), count_ranks.coverage * 100);
  // The time under callgrind is not measured by itself: it is what the timed part leaves of the
  // total.
  printf ("  the run took %.0f s (%.0f s timed, %.0f s under callgrind)\n\n", h.seconds,
          h.timed_seconds, h.seconds - h.timed_seconds);

  printf ("times in microseconds                                           n     median        p99\n");
  printf ("one write, until the streamer has the Set:\n");
  for (char k : { KIND_PLUGIN, KIND_DESIGNED })
    row (write_kind (k)->name, pooled (rounds_of (run.single.arrival, k)));
  if (const Site *s = site_of (run, gate_channels))
    {
      printf ("full write at an appearance, %s:\n", n_label (*s).c_str ());
      row ("plugin's handler, right after the name change", pooled (rounds_of (*s, CASE_P_FIRST)));
      row ("(i) x N, right after the name change", pooled (rounds_of (*s, CASE_I_FIRST)));
      row ("plugin's handler, after (i) x N made first", pooled (rounds_of (*s, CASE_P_SECOND)));
      row ("(i) x N, after the plugin's handler made first", pooled (rounds_of (*s, CASE_I_SECOND)));
    }
  auto med = [&] (char k) {
    auto it = counts.per_write.find (k);
    return it == counts.per_write.end () ? NAN : median (it->second);
  };
  printf ("instructions per write (callgrind, whole worker process, median count): plugin %.0f,"
          " (i) %.0f\n", med (KIND_PLUGIN), med (KIND_DESIGNED));

  std::vector<GateVerdict> verdicts = gate_verdicts (run, counts);
  printf ("\nplugin/(i)                                           median [95 %% CI]          rounds        target\n");
  for (const GateVerdict &g : verdicts)
    estimate_line (g.what, g.estimate, target_text (g) + " " + gate_words (g));
  printf ("\n");
  // Printed last, so that the closing line ends the output; its number of MISSED verdicts is the
  // return value.
  return print_gate_line ("bench gate", verdicts);
}

void
print_report (const BenchRun &run, const ReportHeader &h, const InstructionCounts *counts)
{
  print_heading ("Rotation benchmarks", h);
  MedianRanks ranks = median_ranks ((size_t) run.rounds);
  printf ("  %d rounds; every round measures every case at every N side by side. A ratio is\n"
          "  paired per round; its median's 95 %% interval is distribution-free, from order\n"
          "  statistics (of %d rounds: the ratios of ranks %zu and %zu, %.1f %% coverage).\n"
          "  A target is met when the interval is within it, MISSED when it is wholly above,\n"
          "  undecided otherwise, with how many rounds would decide it at the width seen\n",
          run.rounds, run.rounds, ranks.lower, ranks.upper, ranks.coverage * 100);
  printf ("  the run took %.0f s (%.0f s timed, %.0f s under callgrind)\n\n", h.seconds,
          h.timed_seconds, h.seconds - h.timed_seconds);
  print_times (run);
  print_ratios (run);
  print_per_channel (run);
  print_designs (run);
  if (counts != nullptr)
    print_instructions (*counts);
  // The gate's line needs the instruction counts and a site of gate_channels, so it is left out if
  // either is absent. Its prefix differs from the gate report's, which lets a reader tell the two
  // lines apart, and the number of misses is dropped here.
  if (counts != nullptr && site_of (run, gate_channels) != nullptr)
    {
      printf ("\n");
      print_gate_line ("bench gate, of this run's rounds", gate_verdicts (run, *counts));
    }
}

/* ---- The picture ---- */

bool
draw_full_writes (const BenchRun &run, const ReportHeader &h, const std::string &path,
                  std::string *error)
{
  g_autofree gchar *gnuplot = g_find_program_in_path ("gnuplot");
  if (gnuplot == nullptr)
    {
      *error = "gnuplot not found";
      return false;
    }
  // A fresh directory per call, so two runs at once do not overwrite each other's data and script.
  g_autofree gchar *dir = g_dir_make_tmp ("rotation-bench-plot-XXXXXX", nullptr);
  if (dir == nullptr)
    {
      *error = "no temporary directory";
      return false;
    }
  /* One series per design, in milliseconds: the plugin's main-loop hold and
   * every kind of the full writes at every N, each point the median over the
   * rounds of each round's mean and its 95 % interval; the points of one N
   * are set slightly apart so that their bars do not cover each other. */
  struct Series
  {
    std::string title, case_key;
  };
  // The plugin goes in by hand as series 0, since its time is stored under CASE_HELD and not under
  // a key made from its letter.
  std::vector<Series> series = { { std::string (write_kind (KIND_PLUGIN)->name) +
                                       " (main loop held)",
                                   CASE_HELD } };
  for (const WriteKind &k : write_kinds)
    if (k.tables & WRITE_IN_FULL)
      series.push_back ({ k.name, kind_case (k.letter) });
  std::string data_path = std::string (dir) + "/full-writes.dat";
  std::string data;
  // Each series becomes one gnuplot data block. A block ends with two blank lines, and the script
  // picks it by "index", so the blocks must stay in the order of the series vector.
  for (size_t s = 0; s < series.size (); s++)
    {
      data += "# " + series[s].title + "\n";
      for (auto &site : run.sites)
        {
          Estimate e = estimate (round_means (rounds_of (*site, series[s].case_key)));
          if (e.n == 0)
            continue;
          // A constant factor is a constant distance on the logarithmic axis. Series 0 at N = 100
          // lands on 100 * 1.06^-2 = 89.0, series 2 on 100 and series 4 on 112.4. The cast comes
          // before the subtraction because an unsigned s - 2 would wrap for the first two series.
          double x = site->n * pow (1.06, (double) s - 2);
          char line[128];
          // Columns are x, median, low and high, in milliseconds. Without an interval both ends
          // fall back to the median, which draws a bar of no length instead of writing "nan".
          g_snprintf (line, sizeof line, "%g %g %g %g\n", x, e.median / 1e3,
                      (std::isnan (e.low) ? e.median : e.low) / 1e3,
                      (std::isnan (e.high) ? e.median : e.high) / 1e3);
          data += line;
        }
      data += "\n\n";
    }
  bool png = g_str_has_suffix (path.c_str (), ".png");
  std::string script =
      std::string (png ? "set terminal pngcairo size 760,520 font 'sans,11'\n"
                       : "set terminal svg size 760,520 dynamic font 'sans,13' background '#ffffff'\n") +
      "set output '" + path + "'\n"
      "set title \"The full write at an appearance against the channel count\\n"
      "{/*0.8 commit " + h.commit + ", " + h.date + "; medians over " +
      std::to_string (run.rounds) + " rounds with their 95 % intervals}\"\n"
      "set logscale xy\n"
      "set xlabel 'channels N'\n"
      "set ylabel 'time (ms)'\n"
      "set xrange [0.7:1500]\n"
      "set format y '%g'\n"
      "set grid xtics ytics mytics lc rgb '#dddddd'\n"
      "set key bottom right box opaque\n"
      "set pointsize 0.8\n"
      "plot ";
  const char *colours[] = { "#c0392b", "#2c3e50", "#27ae60", "#8e44ad", "#e67e22" };
  // The columns 1:2:3:4 follow the order written to the data file. All series share one plot
  // command, hence the comma before each but the first, and the colours repeat from the sixth
  // series on.
  for (size_t s = 0; s < series.size (); s++)
    script += std::string (s ? ", " : "") + "'" + data_path + "' index " + std::to_string (s) +
              " using 1:2:3:4 with yerrorlines lw 1.5 pt 7 lc rgb '" +
              colours[s % G_N_ELEMENTS (colours)] +
              "' title '" + series[s].title + "'";
  script += "\n";
  std::string script_path = std::string (dir) + "/full-writes.gp";
  bool ok = g_file_set_contents (data_path.c_str (), data.c_str (), -1, nullptr) &&
            g_file_set_contents (script_path.c_str (), script.c_str (), -1, nullptr);
  gint status = 1;
  g_autofree gchar *err = nullptr;
  if (ok)
    {
      // The program is started directly with its full path, without a shell, so the script's path
      // needs no quoting.
      const gchar *argv[] = { gnuplot, script_path.c_str (), nullptr };
      // A successful spawn only says that gnuplot ran; the exit status tells whether it accepted
      // the script. Its stderr is kept for the error message.
      ok = g_spawn_sync (nullptr, (gchar **) argv, nullptr, G_SPAWN_STDOUT_TO_DEV_NULL, nullptr,
                         nullptr, nullptr, &err, &status, nullptr) &&
           g_spawn_check_exit_status (status, nullptr);
    }
  // err is still null if the files could not be written or the program did not start, and then the
  // message has no detail.
  if (!ok)
    *error = "gnuplot failed" + (err ? ": " + std::string (err) : std::string ());
  // Runs on failure too. The files go first, because g_rmdir removes only an empty directory.
  g_unlink (data_path.c_str ());
  g_unlink (script_path.c_str ());
  g_rmdir (dir);
  return ok;
}
