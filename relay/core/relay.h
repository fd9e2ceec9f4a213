// The relay server's state and its decisions: membership, relaying, member counts, commands.
#pragma once
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <vector>

#include "impair/impair.h"
#include "net/packet.h"

constexpr int kRelayMaxChannels = 256;  // channel c listens on base port + c
constexpr int kRelayMaxWorkers = 64;    // threads serving the channels
constexpr int kNoMember = -1;
constexpr int kCommandTextBytes = kCommandLength - kHeaderBytes;  // 20, zero-padded
constexpr int64_t kRefuseLineIntervalMs = 10000;  // [ms] at most one "refuse" line per interval
// Lines about members (join, leave, group, expire): a burst, then one per interval.
constexpr int kMemberLineBurst = 20;
constexpr int64_t kMemberLineIntervalMs = 200;
// --log-packets lines (relay, drop): the same, for a few talkers at 50 datagrams a second.
constexpr int kPacketLineBurst = 100;
constexpr int64_t kPacketLineIntervalMs = 5;

struct RelayConfig {
  int channels = kRelayMaxChannels;  // channels 0 .. channels - 1
  int64_t expiryMs = 5000;           // [ms] a member silent for longer is dropped
  int maxMembers = 1024;             // over all channels; further joins are refused
  int maxPerAddress = 16;            // members from one source address, over all channels
  // Members of channels without a key, over all channels: on a relay with both kinds the
  // rest of maxMembers stays for keyed members, who have proved their key. 0: no limit of
  // its own. keyed[c]: channel c is keyed.
  int openMembers = 0;
  bool keyed[kRelayMaxChannels] = {};
  int64_t probeIntervalMs = 0;       // [ms] PKT_KEEPALIVE probe to every member; 0: none
  bool logPackets = false;           // one log line per relayed or dropped datagram
  // [ms] A channel's member count goes out at most once per interval: a change
  // within it waits for the tick after it. 0: at every change.
  int64_t countIntervalMs = 0;
  ImpairConfig impair;               // voice to listeners; off by default
};

// One member: an address and port on one channel. A free slot has channel -1.
// Members of a channel form a doubly linked list through next/prev.
struct RelayMember {
  uint32_t address;    // network byte order
  uint16_t port;       // host order
  uint16_t group;      // private-group id of its keep-alive; 0: the open group
  uint32_t local;      // network order: the relay's address its keep-alives arrive at,
                       // the source of everything sent to it; 0: the socket's own
  int32_t channel;     // -1: slot free
  int32_t next, prev;  // neighbours in the channel's list, kNoMember at the ends
  int64_t lastSeenMs;  // [ms] monotonic time of the last keep-alive
};

// An endpoint that left with a PKT_LEAVE; see RelayState::recentLeaves.
struct RelayLeft {
  uint32_t address;  // network order
  uint16_t port;     // host order
  int32_t channel;   // -1: no record
  int64_t leftMs;    // [ms]
};

// The budget of a rate-limited kind of line: credit in milliseconds, one
// interval's worth per line, refilled by the time passed up to a burst.
struct RelayLineLimit {
  int64_t intervalMs;  // [ms]
  int burst;           // lines
  int64_t creditMs;
  int64_t lastMs;      // [ms] time of the last line asked for; -1: none yet
  uint64_t heldBack;   // lines not written since the last one written
};

struct RelayCounters {
  uint64_t received;          // datagrams handed to RelayDatagram
  uint64_t voice;             // voice packets accepted from members
  uint64_t relayed;           // voice datagrams sent to members
  uint64_t joins, leaves, expiries, refused, commands, probes;
  uint64_t droppedNonMember;  // voice or leave from an address that is no member
  uint64_t droppedLength;     // known type, wrong length
  uint64_t droppedType;       // unknown type (also types only the server sends)
  uint64_t sendErrors;
  uint64_t droppedSocket;     // dropped by the kernel: a channel socket's buffer was full
};

