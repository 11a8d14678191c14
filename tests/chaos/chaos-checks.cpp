/*
 * Judges the lines that hosts and streamers printed and turns breaches of the rules into lines of
 * text, without stopping at the first. HostLogCheck numbers the values a host gave each channel
 * and follows the plugin's log as a small state machine of appearance, full write, up and gone.
 * StreamerSetCheck looks up the value of each received Set in the numbering of the host that sent
 * it. A host's lines therefore have to be fed before the streamer lines that carry its values, or
 * those values count as unknown.
 */
#include "chaos-checks.h"

#include <glib.h>

#include <regex>

#include "plugin-texts.h"
#include "stand-in-lines.h"

namespace
{

// Each set lists the steps that can account for a warning; one of them among a window's faults is
// enough. The table in explain() keeps pointers to these sets, so they must live as long as it
// does.
const std::set<StepKind> OWNER_LEAVES = { StepKind::KILL,    StepKind::TERM,  StepKind::QUEUE,
                                          StepKind::REPLACE, StepKind::RESTART, StepKind::RELEASE };
const std::set<StepKind> REPLY_TOO_LATE = { StepKind::STOP, StepKind::WEDGE };
const std::set<StepKind> REJECTS = { StepKind::REJECT };
const std::set<StepKind> BUS_GOES = { StepKind::BUS_RESTART };

// A row of explain()'s table. The pattern has to cover the whole message, its final period
// included, because explain() uses regex_match and not a search.
struct Explained
{
  const char *kind;
  std::regex text;
  const std::set<StepKind> *faults;
};

}

/* A regular expression that matches @text alone. */
static std::string
literal (const std::string &text)
{
  // Characters other than ASCII letters, digits and spaces get a backslash, so punctuation loses
  // its special meaning: "closed." becomes "closed\." and its period matches just a period.
  std::string pattern;
  for (char c : text)
    pattern += std::string (g_ascii_isalnum (c) || c == ' ' ? "" : "\\") + c;
  return pattern;
}

/* The kind of a warning and the faults that explain it; nullptr for a text
 * no fault explains. */
static const Explained *
explain (const std::string &message)
{
  /* The bus's texts, as the plugin logs them (the message and a period).
   * A write that had resolved the old owner's unique name before it left
   * names that name: AccessDenied while the old owner is still connected
   * without the name, ServiceUnknown once it has gone. */
  static const std::string unique = ":1\\.[0-9]+";
  // Process details differ from one message to the next, so they are matched by shape: digits for
  // the numbers, and for the command name a run of characters up to the closing quote.
  static const std::string process = "\\(uid=[0-9]+ pid=[0-9]+ comm=\"[^\"]*\"\\)";
  // Built at the first call and kept, so the patterns are compiled once. The rows are tried from
  // the top and the first match decides the kind under which the warning is tallied.
  static const std::vector<Explained> table = {
    { "rejected", std::regex ("GDBus\\.Error:com\\.vemo\\.Streamer\\.Error\\.Rejected: "
                  "Rotation rejected by the stand-in\\."), &REJECTS },
    { "timeout", std::regex ("Timeout was reached\\."), &REPLY_TOO_LATE },
    /* A write through the shared connection once it has closed: its Set,
     * or before it the making of its proxy. */
    { "connection-closed", std::regex (literal (CLOSED_CONNECTION)), &BUS_GOES },
    { "connection-closed-proxy", std::regex ("Error calling StartServiceByName for com\\.vemo\\.Streamer: "
                  "The connection is closed\\."), &BUS_GOES },
    { "service-unknown", std::regex ("GDBus\\.Error:org\\.freedesktop\\.DBus\\.Error\\.ServiceUnknown: "
                  "The name com\\.vemo\\.Streamer was not provided by any \\.service files\\."),
      &OWNER_LEAVES },
    { "service-unknown-unique", std::regex ("GDBus\\.Error:org\\.freedesktop\\.DBus\\.Error\\.ServiceUnknown: "
                  "The name " + unique + " was not provided by any \\.service files\\."),
      &OWNER_LEAVES },
    { "no-reply", std::regex ("GDBus\\.Error:org\\.freedesktop\\.DBus\\.Error\\.NoReply: Message recipient "
                  "disconnected from message bus without replying\\."), &OWNER_LEAVES },
    { "access-denied", std::regex ("GDBus\\.Error:org\\.freedesktop\\.DBus\\.Error\\.AccessDenied: Rejected send "
                  "message, [0-9]+ matched rules; type=\"method_call\", sender=\"" + unique +
                  "\" " + process + " interface=\"org\\.freedesktop\\.DBus\\.Properties\" "
                  "member=\"Set\" error name=\"\\(unset\\)\" requested_reply=\"0\" "
                  "destination=\"" + unique + "\" " + process + "\\."), &OWNER_LEAVES },
  };
  for (const auto &row : table)
    if (std::regex_match (message, row.text))
      return &row;
  return nullptr;
}

