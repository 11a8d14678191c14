/* The benchmarks' report: the table ./run bench prints, and the picture of
 * the full write against the channel count. */
#pragma once

#include <string>

#include "bench-sites.h"

struct ReportHeader
{
  std::string commit, date, machine, load_before, load_after, cpus;
  double seconds = 0, timed_seconds = 0;
};

/* Prints the whole table on stdout; @counts when instructions were counted.
 * With the counts and a full write of gate_channels, it ends with the gate's
 * closing line (below), of this run's rounds. */
void print_report (const BenchRun &run, const ReportHeader &header,
                   const InstructionCounts *counts);

/* The gate: the verdicts that guard what a write costs the host, each
 * plugin/(i): instructions per write (callgrind, paired per count), one
 * write until the streamer has it, and the full write of gate_channels
 * after the name change (both orders). Its rounds measure only what those
 * need. */
static const int gate_channels = 100;
/* Prints the gate's short report on stdout, ending with its closing line
 * "bench gate: M met, U undecided, X MISSED | ..."; returns the number of
 * verdicts MISSED. */
size_t print_gate_report (const BenchRun &run, const ReportHeader &header,
                          const InstructionCounts &counts);

/* Draws the full write's time against N into @path with gnuplot, as SVG
 * (or PNG, for a path that ends in ".png");
 * false with @error filled when it could not. */
bool draw_full_writes (const BenchRun &run, const ReportHeader &header, const std::string &path,
                       std::string *error);
