// Sessions of keyed channels. A hello under the channel's key starts a pending session;
// the member's first datagram sealed under it makes it the member's session (so a replayed
// hello changes nothing a member sees). The hello's tag does not cover its source, so a
// captured hello is valid from anywhere: a random seen lately is refused, a pending session
// stands for a round trip against other hellos of its endpoint, and pending sessions are
// few per address and the first to go when a hello needs room. Every datagram is opened
// before the relay looks at it and sealed again for each listener: the relay rewrites
// bytes 1-3.
#include "keyed/keyed.h"

#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <climits>
#include <cstring>
#include <mutex>
#include <vector>

#include "core/members.h"
#include "keyed/members.h"
#include "keyed/operator.h"
#include "web/status.h"
#include "web/websocket.h"

namespace {

// A pending session is kept from the other hellos of its endpoint this long: the client's
// first sealed datagram follows the answer by a round trip, and a client whose answer was
// lost asks again a keep-alive period (1 s) later.
constexpr int64_t kPendingHoldMs = 500;

struct Session {
  uint8_t psk[kKeyBytes];  // the channel's key, or the member's
  char name[kMemberNameBytes + 1];  // the member's name; empty: the channel's key
  SessionKeys keys;
  ReplayWindow window;
  uint32_t sent;
  bool on;
  uint8_t clientRandom[kRandomBytes];
  uint8_t relayRandom[kRandomBytes];
};

struct Peer {
  uint32_t address;
  uint16_t port;
  int16_t channel;   // -1: free
  int32_t next;      // next peer in the same bucket, -1 at the end
  int64_t lastSeenMs;  // [ms] the last datagram that opened; while unproven, the first hello
  int64_t pendingMs;   // [ms] when the pending session was made
  int64_t voiceMs;     // [ms] its last voice datagram; a longer gap than kTalkGapMs: a new talk
  Session current, pending;
};

// A random of a hello seen lately.
struct SeenRandom {
  uint8_t random[kRandomBytes];
  bool on;
};

struct KeyedRelay {
  uint8_t key[kRelayMaxChannels][kKeyBytes];
  bool keyed[kRelayMaxChannels];
  bool channelKey[kRelayMaxChannels];  // keyed[c] with a key of its own (else members only)
  // Grows when sessions ended for the table of members (a reload): each state then
  // drops its members left without a session.
  uint64_t generation;
  bool any;
  std::vector<Peer> peers;
  // One past the highest slot in use: the scans of the table stop there. A new peer
  // takes the lowest free slot, so the slots in use stay at the start.
  int used;
  std::vector<int32_t> buckets;
  uint32_t mask;
  // Hello randoms seen lately, each at the place its first bytes pick (they are random); a
  // client never sends one twice, so one seen again is a replay.
  std::vector<SeenRandom> seen;
  uint32_t seenMask;
  int maxPerAddress;  // unproven peers of one address
  RelaySendFn send;
  RelaySendManyFn sendMany;
  void* sendContext;
  uint8_t sealed[kMaxKeyedLength];
  int64_t refuseLineMs;
  uint64_t refusedUnlogged;
  RelayKeyedCounters counters;
};

KeyedRelay relay;
// The sessions of every keyed channel, between the threads serving them. It is
// taken again by a send of the datagram a thread is handling.
std::recursive_mutex sessions;

uint32_t Bucket(int channel, uint32_t address, uint16_t port) {
  uint32_t h = address * 2654435761u;
  h ^= (static_cast<uint32_t>(port) << 8 | static_cast<uint32_t>(channel)) * 40503u;
  return (h ^ (h >> 15)) & relay.mask;
}

int FindPeer(int channel, uint32_t address, uint16_t port) {
  if (relay.buckets.empty()) return -1;
  for (int32_t i = relay.buckets[Bucket(channel, address, port)]; i >= 0;) {
    const Peer& p = relay.peers[static_cast<size_t>(i)];
    if (p.channel == channel && p.address == address && p.port == port) return i;
    i = p.next;
  }
  return -1;
}

// A peer is proven once a datagram sealed under its session has opened.
bool Proven(const Peer& p) { return p.current.on; }

void RemovePeer(int index);

// The slot for a new endpoint of `address`: a free one, else the unproven peer that has
// waited longest, of the same address when that address holds its share of unproven peers.
// A proven peer is never given up for a hello. -1: none.
int RoomForPeer(uint32_t address) {
  int free = -1, oldest = -1, oldestOwn = -1, own = 0;
  auto older = [](int i, int than) {
    return than < 0 || relay.peers[static_cast<size_t>(i)].pendingMs <
                           relay.peers[static_cast<size_t>(than)].pendingMs;
  };
  for (int i = 0; i < relay.used; ++i) {
    const Peer& p = relay.peers[static_cast<size_t>(i)];
    if (p.channel < 0 && free < 0) free = i;
    if (p.channel < 0 || Proven(p)) continue;
    if (older(i, oldest)) oldest = i;
    if (p.address != address) continue;
    ++own;
    if (older(i, oldestOwn)) oldestOwn = i;
  }
  if (own >= relay.maxPerAddress) return oldestOwn;
  if (free < 0 && relay.used < static_cast<int>(relay.peers.size())) free = relay.used;
  return free >= 0 ? free : oldest;
}

int AddPeer(int channel, uint32_t address, uint16_t port, int64_t nowMs) {
  const int index = RoomForPeer(address);
  if (index < 0) return -1;
  Peer& p = relay.peers[static_cast<size_t>(index)];
  if (p.channel >= 0) RemovePeer(index);
  p = Peer{};
  p.address = address;
  p.port = port;
  p.channel = static_cast<int16_t>(channel);
  p.lastSeenMs = nowMs;
  relay.used = std::max(relay.used, index + 1);
  int32_t& head = relay.buckets[Bucket(channel, address, port)];
  p.next = head;
  head = static_cast<int32_t>(index);
  return index;
}

// Whether `random` was seen lately; it is remembered either way.
bool SeenBefore(const uint8_t* random) {
  uint32_t place;
  memcpy(&place, random, sizeof place);
  SeenRandom& e = relay.seen[place & relay.seenMask];
  if (e.on && memcmp(e.random, random, kRandomBytes) == 0) return true;
  memcpy(e.random, random, kRandomBytes);
  e.on = true;
  return false;
}

void RemovePeer(int index) {
  Peer& p = relay.peers[static_cast<size_t>(index)];
  for (int32_t* link = &relay.buckets[Bucket(p.channel, p.address, p.port)]; *link >= 0;
       link = &relay.peers[static_cast<size_t>(*link)].next) {
    if (*link != index) continue;
    *link = p.next;
    break;
  }
  sodium_memzero(&p, sizeof p);
  p.channel = -1;
  p.next = -1;
  while (relay.used > 0 && relay.peers[static_cast<size_t>(relay.used - 1)].channel < 0)
    --relay.used;
}

// One line per kRefuseLineIntervalMs; the next one counts those in between.
void Refuse(RelayState& state, int channel, uint32_t address, uint16_t port, const char* why,
            int64_t nowMs) {
  ++relay.counters.refused;
  if (!RelayLineDue(relay.refuseLineMs, nowMs, kRefuseLineIntervalMs)) {
    ++relay.refusedUnlogged;
    return;
  }
  char endpoint[kEndpointText];
  char more[64] = "";
  if (relay.refusedUnlogged > 0)
    snprintf(more, sizeof more, ", %" PRIu64 " more refused since the last line",
             relay.refusedUnlogged);
  RelayLog(state, "refuse keyed channel %d from %s: %s%s", channel,
           RelayEndpoint(endpoint, address, port), why, more);
  relay.refuseLineMs = nowMs;
  relay.refusedUnlogged = 0;
}

void Answer(RelayState& state, int channel, uint32_t local, uint32_t address, uint16_t port,
            const Session& s) {
  const uint8_t header[4] = {PKT_KEEPALIVE, static_cast<uint8_t>(channel), 0, 0};
  uint8_t answer[kHandshakeLength];
  BuildHandshake(s.psk, kAnswer, header, s.keys.up.mode, s.relayRandom, s.clientRandom, answer);
  ++relay.counters.hellos;
  if (!relay.send(relay.sendContext, channel, local, address, port, answer, kHandshakeLength))
    ++state.counters.sendErrors;
}

// The hello of an endpoint's own session again (a duplicate) gets the same answer; a new
// one a new pending session under `psk` (of the member `name`, "": the channel's key),
// unless its random was seen lately (a replay, maybe from another endpoint) or the
// endpoint's pending session is younger than the hold.
void Greet(RelayState& state, int channel, uint32_t local, uint32_t address, uint16_t port,
           const uint8_t* data, const uint8_t* psk, const char* name, int64_t nowMs) {
  const uint8_t* random = HandshakeRandom(data);
  int index = FindPeer(channel, address, port);
  if (index >= 0) {
    const Peer& p = relay.peers[static_cast<size_t>(index)];
    for (const Session* s : {&p.current, &p.pending})
      if (s->on && memcmp(s->clientRandom, random, kRandomBytes) == 0)
        return Answer(state, channel, local, address, port, *s);
  }
  if (SeenBefore(random)) return Refuse(state, channel, address, port, "replayed hello", nowMs);
  if (index >= 0 && relay.peers[static_cast<size_t>(index)].pending.on &&
      nowMs - relay.peers[static_cast<size_t>(index)].pendingMs < kPendingHoldMs)
    return Refuse(state, channel, address, port, "a session is pending", nowMs);
  if (index < 0) index = AddPeer(channel, address, port, nowMs);
  if (index < 0) return Refuse(state, channel, address, port, "no room for a session", nowMs);
  Peer& p = relay.peers[static_cast<size_t>(index)];
  p.pendingMs = nowMs;
  Session& s = p.pending;
  memcpy(s.psk, psk, kKeyBytes);
  snprintf(s.name, sizeof s.name, "%s", name);
  memcpy(s.clientRandom, random, kRandomBytes);
  KeyedRandom(s.relayRandom, kRandomBytes);
  DeriveSession(psk, HandshakeMode(data), s.clientRandom, s.relayRandom, s.keys);
  s.window = ReplayWindow{};
  s.sent = 0;
  s.on = true;
  Answer(state, channel, local, address, port, s);
}

void Hello(RelayState& state, int channel, uint32_t local, uint32_t address, uint16_t port,
           const uint8_t* data, int length, int64_t nowMs) {
  if (!relay.channelKey[channel])
    return Refuse(state, channel, address, port, "hello without a member name", nowMs);
  if (!CheckHandshake(relay.key[channel], kHello, data, length, nullptr))
    return Refuse(state, channel, address, port, "hello under another key", nowMs);
  Greet(state, channel, local, address, port, data, relay.key[channel], "", nowMs);
}

// A hello naming a member: checked under that member's key alone, so a member's key
// under another name is refused, and a hello naming nobody costs one look-up.
void NamedHello(RelayState& state, int channel, uint32_t local, uint32_t address, uint16_t port,
                const uint8_t* data, int length, int64_t nowMs) {
  char name[kMemberNameBytes + 1];
  if (!NamedHelloName(data, length, name))
    return Refuse(state, channel, address, port, "not a keyed datagram", nowMs);
  const RelayMemberTable* members = RelayMembersCurrent();
  const RelayMemberKey* member =
      members != nullptr ? RelayFindMemberKey(*members, channel, name) : nullptr;
  if (member == nullptr) return Refuse(state, channel, address, port, "hello of no member", nowMs);
  if (!CheckNamedHello(member->key, data, length))
    return Refuse(state, channel, address, port, "hello under another key", nowMs);
  Greet(state, channel, local, address, port, data, member->key, name, nowMs);
}

// The open length, or -1. A datagram under the pending session makes it the current one
// (`*taken`).
int Open(Peer& p, uint8_t* data, int length, bool* taken) {
  if (p.current.on) {
    const int n = KeyedOpen(p.current.keys.up, p.current.window, data, length);
    if (n >= 0) return n;
  }
  if (!p.pending.on) return -1;
  const int n = KeyedOpen(p.pending.keys.up, p.pending.window, data, length);
  if (n < 0) return -1;
  p.current = p.pending;
  p.pending.on = false;
  ++relay.counters.sessions;
  *taken = true;
  return n;
}

// The session that seals for address:port on `channel`, or nullptr when none can.
Session* Sealer(int channel, uint32_t address, uint16_t port) {
  const int index = FindPeer(channel, address, port);
  if (index < 0) return nullptr;
  Session& s = relay.peers[static_cast<size_t>(index)].current;
  return s.on && s.sent != UINT32_MAX ? &s : nullptr;
}

// A keyed fan-out: each listener's datagram sealed into a buffer of the batch,
// the whole batch sent in one call. Taken with `sessions` held.
struct SealedBatch {
  uint8_t data[kRelaySendBatch][kMaxKeyedLength];
  RelayDestination to[kRelaySendBatch];
  int16_t from[kRelaySendBatch];  // the caller's destination of each
};
SealedBatch batch;

// Seals `data` for each of `count` (up to kRelaySendBatch) destinations and
// sends them in one call; one without a session is not sent.
void SendSealed(int channel, RelayDestination* to, int count, const uint8_t* data, int length) {
  int ready = 0;
  for (int i = 0; i < count; ++i) {
    to[i].sent = false;
    if (RelayWebEndpoint(channel, to[i].address, to[i].port)) {  // a web member: over its own TLS
      to[i].sent = relay.send(relay.sendContext, channel, to[i].local, to[i].address, to[i].port,
                              data, length);
      continue;
    }
    Session* s = Sealer(channel, to[i].address, to[i].port);
    if (s == nullptr) continue;
    KeyedSeal(s->keys.down, ++s->sent, data, length, batch.data[ready]);
    batch.to[ready] = to[i];
    batch.to[ready].data = batch.data[ready];
    batch.from[ready++] = static_cast<int16_t>(i);
  }
  if (ready == 0) return;
  relay.sendMany(relay.sendContext, channel, batch.to, ready, nullptr, length + kKeyedOverhead);
  for (int k = 0; k < ready; ++k) to[batch.from[k]].sent = batch.to[k].sent;
}

// A named member starts talking: every other member of the channel whose own hello
// named it learns the talker's sender id and name. Before the talker's first voice is
// relayed, so the name comes first.
void NoticeTalker(RelayState& state, int channel, uint32_t address, uint16_t port,
                  const char* name) {
  const int talker = RelayFindMember(state, channel, address, port);
  if (talker == kNoMember) return;
  uint8_t notice[kTalkerLength] = {kTalkerType, static_cast<uint8_t>(channel)};
  WriteLe16(notice + 2, RelaySenderId(talker));
  memcpy(notice + 4, name, strnlen(name, kMemberNameBytes));
  for (int i = state.channelHead[channel]; i != kNoMember;) {
    const RelayMember& m = state.members[static_cast<size_t>(i)];
    i = m.next;
    if (m.address == address && m.port == port) continue;
    Session* s = Sealer(channel, m.address, m.port);
    if (s == nullptr || s->name[0] == '\0') continue;
    const int n = KeyedSeal(s->keys.down, ++s->sent, notice, kTalkerLength, relay.sealed);
    if (!relay.send(relay.sendContext, channel, m.local, m.address, m.port, relay.sealed, n))
      ++state.counters.sendErrors;
  }
}

}  // namespace

