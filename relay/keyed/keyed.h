// Keyed channels on the relay: the keys, a session per member, datagrams opened on
// arrival and sealed for each listener.
#pragma once
#include <cstdint>
#include <cstdio>

#include "net/keyed.h"
#include "core/relay.h"

constexpr int kRelayReceiveBytes = kMaxKeyedLength + 1;  // one byte more shows an oversized one

struct RelayKeyedCounters {
  uint64_t hellos;     // hellos answered
  uint64_t sessions;   // sessions taken (first datagram under a new session)
  uint64_t opened;     // sealed datagrams that authenticated
  uint64_t refused;    // everything else on a keyed channel
};

// Reads the key of every channel: `keyFile` for all (nullptr: none), then a
// file named by the channel number in `channelKeys` (nullptr: none) for one.
// False, after a line on `err`, when a key cannot be used.
bool RelayLoadKeys(const char* keyFile, const char* channelKeys, int channels, FILE* err);
// Makes every channel with a members folder keyed (after RelayMembersStart).
void RelayKeyMemberChannels(int channels);
// Whether any channel is keyed.
bool RelayKeyedAny();
// Whether `channel` is keyed.
bool RelayChannelKeyed(int channel);
// The key of `channel`, nullptr when it is open.
const uint8_t* RelayChannelKey(int channel);
// Sizes the session table by the state's member limit and puts RelayKeyedSend
// between the state and `send` (and RelayKeyedSendMany before the state's
// sendMany, when it has one). Call after RelayInit and setting sendMany.
void RelayKeyedInit(RelayState& state, RelaySendFn send, void* sendContext);

// A datagram from the socket of `channel`: on a keyed channel a hello gets an
// answer and a sealed datagram that authenticates goes on to RelayDatagram
// opened; anything else is dropped without a change but a rate-limited line.
// On an open channel: RelayDatagram as it stands.
void RelayKeyedDatagram(RelayState& state, int channel, uint32_t local, uint32_t address,
                        uint16_t port, uint8_t* data, int length, int64_t nowMs);
// RelayTick, then the sessions silent for longer than the expiry are dropped. A new
// table of members ends the sessions of those it revoked, and their membership.
void RelayKeyedTick(RelayState& state, int64_t nowMs);
// The send of a keyed relay: on a keyed channel seals for the member's session.
bool RelayKeyedSend(void* context, int channel, uint32_t local, uint32_t address, uint16_t port,
                    const uint8_t* data, int length);
// The fan-out of a keyed relay: on a keyed channel sealed for each member's
// session into buffers sized once, and sent in the state's sendMany calls of up
// to kRelaySendBatch; else the state's own sendMany.
void RelayKeyedSendMany(void* context, int channel, RelayDestination* to, int count,
                        const uint8_t* data, int length);
const RelayKeyedCounters& RelayKeyedCounts();
// Ends the sessions of member `name`, or with `name` empty those from `address`
// (network order); their members leave at the next tick and must hello again.
// Returns the sessions ended.
int RelayKeyedKick(const char* name, uint32_t address);
// The member name of the session of address:port on `channel` into `name`
// (kMemberNameBytes + 1 bytes); empty when it has none.
void RelayKeyedMemberName(int channel, uint32_t address, uint16_t port, char* name);
// Forgets every key and session (tests and fuzzing).
void RelayKeyedReset();
// Sets the key of `channel` directly (tests and fuzzing).
void RelaySetChannelKey(int channel, const uint8_t key[kKeyBytes]);