// Has to run before feed() meets a change: changes_ has no elements until it is sized here, and
// feed() indexes it by channel. Surplus rotations are ignored, and a channel without one starts
// with an empty history. A text that does not start with a number makes std::stoi throw.
void
HostLogCheck::start_values (const std::vector<std::string> &rotations)
{
  changes_.assign (channels_, 0);
  for (unsigned i = 0; i < channels_ && i < rotations.size (); i++)
    history_[i][std::stoi (rotations[i])] = 0;
}

long
HostLogCheck::position (unsigned index, int value) const
{
  // A streamer's channel number 0 arrives here as 0 - 1, which wraps to the largest unsigned
  // value; this test turns it into "never given" instead of an access past the end.
  if (index >= history_.size ())
    return -1;
  auto found = history_[index].find (value);
  return found == history_[index].end () ? -1 : found->second;
}

static std::string
at_line (size_t at, const std::string &what)
{
  return "host line " + std::to_string (at + 1) + ": " + what;
}

/* The channel number of "set property ... of '/com/.../Channel/N'.". */
static unsigned
written_channel (const std::string &message)
{
  // The number follows the last slash, and atoi stops at the quote after it: "/Channel/3'." gives
  // 3. A message without a slash gives 0, which attempt_of_full_write() takes as "the next
  // channel".
  size_t slash = message.rfind ('/');
  return slash == std::string::npos ? 0 : (unsigned) std::atoi (message.c_str () + slash + 1);
}

// Channels are numbered from 1 and a full write tries them in ascending order, so a numbered
// attempt must follow the last one directly, apart from unsure attempts in between. With attempts_
// at 2 and unsure_ at 1, channel 3 or 4 is accepted and channel 5 is a violation.
void
HostLogCheck::attempt_of_full_write (size_t at, unsigned channel,
                                     std::vector<std::string> &violations)
{
  if (channel == 0)
    attempts_++;
  else
    {
      if (channel < attempts_ + 1 || channel > attempts_ + 1 + unsure_)
        violations.push_back (at_line (at, "the full write went to channel " +
                                               std::to_string (channel) + " after " +
                                               std::to_string (attempts_) + " channels"));
      // Taken over even after a violation, so that one skipped channel yields one finding and not
      // another for each channel after it. The number also settles what the unsure warnings stood
      // for.
      attempts_ = channel;
      unsure_ = 0;
    }
  if (attempts_ >= channels_)
    end_full_write ();
}

void
HostLogCheck::end_full_write ()
{
  in_full_write_ = false;
  up_ = true;
  unsure_ = 0;
}

/* Before a line that may not come in the middle of a full write: one whose
 * last attempts were unsure may have ended. */
void
HostLogCheck::settle_full_write ()
{
  // With 4 channels, 2 counted attempts and 2 unsure ones, the write may have reached the last
  // channel and is taken as ended. With 1 unsure attempt it is still running, and the caller's
  // line is reported as coming in its middle.
  if (in_full_write_ && attempts_ + unsure_ >= channels_)
    end_full_write ();
}

