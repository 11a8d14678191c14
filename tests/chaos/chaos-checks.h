/* What a chaos run checks at its quiet points and at each end of a host in
 * a round, from the lines the hosts and the streamer instances printed: the
 * order the plugin's lock implies, the warnings and their causes, library
 * messages, whose each Set is, and that no streamer got an older value
 * after a newer one. The checks keep their state from one quiet point to
 * the next; each finding is one line of evidence. */
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "chaos-schedule.h"

struct Tally
{
  unsigned long changes = 0, sets = 0, full_writes = 0, forwards = 0, not_up = 0;
  unsigned long warnings = 0, takeover_writes = 0, probes = 0;
  /* Hosts that ended in a round: by quit with changes on their way
   * (status 0), by SIGTERM when their bus went away (status 143). */
  unsigned long quit_mid_burst = 0, ended_with_bus = 0;
  /* GIO's criticals in a host after its bus went away (BUS_GONE_CRITICAL). */
  unsigned long bus_gone_criticals = 0;
  /* The longest from the bus told to stop to its host reaped (ms). */
  long longest_end_after_bus_ms = 0;
  /* The first Set that reached an old owner queued after a takeover. */
  std::string takeover_example;
  /* kind -> times seen and the first text of that kind */
  std::map<std::string, std::pair<unsigned long, std::string>> warnings_by_kind;
  std::map<std::string, unsigned long> faults;        /* step name -> times run */
};

/* GLib-GIO's critical for each write whose proxy is made on the shared
 * connection once it has closed, in the moments between the bus's going
 * and the host's end: the one line above debug of a library that a
 * window of the host's lines may hold, and only after its bus went. */
inline const char BUS_GONE_CRITICAL[] =
    "Error while sending AddMatch() message: The connection is closed";

/* A write's error on the shared connection once it has closed, as the
 * plugin logs it: from its Set, or from the making of its proxy. */
inline const char CLOSED_CONNECTION[] = "The connection is closed.";

/* What a window of host lines showed, for the checks that compare counts. */
struct HostWindow
{
  unsigned appeared = 0, disappeared = 0, warnings = 0;
};

class HostLogCheck
{
public:
  explicit HostLogCheck (unsigned channels) : channels_ (channels), history_ (channels) {}

  /* The host's first "values" line: position 0 of each channel's history. */
  void start_values (const std::vector<std::string> &rotations);
  /* Reads host lines [@from, @to) in order; the faults that ran in the
   * window explain its warnings. Findings go to @violations. */
  HostWindow feed (const std::vector<std::string> &lines, size_t from, size_t to,
                   const std::set<StepKind> &faults, Tally &tally,
                   std::vector<std::string> &violations);
  /* Where @value stands in the history of channel @index: -1 if the host
   * never gave it that value. */
  long position (unsigned index, int value) const;

private:
  void plugin_line (size_t at, const std::string &level, const std::string &message,
                    const std::set<StepKind> &faults, HostWindow &window, Tally &tally,
                    std::vector<std::string> &violations);
  /* An attempt of the running full write: to channel number @channel, or
   * (0) to the next. */
  void attempt_of_full_write (size_t at, unsigned channel, std::vector<std::string> &violations);
  void end_full_write ();
  void settle_full_write ();

  unsigned channels_;
  std::vector<std::map<int, long>> history_; /* per channel: value -> position */
  std::vector<long> changes_;                /* per channel: positions given so far */

  /* The flag as the log shows it: set when a full write has ended, cleared
   * by the first "not up" after a disappearance. */
  bool up_ = false, gone_pending_ = false;
  bool in_full_write_ = false;
  unsigned attempts_ = 0; /* channels the running full write has tried */
  unsigned unsure_ = 0;   /* CLOSED_CONNECTION warnings since its last numbered attempt */
};

/* One host process of a schedule host's life (a restart of the host or of
 * the bus puts a new one in its place), as the Sets a streamer receives
 * name it: the bus it ran on and its connection's unique name, which the
 * streamer prints as the sender; and the check of its lines, which knows
 * the values it gave. */
struct HostOnBus
{
  unsigned id;  /* from 1, over the run */
  unsigned bus; /* from 1, a new one at each restart of the bus */
  std::string unique_name;
  std::unique_ptr<HostLogCheck> check;
};

/* Per streamer instance: the host it last received a Set from, the newest
 * position of that host's changes each channel has received, and whether
 * the instance stands queued after a takeover. */
class StreamerSetCheck
{
public:
  /* Reads the lines of the instance on bus @bus from where the last call
   * stopped; @hosts, in the order they started, tell whose each Set is. */
  void feed (unsigned instance, unsigned bus, const std::vector<std::string> &lines,
             const std::vector<HostOnBus> &hosts, Tally &tally,
             std::vector<std::string> &violations);

private:
  struct Seen
  {
    size_t lines_read = 0;
    bool queued_after_loss = false;
    size_t host = 0;            /* the index in @hosts, plus 1, of the last sender */
    std::map<int, long> newest; /* channel number -> position in that host's changes */
  };
  std::map<unsigned, Seen> seen_;
};