bool RelayLoadKeys(const char* keyFile, const char* channelKeys, int channels, FILE* err) {
  RelayKeyedReset();
  if (keyFile == nullptr && channelKeys == nullptr) return true;
  if (!KeyedInit()) {
    fprintf(err, "pttrelay: libsodium cannot be used\n");
    return false;
  }
  uint8_t key[kKeyBytes];
  if (keyFile != nullptr) {
    const char* problem = KeyFileProblem(keyFile, key);
    if (problem != nullptr) {
      fprintf(err, "pttrelay: key file %s %s\n", keyFile, problem);
      return false;
    }
    for (int c = 0; c < channels; ++c) RelaySetChannelKey(c, key);
  }
  if (channelKeys == nullptr) return true;
  int found = 0;
  for (int c = 0; c < channels; ++c) {
    char path[PATH_MAX];
    snprintf(path, sizeof path, "%s/%d", channelKeys, c);
    if (access(path, F_OK) != 0) continue;
    const char* problem = KeyFileProblem(path, key);
    if (problem != nullptr) {
      fprintf(err, "pttrelay: key file %s %s\n", path, problem);
      return false;
    }
    RelaySetChannelKey(c, key);
    ++found;
  }
  sodium_memzero(key, sizeof key);
  if (found > 0 || keyFile != nullptr) return true;
  fprintf(err, "pttrelay: --channel-keys %s holds no key of channels 0-%d\n", channelKeys,
          channels - 1);
  return false;
}