void
HostLogCheck::plugin_line (size_t at, const std::string &level, const std::string &message,
                           const std::set<StepKind> &faults, HostWindow &window, Tally &tally,
                           std::vector<std::string> &violations)
{
  const std::string line = "[" + level + "] " + message;

  if (level == "warning")
    {
      window.warnings++;
      tally.warnings++;
      const Explained *row = explain (message);
      // With no faults in the window the loop does not run, so even a warning of a known kind is a
      // violation. The kind is tallied whether or not this window's faults explain it.
      bool explained = false;
      for (StepKind fault : faults)
        explained = explained || (row != nullptr && row->faults->count (fault));
      if (row != nullptr)
        {
          /* One text of each kind, exactly as it came: the unique names and
           * processes in it differ from one to the next. */
          auto &seen = tally.warnings_by_kind[row->kind];
          if (seen.first++ == 0)
            seen.second = message;
        }
      if (!explained)
        violations.push_back (at_line (at, "a warning no fault of the round explains: " + line));
      /* A write whose proxy could not be made logs its warning alone: that
       * channel's attempt. On the closed connection the proxy may fail with
       * the very text its Set would: that warning is the last attempt's
       * Set or the next one's proxy, one attempt more or none, until a
       * numbered attempt tells. */
      if (in_full_write_ && message.rfind ("Error calling StartServiceByName", 0) == 0)
        attempt_of_full_write (at, 0, violations);
      else if (in_full_write_ && message == CLOSED_CONNECTION)
        unsure_++;
      return;
    }
  // Warnings have returned above, so what is caught here is any other level than debug.
  if (level != "debug")
    {
      violations.push_back (at_line (at, "the plugin logged above debug: " + line));
      return;
    }

  // Has to come before the branches below, which read in_full_write_ and up_. Otherwise a full
  // write whose last attempts were unsure would look interrupted by these lines.
  if (line == kUp || line == kGone || line == kNotUp || line == kReceived)
    settle_full_write ();
  if (line == kUp)
    {
      window.appeared++;
      tally.full_writes++;
      if (in_full_write_)
        violations.push_back (at_line (at, "an appearance in the middle of a full write"));
      /* The disappearance before it has run to its end on the main loop. */
      gone_pending_ = false;
      // The full write starts from no attempts, and up_ stays false until its last channel has
      // been tried. With no channels there is nothing to write, so the streamer counts as up at
      // once.
      attempts_ = unsure_ = 0;
      in_full_write_ = channels_ > 0;
      up_ = channels_ == 0;
    }
  else if (line == kGone)
    {
      window.disappeared++;
      if (in_full_write_)
        violations.push_back (at_line (at, "a disappearance in the middle of a full write"));
      // The disappearance is logged before it takes effect for changes, so up_ stays set here.
      // Until the first "not up" line, both a forwarded change and a "not up" are accepted.
      if (up_)
        gone_pending_ = true;
    }
  else if (line == kNotUp)
    {
      tally.not_up++;
      // Before the first counted attempt the line is tolerated: a change may still run between the
      // appearance and the start of the writing. Once a channel has been tried, it is a violation.
      if (in_full_write_ && attempts_ > 0)
        violations.push_back (at_line (at, "a change ran in the middle of a full write "
                                           "(it found the streamer not up)"));
      else if (up_ && !gone_pending_)
        violations.push_back (at_line (at, "a change found the streamer not up while it was up"));
      // Cleared after a violation too, so that the lines that follow are judged by what the plugin
      // last said of itself.
      up_ = false;
      gone_pending_ = false;
    }
  else if (line == kReceived)
    {
      tally.forwards++;
      if (in_full_write_)
        violations.push_back (at_line (at, "a change was forwarded in the middle of a full write"));
      else if (!up_)
        violations.push_back (at_line (at, "a change was forwarded while the streamer was not up"
                                           " (after its disappearance took effect, or before"
                                           " its full write)"));
    }
  else if (line.rfind (kSetPropertyStart, 0) == 0)
    {
      // Outside a full write these lines are not judged here.
      if (in_full_write_)
        attempt_of_full_write (at, written_channel (message), violations);
    }
}

