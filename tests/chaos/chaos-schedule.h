/* The fault schedule: hosts, rounds and their steps, drawn from one seed.
 * Nothing here looks at what a run does, so the same seed always gives the
 * same schedule, line for line. */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

/* One step of a round. "The owner" is whichever streamer instance owns the
 * name when the step runs. */
enum class StepKind
{
  SET_BURST,  /* count `set` commands from the host's main loop */
  TSET_BURST, /* count `tset` commands, each from a new host thread */
  SPIN,       /* `spin threads count`, running on while later steps do */
  PAUSE,      /* wait ms */
  KILL,       /* SIGKILL the owner */
  TERM,       /* SIGTERM the owner: it releases the name on its way out */
  STOP,       /* SIGSTOP the owner for ms, then SIGCONT */
  WEDGE,      /* the owner holds its replies for ms, then answers them */
  REJECT,     /* the owner rejects every Set for ms */
  REPLACE,    /* a new instance takes the name over (--replace) */
  QUEUE,      /* a new instance queues for the name; then the owner is killed */
  RESTART,    /* the owner is killed, and a new one starts after ms */
  RELEASE,    /* the owner releases the name and asks for it again after ms */
  /* The host's and the bus's life: changes on their way (count, from the
   * main loop and from threads in turn, and `threads` spinners of `spin`
   * changes each running on), then after ms the host's end, and a new host
   * of as many channels in its place. */
  HOST_RESTART, /* the host is told to quit */
  BUS_RESTART,  /* the bus restarts: the host ends by SIGTERM, the streamers
                   with it; a new streamer and host start on the new bus */
};

struct Step
{
  StepKind kind = StepKind::PAUSE;
  /* SET_BURST, TSET_BURST, SPIN, HOST_RESTART, BUS_RESTART: changes (per
   * thread for SPIN) */
  unsigned count = 0;
  unsigned threads = 0; /* SPIN, HOST_RESTART, BUS_RESTART */
  unsigned spin = 0;    /* HOST_RESTART, BUS_RESTART: changes per spinner */
  unsigned ms = 0;      /* PAUSE, STOP, WEDGE, REJECT, RESTART, RELEASE, HOST_RESTART, BUS_RESTART */
  /* Each new instance (REPLACE, QUEUE, RESTART): whether it is started
   * with --queue, and so stays queued when it is taken over. */
  bool queue = false;
  /* SET_BURST, TSET_BURST, HOST_RESTART, BUS_RESTART: the changes, as
   * (channel index, value). */
  std::vector<std::pair<unsigned, int>> changes;
};

struct Round
{
  unsigned number;      /* from 1, over the whole run */
  unsigned host;        /* the host it runs on, from 1 */
  unsigned channels;    /* that host's channel count */
  bool new_host;        /* the first round of its host */
  bool owner_queues;    /* the streamer started for the round, if one is, has --queue */
  std::vector<Step> steps;
};

/* The longest a call waits for its reply (GDBus's default timeout), and the
 * wedges and stops on either side of it. */
constexpr unsigned CALL_TIMEOUT_MS = 25000;

bool step_is_fault (StepKind kind);
const char *step_name (StepKind kind);
/* One line: the round's host and its steps with their arguments. */
std::string describe (const Round &round);

class Schedule
{
public:
  explicit Schedule (uint64_t seed);
  /* The next round; the n-th call gives round n for every run of a seed. */
  Round next ();

private:
  uint64_t next_word ();
  unsigned below (unsigned bound);
  unsigned between (unsigned low, unsigned high);
  Step draw_step (unsigned channels);

  uint64_t state_;
  unsigned round_ = 0, host_ = 0, host_rounds_left_ = 0, channels_ = 0;
  int next_value_ = 100000000; /* the values of SET_BURST and TSET_BURST, each once */
};