bool RelayKeyedAny() { return relay.any; }
bool RelayChannelKeyed(int channel) { return relay.keyed[channel]; }
const uint8_t* RelayChannelKey(int channel) {
  return relay.keyed[channel] ? relay.key[channel] : nullptr;
}

void RelaySetChannelKey(int channel, const uint8_t key[kKeyBytes]) {
  memcpy(relay.key[channel], key, kKeyBytes);
  relay.channelKey[channel] = true;
  relay.keyed[channel] = true;
  relay.any = true;
}

void RelayKeyedReset() {
  sodium_memzero(relay.key, sizeof relay.key);
  memset(relay.keyed, 0, sizeof relay.keyed);
  memset(relay.channelKey, 0, sizeof relay.channelKey);
  relay.any = false;
  relay.generation = 0;
  relay.peers.clear();
  relay.used = 0;
  relay.buckets.clear();
  relay.seen.clear();
  relay.refuseLineMs = -1;
  relay.refusedUnlogged = 0;
  relay.counters = RelayKeyedCounters{};
}

namespace {

// On a relay with open and keyed channels, members of open channels take at most half the
// member table: whoever can send UDP can fill their room, and keyed members have the rest.
void KeepRoomForKeyed(RelayConfig& config) {
  int keyed = 0;
  for (int c = 0; c < config.channels; ++c) {
    config.keyed[c] = relay.keyed[c];
    keyed += relay.keyed[c] ? 1 : 0;
  }
  if (keyed > 0 && keyed < config.channels) config.openMembers = std::max(1, config.maxMembers / 2);
}

}  // namespace