HostWindow
HostLogCheck::feed (const std::vector<std::string> &lines, size_t from, size_t to,
                    const std::set<StepKind> &faults, Tally &tally,
                    std::vector<std::string> &violations)
{
  HostWindow window;
  for (size_t at = from; at < to && at < lines.size (); at++)
    {
      const std::string &line = lines[at];
      if (auto change = parse_host_change (line))
        {
          tally.changes++;
          // The start value has position 0, so the first change gets 1. A value given again moves
          // to its latest position: after 0, 90, 0 the value 0 stands at 2 and 90 at 1. A change
          // to a channel index out of range is tallied but not recorded.
          if (change->index < channels_)
            history_[change->index][change->to] = ++changes_[change->index];
          continue;
        }
      if (auto log = parse_log_line (line))
        {
          // A line with a log domain is treated as a library's, one without as the plugin's own.
          if (!log->domain.empty ())
            {
              /* GIO's own, when a write's proxy subscribes to the owner's
               * changes on the closed connection: not the plugin's to
               * avoid. */
              if (log->level == "critical" && log->domain == "GLib-GIO" &&
                  log->message == BUS_GONE_CRITICAL && faults.count (StepKind::BUS_RESTART))
                tally.bus_gone_criticals++;
              else if (log->level != "debug")
                violations.push_back (at_line (at, "a library logged above debug: " + line));
              continue;
            }
          plugin_line (at, log->level, log->message, faults, window, tally, violations);
          continue;
        }
      if (line.rfind (ERROR_START, 0) == 0)
        violations.push_back (at_line (at, "the host refused a command: " + line));
    }
  return window;
}

void
StreamerSetCheck::feed (unsigned instance, unsigned bus, const std::vector<std::string> &lines,
                        const std::vector<HostOnBus> &hosts, Tally &tally,
                        std::vector<std::string> &violations)
{
  // Kept from call to call, so each line is judged once; @lines must be the instance's whole
  // output so far and not just the new part.
  Seen &seen = seen_[instance];
  for (; seen.lines_read < lines.size (); seen.lines_read++)
    {
      const std::string &line = lines[seen.lines_read];
      std::string where = "streamer " + std::to_string (instance) + " line " +
                          std::to_string (seen.lines_read + 1) + ": ";
      // Sets between losing the name into the queue and the next ready line count as takeover
      // writes. They are tallied, not reported as violations.
      if (line.rfind ("streamer: lost " STREAMER_BUS_NAME " (queued)", 0) == 0)
        seen.queued_after_loss = true;
      else if (line.rfind (STREAMER_READY_LINE, 0) == 0)
        seen.queued_after_loss = false;
      else if (line.rfind ("streamer: call ", 0) == 0)
        violations.push_back (where + "a call other than Set: " + line);
      auto set = parse_streamer_set (line);
      if (!set)
        continue;
      tally.sets++;
      // The bus has to match as well as the name, because a restarted bus hands out unique names
      // afresh and may repeat one.
      size_t sender = 0;
      while (sender < hosts.size () &&
             (hosts[sender].bus != bus || hosts[sender].unique_name != set->sender))
        sender++;
      if (sender == hosts.size ())
        {
          violations.push_back (where + "a Set from " + set->sender +
                                ", the connection of no host on bus " + std::to_string (bus) +
                                ": " + line);
          continue;
        }
      const HostOnBus &host = hosts[sender];
      // seen.host is an index plus 1, with 0 for no sender yet. If the last Set came from index 2,
      // seen.host is 3, and a Set from index 1 gives 2 < 3: an earlier host after a later one. The
      // index outlives the call, so @hosts may grow at its end but its entries must keep their
      // places.
      if (sender + 1 < seen.host)
        {
          violations.push_back (where + "a Set from host " + std::to_string (host.id) +
                                ", which had ended, after one from host " +
                                std::to_string (hosts[seen.host - 1].id) + ": " + line);
          continue;
        }
      if (sender + 1 > seen.host)
        {
          // Positions count one host's changes, so those of the previous host cannot be compared
          // with the new one's.
          seen.host = sender + 1;
          seen.newest.clear ();
        }
      if (seen.queued_after_loss && tally.takeover_writes++ == 0)
        tally.takeover_example = where + line;
      long position = host.check->position ((unsigned) set->channel - 1, set->value);
      if (position < 0)
        {
          violations.push_back (where + "a value host " + std::to_string (host.id) +
                                " never gave channel index " + std::to_string (set->channel - 1) +
                                ": " + line);
          continue;
        }
      // An equal position passes, since the same value may be written again. After an older value
      // the newest position stays: with 5 seen, 4 is reported and a following 5 is accepted.
      auto newest = seen.newest.find (set->channel);
      if (newest != seen.newest.end () && position < newest->second)
        violations.push_back (where + "an older value after a newer one (change " +
                              std::to_string (position) + " after change " +
                              std::to_string (newest->second) + " of channel index " +
                              std::to_string (set->channel - 1) + "): " + line);
      else
        seen.newest[set->channel] = position;
    }
}