// Sends one datagram from the socket of `channel`, with source address `local`
// (network order; 0: the one the system picks), to address:port (network order,
// host order). Returns false when the datagram could not be sent.
using RelaySendFn = bool (*)(void* context, int channel, uint32_t local, uint32_t address,
                             uint16_t port, const uint8_t* data, int length);

// One destination of a datagram sent to many: where it goes, and whether it went.
struct RelayDestination {
  uint32_t local;    // network order: its source address; 0: the one the system picks
  uint32_t address;  // network order
  uint16_t port;     // host order
  bool sent;         // set by the sender
  int32_t member;    // member slot
  const uint8_t* data = nullptr;  // bytes of its own (a keyed channel's); nullptr: the call's
};

// Sends `length` bytes from the socket of `channel` to `count` destinations in
// their order, and sets each one's `sent`: the same bytes of `data` to each,
// or a destination's own `data`.
using RelaySendManyFn = void (*)(void* context, int channel, RelayDestination* to, int count,
                                 const uint8_t* data, int length);
constexpr int kRelaySendBatch = 256;  // destinations per sendmmsg call

// The member slots of a whole relay, which the states of several threads may
// share: a slot belongs to one state at a time, so sender ids stay unique
// across them, and the limits on members (config.maxMembers and
// config.maxPerAddress) hold over all of them.
struct RelayTable {
  explicit RelayTable(int size);
  int size;
  // Per slot: 0 when free, else kRelaySlotTaken | the member's address, with
  // kRelaySlotOpen for a member counted in `open`.
  std::unique_ptr<std::atomic<uint64_t>[]> slots;
  std::atomic<int32_t> total{0};  // slots taken, or about to be
  std::atomic<int32_t> open{0};   // of them, members of open channels under config.openMembers
};
constexpr uint64_t kRelaySlotTaken = uint64_t{1} << 32;
constexpr uint64_t kRelaySlotOpen = uint64_t{1} << 33;

// Every table is sized by RelayInit; nothing is allocated afterwards.
struct RelayState {
  RelayConfig config;
  std::vector<RelayMember> members;  // config.maxMembers slots; sender id = index + 1
  std::shared_ptr<RelayTable> table;  // which slots are taken, by this state or another
  int32_t channelHead[kRelayMaxChannels];
  int32_t channelCount[kRelayMaxChannels];
  int32_t memberTotal;  // members of this state
  int64_t nextProbeMs;  // -1: not scheduled yet
  int64_t refuseLineMs;      // [ms] time of the last "refuse" line; -1: none yet
  uint64_t refusedUnlogged;  // refusals since that line that got no line of their own
  RelayLineLimit memberLines, packetLines;
  // Endpoints that left recently, a ring of config.maxMembers records: one of
  // them comes back even when its address holds its share of the table (a
  // forged PKT_LEAVE followed by keep-alives from other ports of its address
  // must not lock it out).
  std::vector<RelayLeft> recentLeaves;
  int32_t nextLeave;
  // Per channel socket: the kernel's count of datagrams it dropped, and when
  // that count last grew (-1: never). Members of such a channel are not
  // expired for datagrams that may have been among them.
  uint32_t socketDrops[kRelayMaxChannels];
  int64_t socketDropMs[kRelayMaxChannels];
  // Per channel: a member count is waiting for its interval to pass, and when
  // the last one went out (-1: never).
  bool countDue[kRelayMaxChannels];
  int64_t countSentMs[kRelayMaxChannels];
  RelayCounters counters;
  RelaySendFn send;
  void* sendContext;
  // Sends one datagram's whole fan-out in one call (nullptr: `send` for each);
  // with the same context as `send`.
  RelaySendManyFn sendMany;
  std::vector<RelayDestination> fanOut;  // config.maxMembers entries
  FILE* log;  // one line per event; nullptr: silent
  // Held by the thread serving this state while it handles events, so that
  // another thread (the operator's, the status page's) can act on it between
  // them; nullptr: the state has one thread.
  std::mutex* busy;
  uint8_t out[kMaxPacketLength];
  ImpairState impair;
  uint64_t keyedGeneration = 0;  // sessions ended on keyed channels, as last checked
  // On a cluster: per channel, the members of the other relays, and the socket the bus's
  // frames for this state arrive on (-1: no cluster).
  int32_t remoteCount[kRelayMaxChannels];
  int clusterFd;
};

