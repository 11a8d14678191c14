/* The benchmarks' sites and rounds: for each channel count a private bus,
 * a stand-in streamer and a worker (bench-worker), the measurements made
 * through them, the rounds that visit every site, and the instruction
 * counts under callgrind. */
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <optional>

#include "bench-stats.h"
#include "stand-in-clients.h"
#include "stand-in-rig.h"

/* What the sites run (--worker, --plugin, --streamer, --bus-config), and
 * valgrind for the instruction counts. */
extern StandInPaths bench_paths;
extern std::string bench_valgrind;

/* One channel count's rig (its bus, streamer and worker) and the samples
 * of its full writes, microseconds, per case (write-kinds.h's CASE_* and
 * kind_case()) and per round. */
struct Site
{
  int n = 0;
  bool design = false; /* also the full writes of WRITE_IN_DESIGN_FULL */
  std::unique_ptr<StandInRig> rig;
  std::optional<StreamerClient> streamer;
  std::optional<WorkerClient> worker;
  std::map<std::string, Rounds> cases;
};

/* Single writes from a host thread (the first site, channel 1), per kind:
 * until the call returned, until the streamer had the Set. */
struct SingleWrites
{
  std::map<char, Rounds> call, arrival;
};

struct Attribution;
struct InstructionCounts
{
  /* Per write, per repetition, per kind of WRITE_IN_SINGLE. */
  std::map<char, std::vector<double>> per_write;
  /* Per channel of a full write, per repetition: the plugin's, (i) x N,
   * the pipelined limit. */
  std::vector<double> full_per_channel, batch_per_channel, limit_per_channel;
  int channels = 0, writes = 0;
  std::shared_ptr<Attribution> attribution;
};

struct BenchRun
{
  std::vector<std::unique_ptr<Site>> sites; /* by channel count */
  Site *design_site = nullptr;
  SingleWrites single;
  std::map<char, Trips> trips;
  int rounds = 0;
};

/* What the rounds measure. The first site makes @fwd_per_round single
 * writes of each kind per round. The full writes' cases (the plugin's
 * appearance, the crossover, each kind's N writes on a quiet bus) are
 * measured at every site, or, with @full_write_sizes, at those channel
 * counts alone; with @without_quiet_kinds, only the plugin's appearance
 * and the crossover. */
struct RoundPlan
{
  int rounds = 20, fwd_per_round = 100;
  std::vector<int> full_write_sizes;
  bool without_quiet_kinds = false;
};

/* Starts a site for each of @sizes; the one of @design_channels also makes
 * the design kinds' full writes. Counts the bus calls of each kind. */
void start_sites (BenchRun &run, const std::vector<int> &sizes, int design_channels);
/* A warm-up round and @plan's measured rounds, each visiting every site. */
void run_rounds (BenchRun &run, const RoundPlan &plan);
void stop_sites (BenchRun &run);

/* What is counted under callgrind, in a site of its own with @channels
 * channels: @reps counts of @writes writes of each of @kinds; with
 * @full_writes also the plugin's full write, (i) x N and the limit; with
 * @attribute the per-function split of the plugin's and (i)'s last
 * counts. */
struct CountPlan
{
  int reps = 10, writes = 20, channels = 100;
  std::vector<char> kinds;
  bool full_writes = true, attribute = true;
};
InstructionCounts count_instructions (const CountPlan &plan);
