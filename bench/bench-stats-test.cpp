/* The benchmarks' statistics against cases worked out by hand: the ranks of
 * the median's interval (from binomial tables), the interval they pick from
 * a sample, the verdict and the rounds it asks for, and the pairing of
 * rounds. */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "bench-stats.h"

namespace
{

/* n, the 1-based ranks of the 95 % interval, its coverage (the published
 * tables of the sign test's interval: 1 - 2 P(B(n, 1/2) < lower)). */
struct RanksCase
{
  size_t n, lower, upper;
  double coverage;
};

TEST (MedianInterval, RanksMatchTheBinomialTables)
{
  const RanksCase cases[] = {
    { 5, 0, 0, 0 },             /* 2 * 2^-5 = 0.0625 > 0.05: no interval */
    { 6, 1, 6, 1 - 2.0 / 64 },  /* the extremes */
    { 8, 1, 8, 1 - 2.0 / 256 }, /* P(B <= 1) = 9/256 > 0.025: still the extremes */
    { 9, 2, 8, 1 - 20.0 / 512 },
    { 10, 2, 9, 1 - 22.0 / 1024 },
    { 20, 6, 15, 1 - 2 * 21700.0 / 1048576 },
    { 100, 40, 61, 0.9648 },
  };
  for (const RanksCase &c : cases)
    {
      MedianRanks r = median_ranks (c.n);
      EXPECT_EQ (r.lower, c.lower) << "n = " << c.n;
      EXPECT_EQ (r.upper, c.upper) << "n = " << c.n;
      EXPECT_NEAR (r.coverage, c.coverage, 5e-4) << "n = " << c.n;
    }
}

TEST (MedianInterval, TakesThoseRanksOfTheSortedValues)
{
  /* 1..20 in a shuffled order: the interval is [6, 15] whatever the order. */
  std::vector<double> v;
  for (int i = 1; i <= 20; i++)
    v.push_back (i);
  std::shuffle (v.begin (), v.end (), std::mt19937 (7));
  Estimate e = estimate (v);
  EXPECT_EQ (e.n, 20u);
  EXPECT_DOUBLE_EQ (e.median, 10.5);
  EXPECT_DOUBLE_EQ (e.low, 6);
  EXPECT_DOUBLE_EQ (e.high, 15);
  /* The spread of single values: p10 and p90 interpolated between ranks. */
  EXPECT_DOUBLE_EQ (e.p10, 2.9);
  EXPECT_DOUBLE_EQ (e.p90, 18.1);

  Estimate few = estimate ({ 1, 2, 3, 4, 5 });
  EXPECT_DOUBLE_EQ (few.median, 3);
  EXPECT_TRUE (std::isnan (few.low) && std::isnan (few.high));
}

/* The decision against a target of 1.05 for intervals of 20 rounds. */
struct DecisionCase
{
  double median, low, high;
  Decision decision;
  size_t rounds_needed;
};

TEST (Verdict, FromTheIntervalAndTheRoundsThatWouldDecide)
{
  const DecisionCase cases[] = {
    { 1.01, 1.00, 1.03, Decision::MET, 20 },
    { 1.02, 1.00, 1.05, Decision::MET, 20 },       /* the upper end on the target */
    { 1.09, 1.06, 1.12, Decision::MISSED, 20 },
    { 1.07, 1.05, 1.09, Decision::UNDECIDED, 20 }, /* the lower end on it: not above */
    { 1.00, 0.97, 1.10, Decision::UNDECIDED, 80 }, /* upper half 0.10, 0.05 to go: 4 x */
    { 1.06, 1.03, 1.08, Decision::UNDECIDED, 180 }, /* lower half 0.03, 0.01 to go: 9 x */
    { 1.05, 1.00, 1.10, Decision::UNDECIDED, 0 },  /* on the target: no count decides */
    { 1.00, NAN, NAN, Decision::UNDECIDED, 0 },    /* no interval */
  };
  for (const DecisionCase &c : cases)
    {
      Estimate e;
      e.n = 20;
      e.median = c.median, e.low = c.low, e.high = c.high;
      Verdict v = decide (e, 1.05);
      EXPECT_EQ (v.decision, c.decision) << c.median << " [" << c.low << ", " << c.high << "]";
      EXPECT_EQ (v.rounds_needed, c.rounds_needed) << c.median << " [" << c.low << ", " << c.high << "]";
    }
}

TEST (PairedRatios, OnePerRoundWhereBothSidesHaveSamples)
{
  Rounds a = { { 2, 4 }, {}, { 9 }, { 5, 7 } };
  Rounds b = { { 1, 2 }, { 1 }, { 3 } };
  /* Means: 3/1.5, round 1 left out (a has none), 9/3; round 3 has no b. */
  EXPECT_EQ (round_sum_ratios (a, b), (std::vector<double>{ 2, 3 }));
  EXPECT_EQ (round_sum_ratios (a, b, 10), (std::vector<double>{ 20, 30 }));
  /* Medians of the rounds. */
  Rounds c = { { 1, 2, 9 } }, d = { { 1, 1, 4 } };
  EXPECT_EQ (round_ratios (c, d), (std::vector<double>{ 2 }));
  EXPECT_EQ (round_means (a), (std::vector<double>{ 3, 9, 6 }));
  /* A crossover: (3 + 1) / (1.5 + 0.5) and (9 + 3) / (3 + 1); round 1 has
   * no a1, round 3 no b1. */
  Rounds a2 = { { 1 }, { 1 }, { 3 }, { 1 } }, b2 = { { 0.5 }, { 1 }, { 1 }, { 1 } };
  EXPECT_EQ (round_crossover_ratios (a, a2, b, b2), (std::vector<double>{ 2, 3 }));
}

} // namespace
