/* The kinds of write the benchmarks compare, one row each: the worker
 * (bench-worker) dispatches on the letter to the row's writer, the driver
 * (rotation-bench) asks for each kind by its letter and prints its rows in
 * the tables the row names. A new kind is one row here and one writer in
 * worker-writes.cpp.
 *
 * BENCH_WRITE_KINDS (ROW) calls ROW (id, letter, writer, name, sequence,
 * tables) for every kind, in the order the reports list them:
 *   id        the name the code gives the kind's letter;
 *   letter    the kind's letter on the worker's command lines;
 *   writer    the worker's function that makes one write of the kind to one
 *             channel (void (guint index, gint32 value)); the pipelined
 *             limit has none: its full write is the pipeline itself;
 *   name      its name in the reports and the picture;
 *   sequence  what one write of the kind is, in a few words;
 *   tables    where it appears (WRITE_IN_*). */
#pragma once

#include <string>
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

#define BENCH_WRITE_KINDS(ROW)                                                                     \
  ROW (KIND_PLUGIN, 'p', write_through_plugin, "plugin", "setter -> notify -> write",              \
       WRITE_IN_SINGLE | WRITE_IN_ARRIVAL)                                                         \
  ROW (KIND_DESIGNED, 'i', designed_write, "(i) designed sequence", "fresh proxy, Set, release",   \
       WRITE_IN_SINGLE | WRITE_IN_ARRIVAL | WRITE_IN_FULL)                                         \
  ROW (KIND_NO_AUTO_START, 'a', no_auto_start_write, "(i) + DO_NOT_AUTO_START",                    \
       "the same, no StartServiceByName", WRITE_IN_SINGLE | WRITE_IN_DESIGN_FULL)                  \
  ROW (KIND_KEPT_PROXY, 'k', kept_proxy_write, "kept proxy",                                       \
       "a proxy per channel kept: the Set alone",                                                  \
       WRITE_IN_SINGLE | WRITE_IN_FULL | WRITE_NEEDS_KEPT)                                         \
  ROW (KIND_CONNECTION, 'c', connection_write, "(ii) floor", "Set on the shared connection",       \
       WRITE_IN_SINGLE | WRITE_IN_ARRIVAL | WRITE_IN_FULL)                                         \
  ROW (KIND_LIMIT, 'l', nullptr, "limit", "pipelined Sets, 128 in flight", WRITE_IN_FULL)

/* The letters by name: KIND_PLUGIN is 'p', and so on. */
#define WRITE_KIND_LETTER(id, letter, writer, name, sequence, tables) id = letter,
enum WriteKindLetter : char { BENCH_WRITE_KINDS (WRITE_KIND_LETTER) };
#undef WRITE_KIND_LETTER

struct WriteKind
{
  char letter;
  const char *name, *sequence;
  unsigned tables;
};

#define WRITE_KIND_ENTRY(id, letter, writer, name, sequence, tables) { letter, name, sequence, tables },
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

/* Whether @k's N writes are among a site's full writes on a quiet bus
 * (@design_site: at the design channel count). */
static inline bool
in_full_writes (const WriteKind &k, bool design_site)
{
  return (k.tables & WRITE_IN_FULL) || (design_site && (k.tables & WRITE_IN_DESIGN_FULL));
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

/* The cases a site measures (Site::cases), by these keys, in microseconds
 * per round. At an appearance of the streamer:
 *   CASE_SPAN      the plugin's full write: the streamer owns its name -> its
 *                  last Set;
 *   CASE_HELD      the same: the appearance's main-loop iteration;
 *   CASE_AFTER     the same: the other iterations, summed;
 *   CASE_P_FIRST   the plugin's handler alone, right after the name change
 *                  (from the worker's watch called before it to the one
 *                  called after it);
 *   CASE_I_FIRST   (i) x N made in the watch called before the plugin's,
 *                  right after the name change;
 *   CASE_P_SECOND  the plugin's handler in that appearance, after (i) x N;
 *   CASE_I_SECOND  (i) x N made in the watch called after the plugin's, in an
 *                  appearance where the plugin's handler came first.
 * On a quiet bus, for each kind of WRITE_IN_FULL (and at the design channel
 * count of WRITE_IN_DESIGN_FULL):
 *   kind_case ()       its N writes: the main loop's iteration (the limit:
 *                      its first Set -> its last reply);
 *   kind_loop_case ()  the same writes from the first to the last, inside
 *                      it. */
inline const std::string CASE_SPAN = "span", CASE_HELD = "held", CASE_AFTER = "after",
                         CASE_P_FIRST = "p-first", CASE_I_FIRST = "i-first",
                         CASE_P_SECOND = "p-second", CASE_I_SECOND = "i-second";

static inline std::string
kind_case (char letter)
{
  return std::string (1, letter);
}

static inline std::string
kind_loop_case (char letter)
{
  return kind_case (letter) + "-loop";
}
