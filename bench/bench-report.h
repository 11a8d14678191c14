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

/* Prints the whole table on stdout; @counts when instructions were counted. */
void print_report (const BenchRun &run, const ReportHeader &header,
                   const InstructionCounts *counts);

/* Draws the full write's time against N into @path with gnuplot, as SVG
 * (or PNG, for a path that ends in ".png");
 * false with @error filled when it could not. */
bool draw_full_writes (const BenchRun &run, const ReportHeader &header, const std::string &path,
                       std::string *error);