void RelayKeyedInit(RelayState& state, RelaySendFn send, void* sendContext) {
  // A session per member and as many pending ones.
  const size_t peers = 2 * static_cast<size_t>(state.config.maxMembers);
  size_t buckets = 1;
  while (buckets < 2 * peers) buckets <<= 1;
  Peer free{};
  free.channel = -1;
  free.next = -1;
  relay.peers.assign(peers, free);
  relay.used = 0;
  relay.buckets.assign(buckets, -1);
  relay.mask = static_cast<uint32_t>(buckets - 1);
  relay.seen.assign(2 * buckets, SeenRandom{});
  relay.seenMask = static_cast<uint32_t>(2 * buckets - 1);
  relay.maxPerAddress = state.config.maxPerAddress;
  KeepRoomForKeyed(state.config);
  relay.send = send;
  relay.sendMany = state.sendMany;
  relay.sendContext = sendContext;
  state.send = RelayKeyedSend;
  if (state.sendMany != nullptr) state.sendMany = RelayKeyedSendMany;
  state.sendContext = nullptr;
}

void RelayKeyedDatagram(RelayState& state, int channel, uint32_t local, uint32_t address,
                        uint16_t port, uint8_t* data, int length, int64_t nowMs) {
  if (!relay.keyed[channel] || RelayWebEndpoint(channel, address, port)) {
    if (length > 0 && VoiceLengthFits(data[0], length) &&
        RelayVoiceHeld(channel, address, port, "", nowMs))
      return;
    return RelayDatagram(state, channel, local, address, port, data, length, nowMs);
  }
  std::lock_guard<std::recursive_mutex> hold(sessions);
  if (length == kHandshakeLength)
    return Hello(state, channel, local, address, port, data, length, nowMs);
  if (data[0] == kNamedHelloType && length > kHandshakeLength && length <= kMaxNamedHelloLength)
    return NamedHello(state, channel, local, address, port, data, length, nowMs);
  if (length < kControlLength + kKeyedOverhead || length > kMaxKeyedLength)
    return Refuse(state, channel, address, port, "not a keyed datagram", nowMs);
  const int index = FindPeer(channel, address, port);
  if (index < 0) return Refuse(state, channel, address, port, "no session", nowMs);
  Peer& p = relay.peers[static_cast<size_t>(index)];
  bool taken = false;
  const int n = Open(p, data, length, &taken);
  if (n < 0) return Refuse(state, channel, address, port, "forged, altered or replayed", nowMs);
  ++relay.counters.opened;
  if (VoiceLengthFits(data[0], n) &&
      RelayVoiceHeld(channel, address, port, p.current.name, nowMs))
    return;
  if (p.current.name[0] != '\0' && VoiceLengthFits(data[0], n)) {
    if (nowMs - p.voiceMs > kTalkGapMs) NoticeTalker(state, channel, address, port, p.current.name);
    p.voiceMs = nowMs;
  }
  if (taken && p.current.name[0] != '\0') {
    char endpoint[kEndpointText];
    RelayLogLimited(state, state.memberLines, nowMs, "member %s channel %d from %s",
                    p.current.name, channel, RelayEndpoint(endpoint, address, port));
  }
  p.lastSeenMs = nowMs;
  RelayDatagram(state, channel, local, address, port, data, n, nowMs);
  if (data[0] == PKT_LEAVE) RemovePeer(index);
}

