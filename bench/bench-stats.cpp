/*
 * Reduces timing samples to medians with a confidence interval, and judges them against a target.
 * Samples stay grouped by round until a ratio function turns each usable round into one number.
 * estimate() sorts such numbers and takes the interval's ends at the ranks from median_ranks(),
 * decide() compares those ends with the target, and the format functions put the results into
 * words. NAN stands for a value the sample cannot give, and no state is kept between calls.
 */
#include "bench-stats.h"

#include <glib.h>
#include <math.h>

#include <algorithm>
#include <numeric>

/* Of values already sorted, not empty. */
static double
quantile_of_sorted (const std::vector<double> &v, double q)
{
  // A position counted from 0: for the values 1 to 20 and q = 0.1 it is 1.9, so the result is 2 +
  // 0.9 * (3 - 2) = 2.9.
  double at = q * (double) (v.size () - 1);
  size_t below = (size_t) floor (at);
  // Capped because at q = 1, or with a single value, below is already the last index.
  size_t above = std::min (below + 1, v.size () - 1);
  return v[below] + (v[above] - v[below]) * (at - (double) below);
}

double
quantile (std::vector<double> v, double q)
{
  // An empty vector must stop here: size () - 1 would wrap around.
  if (v.empty ())
    return NAN;
  std::sort (v.begin (), v.end ());
  return quantile_of_sorted (v, q);
}

double
median (const std::vector<double> &v)
{
  return quantile (v, 0.5);
}

double
mean (const std::vector<double> &v)
{
  if (v.empty ())
    return NAN;
  return std::accumulate (v.begin (), v.end (), 0.0) / (double) v.size ();
}

std::vector<double>
pooled (const Rounds &rounds)
{
  std::vector<double> all;
  for (auto &r : rounds)
    all.insert (all.end (), r.begin (), r.end ());
  return all;
}

static std::vector<double>
paired_ratios (const Rounds &a, const Rounds &b, double (*aggregate) (const std::vector<double> &),
               double scale)
{
  std::vector<double> ratios;
  // Rounds pair up by index, so a round without samples needs its empty entry to keep later ones
  // aligned.
  for (size_t r = 0; r < std::min (a.size (), b.size ()); r++)
    if (!a[r].empty () && !b[r].empty ())
      ratios.push_back (aggregate (a[r]) / aggregate (b[r]) * scale);
  return ratios;
}

std::vector<double>
round_ratios (const Rounds &a, const Rounds &b, double scale)
{
  return paired_ratios (a, b, median, scale);
}

std::vector<double>
round_sum_ratios (const Rounds &a, const Rounds &b, double scale)
{
  return paired_ratios (a, b, mean, scale);
}

std::vector<double>
round_crossover_ratios (const Rounds &a1, const Rounds &a2, const Rounds &b1, const Rounds &b2)
{
  std::vector<double> ratios;
  size_t n = std::min (std::min (a1.size (), a2.size ()), std::min (b1.size (), b2.size ()));
  // The means are added rather than the samples pooled, so both positions weigh the same whatever
  // their sample counts.
  for (size_t r = 0; r < n; r++)
    if (!a1[r].empty () && !a2[r].empty () && !b1[r].empty () && !b2[r].empty ())
      ratios.push_back ((mean (a1[r]) + mean (a2[r])) / (mean (b1[r]) + mean (b2[r])));
  return ratios;
}

std::vector<double>
round_means (const Rounds &rounds)
{
  std::vector<double> means;
  for (auto &r : rounds)
    if (!r.empty ())
      means.push_back (mean (r));
  return means;
}

MedianRanks
median_ranks (size_t n, double level)
{
  MedianRanks ranks;
  double tail_allowed = (1 - level) / 2;
  /* P(B = 0) = 2^-n, then P(B = k + 1) = P(B = k) (n - k) / (k + 1); the
   * tail P(B < lower) grows with lower. In logarithms: 2^-n underflows for
   * large n. */
  double log_p = -(double) n * log (2.0), tail = 0;
  // Stopping at n / 2 keeps lower below upper. For n = 10 the tail runs 1/1024, 11/1024, 56/1024;
  // the third exceeds 0.025, so lower is 2 and upper 9.
  for (size_t k = 0; k < n / 2; k++)
    {
      tail += exp (log_p);
      if (tail > tail_allowed)
        break;
      /* P(B <= k) = P(B < k + 1) is within the limit: rank k + 1 will do. */
      ranks.lower = k + 1;
      // Set before the next term is added, since the tail that ends the loop is already too large.
      ranks.coverage = 1 - 2 * tail;
      log_p += log ((double) (n - k)) - log ((double) (k + 1));
    }
  if (ranks.lower > 0)
    ranks.upper = n + 1 - ranks.lower;
  return ranks;
}

Estimate
estimate (const std::vector<double> &values)
{
  Estimate e;
  e.n = values.size ();
  if (values.empty ())
    return e;
  std::vector<double> sorted = values;
  std::sort (sorted.begin (), sorted.end ());
  e.median = quantile_of_sorted (sorted, 0.5);
  e.p10 = quantile_of_sorted (sorted, 0.1);
  e.p90 = quantile_of_sorted (sorted, 0.9);
  MedianRanks ranks = median_ranks (sorted.size ());
  if (ranks.lower > 0)
    {
      e.low = sorted[ranks.lower - 1];
      e.high = sorted[ranks.upper - 1];
      e.coverage = ranks.coverage;
    }
  return e;
}

Verdict
decide (const Estimate &e, double target)
{
  Verdict v;
  // Without this return, NAN would fail both comparisons and reach the conversion to size_t below.
  if (std::isnan (e.low) || std::isnan (e.high))
    return v;
  if (e.high <= target)
    v.decision = Decision::MET;
  else if (e.low > target)
    v.decision = Decision::MISSED;
  if (v.decision != Decision::UNDECIDED)
    {
      v.rounds_needed = e.n;
      return v;
    }
  /* The side of the interval that crosses the target must shrink to the
   * median's distance from it. */
  double distance = fabs (e.median - target);
  double half = e.median <= target ? e.high - e.median : e.median - e.low;
  // Width falls with the square root of the count, hence the square: 20 rounds, half 0.10 and
  // distance 0.05 give 20 * 2 * 2 = 80.
  if (distance > 0)
    v.rounds_needed = (size_t) ceil ((double) e.n * (half / distance) * (half / distance));
  return v;
}

std::string
format_estimate (const Estimate &e)
{
  char text[80];
  // Testing one end is enough, as estimate() sets both or neither.
  if (std::isnan (e.low))
    g_snprintf (text, sizeof text, "%.3f [too few: %zu]", e.median, e.n);
  else
    g_snprintf (text, sizeof text, "%.3f [%.3f, %.3f]", e.median, e.low, e.high);
  return text;
}

std::string
format_verdict (const Verdict &v)
{
  switch (v.decision)
    {
    case Decision::MET:
      return "met";
    case Decision::MISSED:
      return "MISSED";
    case Decision::UNDECIDED:
      break;
    }
  if (v.rounds_needed == 0)
    return "undecided (no interval, or the median on the target)";
  return "undecided, ~" + std::to_string (v.rounds_needed) + " would decide";
}
