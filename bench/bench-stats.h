/* The benchmarks' statistics: quantiles, ratios paired per round, the
 * confidence interval of their median and the verdict it gives. */
#pragma once

#include <math.h>
#include <stddef.h>

#include <string>
#include <vector>

/* Samples of one case, kept per round. */
using Rounds = std::vector<std::vector<double>>;

/* The @q quantile of @v, interpolated between the two nearest ranks; NAN
 * when @v is empty. */
double quantile (std::vector<double> v, double q);
double median (const std::vector<double> &v);
double mean (const std::vector<double> &v);
std::vector<double> pooled (const Rounds &rounds);

/* The paired ratios of two cases measured in the same rounds: one per
 * round where both have samples, of the round's median (round_ratios: the
 * single writes, many per round) or mean (round_sum_ratios: the full
 * writes, a few per round in mirrored order, whose sums cancel a steady
 * drift), times @scale. */
std::vector<double> round_ratios (const Rounds &a, const Rounds &b, double scale = 1);
std::vector<double> round_sum_ratios (const Rounds &a, const Rounds &b, double scale = 1);
/* Per round where all four have samples: (mean a1 + mean a2) / (mean b1 +
 * mean b2). For a crossover, a1 and b1 measured in one position, a2 and b2
 * in the other, so that what the position does falls on both sides. */
std::vector<double> round_crossover_ratios (const Rounds &a1, const Rounds &a2, const Rounds &b1,
                                            const Rounds &b2);
/* Per round, the mean of the round's samples. */
std::vector<double> round_means (const Rounds &rounds);

/* The ranks (1-based, into the sorted sample) of the distribution-free
 * confidence interval of the median of @n values: [x(lower), x(upper)],
 * upper = n + 1 - lower, with lower the largest rank whose binomial tail
 * P(B(n, 1/2) < lower) is at most (1 - @level) / 2. Its coverage is at
 * least @level; lower is 0 when @n is too small for any. */
struct MedianRanks
{
  size_t lower = 0, upper = 0;
  double coverage = 0;
};
MedianRanks median_ranks (size_t n, double level = 0.95);

/* The median of @values with its 95 % confidence interval (NAN ends when
 * there are too few values for one), and the 10th and 90th percentiles:
 * the spread of single rounds. */
struct Estimate
{
  size_t n = 0;
  double median = NAN, low = NAN, high = NAN, coverage = 0;
  double p10 = NAN, p90 = NAN;
};
Estimate estimate (const std::vector<double> &values);

/* Against a target "<= @target": met when the interval's upper end is
 * within it, missed when its lower end is above it, undecided otherwise
 * (and when there is no interval). For an undecided one, @rounds_needed is
 * how many values would have decided it at the width seen (the width falls
 * as one over the square root of the count), 0 when the median is on the
 * target (no count would), and for a decided one the count it had. */
enum class Decision
{
  MET,
  MISSED,
  UNDECIDED,
};
struct Verdict
{
  Decision decision = Decision::UNDECIDED;
  size_t rounds_needed = 0;
};
Verdict decide (const Estimate &e, double target);

/* "1.012 [1.003, 1.020]" ("1.012 [too few: 2]" without an interval); and
 * the verdict's words ("met", "MISSED",
 * "undecided, ~45 would decide", "undecided (no interval, or the median on
 * the target)"). */
std::string format_estimate (const Estimate &e);
std::string format_verdict (const Verdict &v);