namespace {

// Whether a session under a member's key stands no more: the member's file is gone
// from `table`, or holds another key.
bool Revoked(const Session& s, int channel, const RelayMemberTable& table) {
  if (!s.on || s.name[0] == '\0') return false;
  const RelayMemberKey* member = RelayFindMemberKey(table, channel, s.name);
  return member == nullptr || sodium_memcmp(member->key, s.psk, kKeyBytes) != 0;
}

// Ends the sessions of members that the new table no longer holds as they are.
void RevokeSessions(RelayState& state, const RelayMemberTable& table, int64_t nowMs) {
  for (size_t i = 0; i < static_cast<size_t>(relay.used); ++i) {
    Peer& p = relay.peers[i];
    if (p.channel < 0) continue;
    bool ended = false;
    for (Session* s : {&p.current, &p.pending}) {
      if (!Revoked(*s, p.channel, table)) continue;
      char endpoint[kEndpointText];
      RelayLogLimited(state, state.memberLines, nowMs, "revoke member %s channel %d from %s",
                      s->name, p.channel, RelayEndpoint(endpoint, p.address, p.port));
      sodium_memzero(s, sizeof *s);
      ended = true;
    }
    if (!ended) continue;
    ++relay.generation;
    if (!p.current.on && !p.pending.on) RemovePeer(static_cast<int>(i));
  }
}

// The members of `state` on keyed channels whose session ended leave at once.
void DropWithoutSession(RelayState& state, int64_t nowMs) {
  for (int i = 0; i < state.config.maxMembers; ++i) {
    const RelayMember& m = state.members[static_cast<size_t>(i)];
    if (m.channel < 0 || !relay.keyed[m.channel]) continue;
    const int index = FindPeer(m.channel, m.address, m.port);
    if (index < 0 || !Proven(relay.peers[static_cast<size_t>(index)]))
      RelayRemove(state, i, "revoke", nowMs);
  }
}

}  // namespace

