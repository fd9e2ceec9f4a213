// The receive thread: every datagram from the server, decoded into the senders' channel slots.
#pragma once
#include <cstdint>

#include "audio/jitter.h"
#include "audio/slots.h"
#include "dsp/scale.h"
#include "net/notices.h"

constexpr int32_t kReceiveLimit = 32767;  // largest |sample| the receive scales accept

// What the receive thread keeps from one datagram to the next.
struct ReceiveState {
  int memberCount = -1;  // last member count received; -1: none yet
  CountLine countLine;   // the count last printed
  ForeignSources foreign;  // sources other than the server that were reported
  // One self-limiting scale per 8 kHz packet type, shared by all senders.
  Umnov umnov25{32767.0f, kReceiveLimit};
  Umnov umnov26{32767.0f, kReceiveLimit};
  Umnov umnov27{32767.0f, kReceiveLimit};
  ArrivalJitter jitter[kSlotCount];  // per slot, for its sender (JitterAdapt on)
};

// Where a datagram came from.
struct DatagramSource {
  uint32_t address;  // IPv4, network order
  uint16_t port;     // host order
};

constexpr int kReceiveTimeoutMs = 250;  // [ms] longest wait in one receive

// Acts on one received datagram of `n` bytes (only the first 644 count),
// received at `nowMs` (monotonic clock). Drops an empty datagram and one of a
// foreign channel without any effect, and one from an address other than
// IPservera (unless that is 0.0.0.0 or 255.255.255.255) with no effect but
// its line the first time that address is seen. Reads no byte at or past
// `n`; a missing channel byte counts as 0. With JitterAdapt on, `nowMs` is
// also the arrival time of a stored frame for its sender's jitter estimate.
// Receive thread: no allocation, no locks.
void HandleDatagram(const uint8_t* data, int n, DatagramSource source, int64_t nowMs,
                    ReceiveState& state);
// Prints what has waited for time alone: a member count that came within the
// interval after the last "Count" line. Called on every pass of the loop.
void FlushReceiveNotices(ReceiveState& state, int64_t nowMs);
// The talker the relay named last, as "SENDER NAME" in `out`; empty when none was.
void LastTalker(char* out, size_t size);

// Thread entry; `arg` points at the socket descriptor and is returned unused.
void* prmudp(void* arg);