void RelayInit(RelayState& state, const RelayConfig& config, RelaySendFn send, void* sendContext,
               FILE* log);
// Makes `state` take its member slots from the table of `with` (the same
// config.maxMembers), so the two never hand out the same sender id and share
// the member limits. Call after RelayInit, before either has members.
void RelayShareTable(RelayState& state, const RelayState& with);

// Handles one datagram that arrived on the port of `channel` at the relay's
// address `local` (network order; 0: unknown) from address:port.
void RelayDatagram(RelayState& state, int channel, uint32_t local, uint32_t address, uint16_t port,
                   const uint8_t* data, int length, int64_t nowMs);

// Drops members silent for longer than the expiry, sends due probes and the
// member counts that waited for their interval.
void RelayTick(RelayState& state, int64_t nowMs);

// Sends the voice that impairment held back and that is due at `nowMs`.
void RelayImpairRelease(RelayState& state, int64_t nowMs);
// [ms] Time from `nowMs` until the next held datagram is due: 0 when one is
// due already, -1 when none is held.
int RelayImpairWaitMs(const RelayState& state, int64_t nowMs);

// Sends a PKT_COMMAND with `text` to every member of `channel`. Returns the
// number of members it went to, or -1 for a channel out of range or a text
// that is empty or longer than kCommandTextBytes.
int RelayCommand(RelayState& state, int channel, const char* text);

// One operator line: "CHANNEL TEXT" sends TEXT as a command to CHANNEL, "quit"
// asks to stop, a blank line does nothing; anything else gets an "invalid
// command" log line. Returns false for "quit".
bool RelayConsoleLine(RelayState& state, const char* line);

// The member slot of address:port on `channel`, or kNoMember.
int RelayFindMember(const RelayState& state, int channel, uint32_t address, uint16_t port);

// Whether a line rate-limited to one per `intervalMs` may be written at `nowMs`
// when the last one was written at `lastLineMs` (-1: never).
bool RelayLineDue(int64_t lastLineMs, int64_t nowMs, int64_t intervalMs);

// Whether one more line of a kind limited to a burst of `limit.burst` lines,
// then one per `limit.intervalMs`, may be written at `nowMs`; takes its share
// of the credit.
bool RelayLineTake(RelayLineLimit& limit, int64_t nowMs);

// Whether a member last heard at `lastSeenMs` has expired at `nowMs`. Its
// channel's socket last dropped datagrams at `lastDropMs` (-1: never): its
// keep-alive may have been one of them, so its silence counts from then.
bool RelayExpired(int64_t lastSeenMs, int64_t lastDropMs, int64_t nowMs, int64_t expiryMs);

// The kernel's count `total` of datagrams dropped at the socket of `channel`,
// as it stood when a datagram was taken from it at `nowMs`.
void RelaySocketDrops(RelayState& state, int channel, uint32_t total, int64_t nowMs);

// Added to every sender id: on a cluster, the start of this relay's range; else 0.
extern int gRelaySenderBase;
// The sender id that relayed voice of member slot `member` carries.
inline uint16_t RelaySenderId(int member) {
  return static_cast<uint16_t>(gRelaySenderBase + member + 1);
}

// Adds every counter of `from` to `into`.
void RelayAddCounters(RelayCounters& into, const RelayCounters& from);

// One line with every counter.
void RelayPrintCounters(const RelayState& state, FILE* out);