void RelayKeyMemberChannels(int channels) {
  const RelayMemberTable* table = RelayMembersCurrent();
  if (table == nullptr) return;
  for (int c = 0; c < channels; ++c) {
    if (!table->channel[c]) continue;
    relay.keyed[c] = true;
    relay.any = true;
  }
}

void RelayKeyedTick(RelayState& state, int64_t nowMs) {
  RelayTick(state, nowMs);
  std::lock_guard<std::recursive_mutex> hold(sessions);
  if (RelayMembersSwap()) RevokeSessions(state, *RelayMembersCurrent(), nowMs);
  if (state.keyedGeneration != relay.generation) {
    state.keyedGeneration = relay.generation;
    DropWithoutSession(state, nowMs);
  }
  for (size_t i = 0; i < static_cast<size_t>(relay.used); ++i) {
    const Peer& p = relay.peers[i];
    if (p.channel >= 0 && nowMs - p.lastSeenMs > state.config.expiryMs)
      RemovePeer(static_cast<int>(i));
  }
}

bool RelayKeyedSend(void*, int channel, uint32_t local, uint32_t address, uint16_t port,
                    const uint8_t* data, int length) {
  if (!relay.keyed[channel] || RelayWebEndpoint(channel, address, port))
    return relay.send(relay.sendContext, channel, local, address, port, data, length);
  std::lock_guard<std::recursive_mutex> hold(sessions);
  Session* s = Sealer(channel, address, port);
  if (s == nullptr) return false;
  const int n = KeyedSeal(s->keys.down, ++s->sent, data, length, relay.sealed);
  return relay.send(relay.sendContext, channel, local, address, port, relay.sealed, n);
}

