// Relays that share a NATS cluster form one relay: each publishes its members' voice on a
// subject per channel, takes the voice of the channels it has members on from the others,
// and counts the members of all. The loop never waits on the bus: voice to the bus goes
// through a socket a publishing thread drains, voice and counts from the bus arrive on a
// socket per worker that the loop polls (RelayState::clusterFd); both drop when full.
#pragma once
#include <cstdint>
#include <string>

#include "core/relay.h"
#include "net/keyed.h"

constexpr int kClusterNodes = 16;       // --cluster-node 0-15
constexpr int kClusterIdSpan = 4096;    // node n's sender ids: n * 4096 + 1 .. n * 4096 + 4095
constexpr int64_t kClusterBeatMs = 1000;    // [ms] a relay's counts go out at least this often
constexpr int64_t kClusterGoneMs = 3500;    // [ms] a relay not heard for longer counts no more
constexpr int kClusterNameBytes = 32;   // a relay's name on the bus, terminator included

// Bus frames. Voice: kind, origin node, group (2 bytes, little-endian), the voice datagram
// as relayed (bytes 1-3: channel and sender id). On a keyed channel a nonce follows the
// group and the datagram is sealed (XChaCha20-Poly1305) under a key derived from the
// channel key, the first four bytes and the channel number authenticated with it.
enum ClusterKind : uint8_t { kClusterVoice = 'V', kClusterSealed = 'K', kClusterCounts = 'C' };
constexpr int kClusterVoiceHeader = 4;
constexpr int kClusterNonceBytes = 24;
constexpr int kClusterTagBytes = 16;
constexpr int kClusterMaxFrame =
    kClusterVoiceHeader + kClusterNonceBytes + kMaxPacketLength + kClusterTagBytes;

// The bus key of a channel from its channel key.
void ClusterBusKey(const uint8_t channelKey[kKeyBytes], uint8_t busKey[kKeyBytes]);
// Writes the frame of one voice datagram of `channel` to `out` (kClusterMaxFrame bytes);
// sealed when `busKey` is not nullptr. Returns its length.
int ClusterVoiceFrame(const uint8_t* busKey, int channel, int node, uint16_t group,
                      const uint8_t* voice, int length, uint8_t* out);
// Reads a voice frame of `channel`: the voice datagram into `voice` (kMaxPacketLength bytes,
// byte 1 set to `channel`: a linked network may carry it under another number) and its
// length, or -1 for anything else: a frame of another kind, a sealed one of another channel
// or key, a clear frame on a keyed channel (`busKey` not nullptr), one that does not open, a
// datagram that is no voice of its length.
int ClusterReadVoice(const uint8_t* busKey, int channel, const uint8_t* frame, int length,
                     int* node, uint16_t* group, uint8_t* voice);

// A relay's counts: kind, node, its start (8 bytes, tells a restart), name (32 bytes), then
// (channel, count as 2 bytes) for each channel with members.
struct ClusterCounts {
  int node;
  uint64_t start;
  char name[kClusterNameBytes];
  uint16_t members[kRelayMaxChannels];
};
int ClusterCountsFrame(const ClusterCounts& counts, int channels, uint8_t* out, int room);
bool ClusterReadCounts(const uint8_t* frame, int length, ClusterCounts& counts);

// The process's cluster: off until RelayClusterStart.
struct ClusterOptions {
  const char* urls = nullptr;  // "nats://HOST:PORT[,nats://...]"; nullptr: no cluster
  int node = 0;
  const char* name = "";
};
bool RelayClusterOn();
// Connects (in the background: a relay whose servers are down serves its own members and
// joins when one answers), sets every worker's clusterFd and starts the publishing thread.
// False, after a line on stderr, when the URLs cannot be used.
bool RelayClusterStart(const ClusterOptions& options, RelayState* states, int workers);
void RelayClusterStop();

// Hooks of the loop. Voice of a local member (as relayed: bytes 1-3 set) goes to the bus;
// a channel's local member count changed; the loop's socket is readable.
void RelayClusterPublish(int channel, uint16_t group, const uint8_t* voice, int length);
void RelayClusterCounted(int channel, int members);
void RelayClusterReceive(RelayState& state, int64_t nowMs);

struct ClusterCounters {
  uint64_t published, received, droppedOut, droppedIn, refused, reconnects;
};
ClusterCounters RelayClusterCounts();
// The cluster as a JSON member ("cluster":{...}) and as metrics lines, appended.
void RelayClusterJson(std::string& out, int64_t nowMs);
void RelayClusterMetrics(std::string& out, int64_t nowMs);
