#include "chaos-schedule.h"

#include <sstream>

bool
step_is_fault (StepKind kind)
{
  // The harmless kinds are the ones listed, so a kind added later counts as a fault until it is
  // named here.
  switch (kind)
    {
    case StepKind::SET_BURST:
    case StepKind::TSET_BURST:
    case StepKind::SPIN:
    case StepKind::PAUSE:
      return false;
    default:
      return true;
    }
}

const char *
step_name (StepKind kind)
{
  switch (kind)
    {
    case StepKind::SET_BURST: return "set-burst";
    case StepKind::TSET_BURST: return "tset-burst";
    case StepKind::SPIN: return "spin";
    case StepKind::PAUSE: return "pause";
    case StepKind::KILL: return "kill";
    case StepKind::TERM: return "term";
    case StepKind::STOP: return "stop";
    case StepKind::WEDGE: return "wedge";
    case StepKind::REJECT: return "reject";
    case StepKind::REPLACE: return "replace";
    case StepKind::QUEUE: return "queue";
    case StepKind::RESTART: return "restart";
    case StepKind::RELEASE: return "release";
    case StepKind::HOST_RESTART: return "host-restart";
    case StepKind::BUS_RESTART: return "bus-restart";
    }
  return "?";
}

/* " [I=V,I=V,...]", or nothing for no change. */
static std::string
changes_of (const Step &step)
{
  std::ostringstream list;
  for (const auto &change : step.changes)
    list << (&change == &step.changes.front () ? " [" : ",") << change.first << "="
         << change.second;
  if (!step.changes.empty ())
    list << "]";
  return list.str ();
}

std::string
describe (const Round &round)
{
  std::ostringstream line;
  line << "round " << round.number << " host " << round.host << " channels " << round.channels
       << (round.new_host ? " new-host" : "") << (round.owner_queues ? " owner-queues" : "")
       << ":";
  for (const Step &step : round.steps)
    {
      line << " " << step_name (step.kind);
      switch (step.kind)
        {
        case StepKind::SET_BURST:
        case StepKind::TSET_BURST:
          line << " " << step.count << changes_of (step);
          break;
        case StepKind::HOST_RESTART:
        case StepKind::BUS_RESTART:
          line << " " << step.count << changes_of (step) << " spinners " << step.threads << "x"
               << step.spin << " " << step.ms << "ms";
          break;
        case StepKind::SPIN:
          line << " " << step.threads << "x" << step.count;
          break;
        case StepKind::REPLACE:
        case StepKind::QUEUE:
          line << (step.queue ? " queueing" : "");
          break;
        case StepKind::RESTART:
          line << " " << step.ms << "ms" << (step.queue ? " queueing" : "");
          break;
        case StepKind::KILL:
        case StepKind::TERM:
          break;
        default:
          line << " " << step.ms << "ms";
        }
      line << ";";
    }
  return line.str ();
}

Schedule::Schedule (uint64_t seed) : state_ (seed) {}

/* splitmix64: the same words on every machine and every library, which the
 * standard library's distributions do not promise. */
