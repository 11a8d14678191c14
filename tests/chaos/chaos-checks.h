/* What a chaos run checks at its quiet points, from the lines the host and
 * the streamer instances printed: the order the plugin's lock implies, the
 * warnings and their causes, library messages, and that no streamer got an
 * older value after a newer one. The checks keep their state from one quiet
 * point to the next; each finding is one line of evidence. */
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "chaos-schedule.h"

struct Tally
{
  unsigned long changes = 0, sets = 0, full_writes = 0, forwards = 0, not_up = 0;
  unsigned long warnings = 0, takeover_writes = 0, probes = 0;
  /* The first Set that reached an old owner queued after a takeover. */
  std::string takeover_example;
  /* kind -> times seen and the first text of that kind */
  std::map<std::string, std::pair<unsigned long, std::string>> warnings_by_kind;
  std::map<std::string, unsigned long> faults;        /* step name -> times run */
};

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
  void attempt_of_full_write (size_t at, unsigned channel, std::vector<std::string> &violations);

  unsigned channels_;
  std::vector<std::map<int, long>> history_; /* per channel: value -> position */
  std::vector<long> changes_;                /* per channel: positions given so far */

  /* The flag as the log shows it: set when a full write has ended, cleared
   * by the first "not up" after a disappearance. */
  bool up_ = false, gone_pending_ = false;
  bool in_full_write_ = false;
  unsigned attempts_ = 0; /* channels the running full write has tried */
};

/* Per streamer instance: the newest position each channel has received, and
 * whether the instance stands queued after a takeover. */
class StreamerSetCheck
{
public:
  /* Reads the instance's lines from where the last call stopped. */
  void feed (unsigned instance, const std::vector<std::string> &lines,
             const HostLogCheck &host, Tally &tally, std::vector<std::string> &violations);

private:
  struct Seen
  {
    size_t lines_read = 0;
    bool queued_after_loss = false;
    std::map<int, long> newest; /* channel number -> position */
  };
  std::map<unsigned, Seen> seen_;
};
