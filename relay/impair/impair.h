// Impairment of the voice the relay passes on to listeners: loss (random or in
// bursts), delay (jitter and spikes), reordering and duplication, drawn from a
// seeded generator so a run can be repeated. Off unless an option asks for it.
#pragma once
#include <cstdint>
#include <vector>

#include "net/packet.h"

struct ImpairConfig {
  double lossPct = 0;       // [%] share of datagrams lost
  double burstMean = 0;     // [datagrams] mean length of a loss burst; 0: independent losses
  int jitterMs = 0;         // [ms] each datagram is held back 0 .. jitterMs, uniformly
  double spikePct = 0;      // [%] share of datagrams held back a further spikeMin .. spikeMax
  int spikeMinMs = 0, spikeMaxMs = 0;  // [ms]
  double reorderPct = 0;    // [%] share held back until the listener's next datagram has gone
  double duplicatePct = 0;  // [%] share sent twice
  uint64_t seed = 1;
};

bool ImpairEnabled(const ImpairConfig& config);

// Probability that a good link turns bad for the next datagram, so that the
// share of losses is lossPct with bursts of burstMean on average; above 1 the
// pair cannot be met.
double ImpairGoodToBad(const ImpairConfig& config);

// The state of one listener's link: its own generator and its loss state.
struct ImpairLink {
  uint64_t random;  // splitmix64 state
  bool bad;         // Gilbert-Elliott: in the bad state every datagram is lost
};

ImpairLink ImpairLinkFor(uint64_t seed, int link);
uint64_t ImpairNext(uint64_t& state);  // splitmix64
double ImpairUniform(uint64_t& state);  // [0, 1)

struct ImpairDecision {
  bool lost;
  int delayMs;     // [ms] held back this long (0: at once)
  bool reorder;    // sent after the link's next datagram instead
  int copies;      // 1, or 2 when duplicated
};

// What happens to the next datagram on `link`. The same config and link state
// give the same decision and the same next state.
ImpairDecision ImpairDecide(const ImpairConfig& config, ImpairLink& link);

constexpr int kImpairQueue = 4096;         // datagrams held back at once; beyond, sent at once
constexpr int64_t kReorderHoldMs = 200;    // [ms] longest wait for the link's next datagram

// A datagram held back, with where it goes.
struct ImpairHeld {
  int64_t dueMs;    // [ms] when it goes out
  uint64_t order;   // equal due times leave in the order they came
  uint32_t local, address;  // network order
  uint16_t port;
  int16_t channel;
  int32_t link;     // member slot
  int16_t length;
  int8_t copies;    // 0: already sent after the link's next datagram
  bool afterNext;   // waits for the link's next datagram
  uint8_t data[kMaxPacketLength];
};

struct ImpairCounters {
  uint64_t lost, delayed, reordered, duplicated, overflow;
};

// Every table is sized at start when impairment is on, and empty when it is off.
struct ImpairState {
  bool on;
  std::vector<ImpairLink> links;   // one per member slot
  std::vector<int32_t> waiting;    // per link: the entry waiting for its next datagram, -1
  std::vector<ImpairHeld> held;    // kImpairQueue entries
  std::vector<int32_t> heap;       // entries in use, earliest due first
  std::vector<int32_t> spare;      // entries free
  int heapSize, spareCount;
  uint64_t order;
  ImpairCounters counters;
};