uint64_t
Schedule::next_word ()
{
  // The unsigned arithmetic wraps at 64 bits, which the algorithm relies on. The constant is added
  // before the mixing, so a seed of 0 works as well.
  uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

unsigned
Schedule::below (unsigned bound)
{
  // Gives 0 to bound - 1 and uses up one word. A bound of 0 would divide by zero.
  return (unsigned) (next_word () % bound);
}

unsigned
Schedule::between (unsigned low, unsigned high)
{
  // Both ends are included: between (1, 6) adds 0 to 5 to 1. high must not be less than low.
  return low + below (high - low + 1);
}

/* A wait on either side of a call's timeout: mostly short, now and then
 * longer than the timeout, so that the write waiting on it fails. */
static unsigned
fault_length (unsigned draw, unsigned short_ms)
{
  return draw == 0 ? CALL_TIMEOUT_MS + 1500 : short_ms;
}

Step
Schedule::draw_step (unsigned channels)
{
  /* Weights: changes from the main loop and from threads, then faults. With
   * no channel, no changes can be made. */
  static const std::pair<StepKind, unsigned> weights[] = {
    { StepKind::SET_BURST, 6 }, { StepKind::TSET_BURST, 4 }, { StepKind::SPIN, 3 },
    { StepKind::PAUSE, 2 },     { StepKind::KILL, 2 },       { StepKind::TERM, 2 },
    { StepKind::STOP, 2 },      { StepKind::WEDGE, 2 },      { StepKind::REJECT, 2 },
    { StepKind::REPLACE, 3 },   { StepKind::QUEUE, 2 },      { StepKind::RESTART, 3 },
    { StepKind::RELEASE, 2 },   { StepKind::HOST_RESTART, 2 }, { StepKind::BUS_RESTART, 1 },
  };
  unsigned total = 0;
  for (const auto &w : weights)
    total += w.second;

  Step step;
  step.kind = StepKind::PAUSE;
  for (;;)
    {
      unsigned pick = below (total);
      for (const auto &w : weights)
        {
          if (pick < w.second)
            {
              step.kind = w.first;
              break;
            }
          pick -= w.second;
        }
      bool makes_changes = step.kind == StepKind::SET_BURST || step.kind == StepKind::TSET_BURST ||
                           step.kind == StepKind::SPIN;
      if (channels > 0 || !makes_changes)
        break;
    }

  switch (step.kind)
    {
    case StepKind::SET_BURST:
    case StepKind::TSET_BURST:
      step.count = step.kind == StepKind::SET_BURST ? between (1, 60) : between (1, 16);
      for (unsigned i = 0; i < step.count; i++)
        step.changes.emplace_back (below (channels), next_value_++);
      break;
    case StepKind::SPIN:
      step.threads = between (1, 8);
      step.count = between (20, 8000 / step.threads);
      break;
    case StepKind::PAUSE:
      step.ms = between (0, 400);
      break;
    case StepKind::STOP:
    case StepKind::WEDGE:
      /* One in 30 is longer than the timeout. */
      step.ms = fault_length (below (30), between (10, 1500));
      break;
    case StepKind::REJECT:
      step.ms = between (10, 800);
      break;
    case StepKind::RESTART:
      /* Half of them quick: the new instance starts at once. */
      step.ms = below (2) ? 0 : between (50, 1500);
      step.queue = below (2);
      break;
    case StepKind::RELEASE:
      step.ms = between (0, 600);
      break;
    case StepKind::REPLACE:
    case StepKind::QUEUE:
      step.queue = below (2);
      break;
    case StepKind::HOST_RESTART:
    case StepKind::BUS_RESTART:
      /* With no channel, the end alone. */
      step.count = channels > 0 ? between (0, 24) : 0;
      for (unsigned i = 0; i < step.count; i++)
        step.changes.emplace_back (below (channels), next_value_++);
      step.threads = channels > 0 ? below (3) : 0;
      /* Spinners on one channel keep its lock from the main loop's change
       * until they end, and the quit waits behind that change: enough
       * changes to run on past the end, few enough to end. */
      step.spin = step.threads > 0 ? between (20, 2000 / step.threads) : 0;
      /* Half of them at once, while the burst is still being read. */
      step.ms = below (2) ? 0 : between (1, 200);
      break;
    case StepKind::KILL:
    case StepKind::TERM:
      break;
    }
  return step;
}

Round
Schedule::next ()
{
  Round round{};
  round.number = ++round_;
  // A host is started with a fixed channel count, so channels_ is drawn only along with a new host
  // and kept for its rounds.
  if (host_rounds_left_ == 0)
    {
      /* Hosts of 0, 1, 3 and 64 channels, the larger ones more often. */
      static const unsigned counts[] = { 0, 1, 3, 3, 64, 64 };
      channels_ = counts[below (sizeof counts / sizeof counts[0])];
      host_rounds_left_ = between (3, 10);
      host_++;
      round.new_host = true;
    }
  // The new host's first round counts too: a draw of 3 gives this round and two more, and the
  // round after those gets the next host.
  host_rounds_left_--;
  round.host = host_;
  round.channels = channels_;
  round.owner_queues = below (2);

  unsigned n_steps = between (1, 6);
  for (unsigned i = 0; i < n_steps; i++)
    round.steps.push_back (draw_step (channels_));
  return round;
}
