// The receive thread: every datagram from the server, decoded into the senders' channel slots.
#pragma once
#include <cstdint>

#include "dsp/scale.h"

constexpr int32_t kReceiveLimit = 32767;  // largest |sample| the receive scales accept

// What the receive thread keeps from one datagram to the next.
struct ReceiveState {
  int memberCount = -1;  // last member count received; -1: none yet
  // One self-limiting scale per 8 kHz packet type, shared by all senders.
  Umnov umnov25{32767.0f, kReceiveLimit};
  Umnov umnov26{32767.0f, kReceiveLimit};
  Umnov umnov27{32767.0f, kReceiveLimit};
};

// Acts on one received datagram of `n` bytes (only the first 644 count) from
// `source` (IPv4, network order). Drops, without any effect, a datagram from
// an address other than IPservera (unless that is 0.0.0.0 or
// 255.255.255.255), an empty one and one of a foreign channel. Reads no byte
// at or past `n`; a missing channel byte counts as 0.
// Receive thread: no allocation, no locks.
void HandleDatagram(const uint8_t* data, int n, uint32_t source, ReceiveState& state);

// Thread entry; `arg` points at the socket descriptor and is returned unused.
void* prmudp(void* arg);
