/* The kinds of write the benchmarks compare, one row each: the worker
 * (bench-worker) dispatches on the letter to the row's writer, the driver
 * (rotation-bench) asks for each kind by its letter and prints its rows in
 * the tables the row names. A new kind is one row here and one writer in
 * bench-worker.cpp.
 *
 * BENCH_WRITE_KINDS (ROW) calls ROW (letter, writer, name, sequence, tables)
 * for every kind, in the order the reports list them:
 *   letter    the kind's letter on the worker's command lines;
 *   writer    the worker's function that makes one write of the kind to one
 *             channel (void (guint index, gint32 value)); the pipelined
 *             limit has none: its full write is the pipeline itself;
 *   name      its name in the reports;
 *   sequence  what one write of the kind is, in a few words;
 *   tables    where it appears (WRITE_IN_*). */
#pragma once

#include <vector>

/* One write from a host thread, timed until it returns; also counted under
 * callgrind. */
#define WRITE_IN_SINGLE 0x01u
/* One write from a host thread, timed until the streamer has the Set. */
#define WRITE_IN_ARRIVAL 0x02u
/* The full write of every N on the main loop, without the plugin. */
#define WRITE_IN_FULL 0x04u
/* The full write of the design channel count only (--design-channels). */
#define WRITE_IN_DESIGN_FULL 0x08u
/* The full write needs a proxy kept per channel ("keep" / "unkeep"). */
#define WRITE_NEEDS_KEPT 0x10u

#define BENCH_WRITE_KINDS(ROW)                                                                  \
  ROW ('p', write_through_plugin, "plugin", "setter -> notify -> write",                       \
       WRITE_IN_SINGLE | WRITE_IN_ARRIVAL)                                                      \
  ROW ('i', designed_write, "(i) designed sequence", "fresh proxy, Set, release",              \
       WRITE_IN_SINGLE | WRITE_IN_ARRIVAL | WRITE_IN_FULL)                                      \
  ROW ('a', no_auto_start_write, "(i) + DO_NOT_AUTO_START", "the same, no StartServiceByName", \
       WRITE_IN_SINGLE | WRITE_IN_DESIGN_FULL)                                                  \
  ROW ('k', kept_proxy_write, "kept proxy", "a proxy per channel kept: the Set alone",         \
       WRITE_IN_SINGLE | WRITE_IN_FULL | WRITE_NEEDS_KEPT)                                      \
  ROW ('c', connection_write, "(ii) floor", "Set on the shared connection",                    \
       WRITE_IN_SINGLE | WRITE_IN_ARRIVAL | WRITE_IN_FULL)                                      \
  ROW ('l', nullptr, "limit", "pipelined Sets, 128 in flight", WRITE_IN_FULL)

struct WriteKind
{
  char letter;
  const char *name, *sequence;
  unsigned tables;
};

#define WRITE_KIND_ENTRY(letter, writer, name, sequence, tables) { letter, name, sequence, tables },
static const WriteKind write_kinds[] = { BENCH_WRITE_KINDS (WRITE_KIND_ENTRY) };
#undef WRITE_KIND_ENTRY

/* The row of @letter, or nullptr. */
static inline const WriteKind *
write_kind (char letter)
{
  for (const WriteKind &k : write_kinds)
    if (k.letter == letter)
      return &k;
  return nullptr;
}

/* The letters of the kinds that appear in any of @tables, in the table's
 * order. */
static inline std::vector<char>
write_kinds_in (unsigned tables)
{
  std::vector<char> letters;
  for (const WriteKind &k : write_kinds)
    if (k.tables & tables)
      letters.push_back (k.letter);
  return letters;
}
