// Alternate relays of a phonebook entry: a client that hears nothing from its relay for
// kFailoverSilenceMs moves to the next one, and back to the entry's own relay as soon as
// that one answers again (it is asked with a keep-alive every kFailoverAskMs meanwhile).
// The relays must say something now and then: pttrelay --probe 1000 or less. Keyed
// clients stay where they are.
#pragma once
#include <cstdint>

constexpr int64_t kFailoverSilenceMs = 3000;
constexpr int64_t kFailoverAskMs = 1000;

enum FailoverMove { kFailoverStay, kFailoverNext, kFailoverBack };

// What to do at `nowMs`, with `alternates` alternate relays, on relay `current` (0: the
// entry's own) since `sinceMs`, its last datagram at `heardMs` and the own relay's last
// at `ownHeardMs` (-1: never).
FailoverMove FailoverDecide(int alternates, int current, int64_t nowMs, int64_t sinceMs,
                            int64_t heardMs, int64_t ownHeardMs);

// Phonebook entry `entry` was made current, on its own relay.
void FailoverSelect(int entry, int64_t nowMs);
// A datagram from address:port (network order, host order) at `nowMs`; the receive
// thread tells every one, before it looks at the source.
void FailoverHeard(uint32_t address, uint16_t port, int64_t nowMs);
// The timer thread's part: moves, and the keep-alives to the own relay while away.
void FailoverTick(int64_t nowMs);