void RelayKeyedSendMany(void*, int channel, RelayDestination* to, int count, const uint8_t* data,
                        int length) {
  if (!relay.keyed[channel])
    return relay.sendMany(relay.sendContext, channel, to, count, data, length);
  std::lock_guard<std::recursive_mutex> hold(sessions);
  for (int first = 0; first < count; first += kRelaySendBatch)
    SendSealed(channel, to + first, std::min(kRelaySendBatch, count - first), data, length);
}

const RelayKeyedCounters& RelayKeyedCounts() { return relay.counters; }

void RelayKeyedMemberName(int channel, uint32_t address, uint16_t port, char* name) {
  name[0] = '\0';
  if (!relay.keyed[channel]) return;
  std::lock_guard<std::recursive_mutex> hold(sessions);
  const int index = FindPeer(channel, address, port);
  if (index >= 0) snprintf(name, kMemberNameBytes + 1, "%s", relay.peers[static_cast<size_t>(index)].current.name);
}

int RelayKeyedKick(const char* name, uint32_t address) {
  std::lock_guard<std::recursive_mutex> hold(sessions);
  int ended = 0;
  for (size_t i = 0; i < static_cast<size_t>(relay.used); ++i) {
    Peer& p = relay.peers[i];
    if (p.channel < 0 || !Proven(p)) continue;
    const bool match = name[0] != '\0' ? strcmp(p.current.name, name) == 0 : p.address == address;
    if (!match) continue;
    RemovePeer(static_cast<int>(i));
    ++ended;
  }
  if (ended > 0) ++relay.generation;
  return ended;
}
