// The member table: joins, refreshes, removals and the member count of a channel.
#include "core/members.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "cluster/cluster.h"
#include "web/status.h"
#include "web/websocket.h"

int gRelaySenderBase = 0;

namespace {

constexpr int kRefusedMoreText = 64;  // [bytes] ", N more refused since the last line"

// Takes the first free slot of the table for a member from `address`, so
// sender ids stay small and are reused; kNoMember when every slot is taken.
// The total is counted first: a state that counted room finds a slot, even
// while other states take and free slots around it. A member of an open
// channel on a relay with keyed ones (`openLimit` > 0) is counted among the
// open members first, kOpenFull when they hold their limit.
constexpr int kOpenFull = -2;
int ClaimSlot(RelayTable& table, uint32_t address, int openLimit) {
  uint64_t mark = kRelaySlotTaken | address;
  if (openLimit > 0) {
    if (table.open.fetch_add(1, std::memory_order_acq_rel) >= openLimit) {
      table.open.fetch_sub(1, std::memory_order_acq_rel);
      return kOpenFull;
    }
    mark |= kRelaySlotOpen;
  }
  if (table.total.fetch_add(1, std::memory_order_acq_rel) >= table.size) {
    table.total.fetch_sub(1, std::memory_order_acq_rel);
    if (openLimit > 0) table.open.fetch_sub(1, std::memory_order_acq_rel);
    return kNoMember;
  }
  for (;;) {
    for (int i = 0; i < table.size; ++i) {
      uint64_t free = 0;
      if (table.slots[static_cast<size_t>(i)].compare_exchange_strong(free, mark,
                                                                      std::memory_order_acq_rel))
        return i;
    }
  }
}

void ReleaseSlot(RelayTable& table, int slot) {
  const uint64_t mark =
      table.slots[static_cast<size_t>(slot)].exchange(0, std::memory_order_acq_rel);
  if ((mark & kRelaySlotOpen) != 0) table.open.fetch_sub(1, std::memory_order_acq_rel);
  table.total.fetch_sub(1, std::memory_order_acq_rel);
}

void Link(RelayState& state, int member, int channel) {
  RelayMember& m = state.members[static_cast<size_t>(member)];
  m.channel = channel;
  m.prev = kNoMember;
  m.next = state.channelHead[channel];
  if (m.next != kNoMember) state.members[static_cast<size_t>(m.next)].prev = member;
  state.channelHead[channel] = member;
  ++state.channelCount[channel];
  ++state.memberTotal;
}

void Unlink(RelayState& state, int member) {
  RelayMember& m = state.members[static_cast<size_t>(member)];
  if (m.prev != kNoMember)
    state.members[static_cast<size_t>(m.prev)].next = m.next;
  else
    state.channelHead[m.channel] = m.next;
  if (m.next != kNoMember) state.members[static_cast<size_t>(m.next)].prev = m.prev;
  --state.channelCount[m.channel];
  --state.memberTotal;
  m.channel = -1;
  m.next = m.prev = kNoMember;
  ReleaseSlot(*state.table, member);
}

// The count of a channel changed: it goes out now, or when its interval has passed.
void CountChanged(RelayState& state, int channel, int64_t nowMs) {
  if (RelayClusterOn()) RelayClusterCounted(channel, state.channelCount[channel]);
  if (RelayCountDue(state, channel, nowMs))
    RelaySendMemberCount(state, channel, nowMs);
  else
    state.countDue[channel] = true;
}

// Members from `address` on every channel of every state sharing the table,
// the newcomer's own slot included. Counted only when a newcomer asks to join,
// so refreshes and voice stay a walk of one channel's list.
int MembersFrom(const RelayTable& table, uint32_t address) {
  int count = 0;
  for (int i = 0; i < table.size; ++i)
    if ((table.slots[static_cast<size_t>(i)].load(std::memory_order_acquire) & ~kRelaySlotOpen) ==
        (kRelaySlotTaken | address))
      ++count;
  return count;
}

// A newcomer finds the table full, or its address holding its share of it. A flood of them (or one that keeps sending
// keep-alives) gets one line per kRefuseLineIntervalMs; the next line counts
// the refusals in between.
// `limit` names the limit reached ("member", "address") and `value` its size.
void Refuse(RelayState& state, int channel, uint32_t address, uint16_t port, const char* limit,
            int value, int64_t nowMs) {
  ++state.counters.refused;
  RelayStatusRefused(state, channel);
  if (!RelayLineDue(state.refuseLineMs, nowMs, kRefuseLineIntervalMs)) {
    ++state.refusedUnlogged;
    return;
  }
  char endpoint[kEndpointText];
  char more[kRefusedMoreText] = "";
  if (state.refusedUnlogged > 0)
    snprintf(more, sizeof more, ", %" PRIu64 " more refused since the last line",
             state.refusedUnlogged);
  RelayLog(state, "refuse channel %d from %s: %s limit %d reached%s", channel,
           RelayEndpoint(endpoint, address, port), limit, value, more);
  state.refuseLineMs = nowMs;
  state.refusedUnlogged = 0;
}

// Whether address:port left `channel` with a PKT_LEAVE within the expiry.
bool LeftRecently(const RelayState& state, int channel, uint32_t address, uint16_t port,
                  int64_t nowMs) {
  for (const RelayLeft& l : state.recentLeaves)
    if (l.channel == channel && l.address == address && l.port == port &&
        nowMs - l.leftMs <= state.config.expiryMs)
      return true;
  return false;
}

// Whether a newcomer, its slot already taken, fits in its address's share of
// the table. One that left within the expiry is a member that a forged
// PKT_LEAVE may have removed: it comes back beyond the share (up to twice it),
// so keep-alives from other ports of its address cannot take its place. Two
// states admitting the same address at once both count the other: the share
// is never exceeded.
bool RoomForAddress(const RelayState& state, int channel, uint32_t address, uint16_t port,
                    int64_t nowMs) {
  const int from = MembersFrom(*state.table, address);
  if (from <= state.config.maxPerAddress) return true;
  return from <= 2 * state.config.maxPerAddress &&
         LeftRecently(state, channel, address, port, nowMs);
}

}  // namespace

void RelayRecordLeave(RelayState& state, int member, int64_t nowMs) {
  const RelayMember& m = state.members[static_cast<size_t>(member)];
  state.recentLeaves[static_cast<size_t>(state.nextLeave)] =
      RelayLeft{m.address, m.port, m.channel, nowMs};
  state.nextLeave = (state.nextLeave + 1) % static_cast<int32_t>(state.recentLeaves.size());
}

void RelayInit(RelayState& state, const RelayConfig& config, RelaySendFn send, void* sendContext,
               FILE* log) {
  state.config = config;
  state.members.assign(static_cast<size_t>(config.maxMembers),
                       RelayMember{0, 0, 0, 0, -1, kNoMember, kNoMember, 0});
  state.table = std::make_shared<RelayTable>(config.maxMembers);
  for (int c = 0; c < kRelayMaxChannels; ++c) {
    state.channelHead[c] = kNoMember;
    state.channelCount[c] = 0;
  }
  state.memberTotal = 0;
  state.nextProbeMs = -1;
  state.refuseLineMs = -1;
  state.refusedUnlogged = 0;
  state.memberLines = RelayLineLimit{kMemberLineIntervalMs, kMemberLineBurst, 0, -1, 0};
  state.packetLines = RelayLineLimit{kPacketLineIntervalMs, kPacketLineBurst, 0, -1, 0};
  state.recentLeaves.assign(static_cast<size_t>(config.maxMembers), RelayLeft{0, 0, -1, 0});
  state.nextLeave = 0;
  for (int c = 0; c < kRelayMaxChannels; ++c) {
    state.socketDrops[c] = 0;
    state.socketDropMs[c] = -1;
    state.countDue[c] = false;
    state.countSentMs[c] = -1;
    state.remoteCount[c] = 0;
  }
  state.clusterFd = -1;
  state.counters = RelayCounters{};
  state.send = send;
  state.sendContext = sendContext;
  state.sendMany = nullptr;
  state.fanOut.assign(static_cast<size_t>(config.maxMembers), RelayDestination{});
  state.log = log;
  state.busy = nullptr;
  memset(state.out, 0, sizeof state.out);
  RelayImpairInit(state);
}

// Every slot starts free (0): the atomics are value-initialised.
RelayTable::RelayTable(int slotCount)
    : size(slotCount),
      slots(std::make_unique<std::atomic<uint64_t>[]>(static_cast<size_t>(slotCount))) {}

void RelayShareTable(RelayState& state, const RelayState& with) { state.table = with.table; }

int RelayFindMember(const RelayState& state, int channel, uint32_t address, uint16_t port) {
  for (int i = state.channelHead[channel]; i != kNoMember;) {
    const RelayMember& m = state.members[static_cast<size_t>(i)];
    if (m.address == address && m.port == port) return i;
    i = m.next;
  }
  return kNoMember;
}

int RelayJoin(RelayState& state, int channel, uint32_t local, uint32_t address, uint16_t port,
              uint16_t group, int64_t nowMs) {
  char endpoint[kEndpointText];
  int member = RelayFindMember(state, channel, address, port);
  if (member != kNoMember) {
    RelayMember& m = state.members[static_cast<size_t>(member)];
    m.lastSeenMs = nowMs;
    m.local = local;
    if (m.group != group) {
      m.group = group;
      RelayLogLimited(state, state.memberLines, nowMs,
                      "group channel %d group %u sender %u from %s", channel, group,
                      RelaySenderId(member), RelayEndpoint(endpoint, address, port));
    }
    return member;
  }
  const int openLimit = state.config.keyed[channel] ? 0 : state.config.openMembers;
  const uint32_t counted = RelayWebCountedAddress(address, port);  // a browser's, for a web member
  member = ClaimSlot(*state.table, counted, openLimit);
  if (member == kOpenFull) {
    Refuse(state, channel, address, port, "open member", openLimit, nowMs);
    return kNoMember;
  }
  if (member == kNoMember) {
    Refuse(state, channel, address, port, "member", state.config.maxMembers, nowMs);
    return kNoMember;
  }
  if (!RoomForAddress(state, channel, counted, port, nowMs)) {
    ReleaseSlot(*state.table, member);
    Refuse(state, channel, address, port, "address", state.config.maxPerAddress, nowMs);
    return kNoMember;
  }
  RelayMember& m = state.members[static_cast<size_t>(member)];
  m.address = address;
  m.port = port;
  m.local = local;
  m.group = group;
  m.lastSeenMs = nowMs;
  Link(state, member, channel);
  ++state.counters.joins;
  RelayStatusJoined(state, member, nowMs);
  RelayLogLimited(state, state.memberLines, nowMs,
                  "join channel %d group %u sender %u from %s members %d", channel, group,
                  RelaySenderId(member), RelayEndpoint(endpoint, address, port),
                  state.channelCount[channel]);
  CountChanged(state, channel, nowMs);
  return member;
}

void RelayRemove(RelayState& state, int member, const char* why, int64_t nowMs) {
  RelayStatusRemoved(state, member, why);
  const RelayMember m = state.members[static_cast<size_t>(member)];
  Unlink(state, member);
  char endpoint[kEndpointText];
  RelayLogLimited(state, state.memberLines, nowMs, "%s channel %d sender %u from %s members %d",
                  why, m.channel, RelaySenderId(member), RelayEndpoint(endpoint, m.address, m.port),
                  state.channelCount[m.channel]);
  CountChanged(state, m.channel, nowMs);
}

bool RelayCountDue(const RelayState& state, int channel, int64_t nowMs) {
  const int64_t last = state.countSentMs[channel];
  return state.config.countIntervalMs <= 0 || last < 0 ||
         nowMs - last >= state.config.countIntervalMs;
}

// Every member of the channel learns the count (PKT_MEMBER_COUNT, bytes 2-3).
void RelaySendMemberCount(RelayState& state, int channel, int64_t nowMs) {
  uint8_t packet[kControlLength];
  packet[0] = PKT_MEMBER_COUNT;
  packet[1] = static_cast<uint8_t>(channel);
  const int32_t members = state.channelCount[channel] + state.remoteCount[channel];
  WriteLe16(packet + 2, static_cast<uint16_t>(members > 65535 ? 65535 : members));
  RelaySendToChannel(state, channel, packet, kControlLength, kNoMember, kAnyGroup);
  state.countDue[channel] = false;
  state.countSentMs[channel] = nowMs;
}

namespace {

// The fan-out as one call: the listeners gathered, sent, then counted.
int SendManyToChannel(RelayState& state, int channel, const uint8_t* out, int length, int skip,
                      int group) {
  int count = 0;
  for (int i = state.channelHead[channel]; i != kNoMember;) {
    const RelayMember& m = state.members[static_cast<size_t>(i)];
    if (i != skip && (group == kAnyGroup || m.group == group))
      state.fanOut[static_cast<size_t>(count++)] = RelayDestination{m.local, m.address, m.port, false, i};
    i = m.next;
  }
  if (count == 0) return 0;
  state.sendMany(state.sendContext, channel, state.fanOut.data(), count, out, length);
  int sent = 0;
  for (int d = 0; d < count; ++d) {
    const RelayDestination& to = state.fanOut[static_cast<size_t>(d)];
    if (to.sent) {
      ++sent;
      RelayStatusSent(state, to.member, length);
    } else {
      ++state.counters.sendErrors;
    }
  }
  return sent;
}

}  // namespace

int RelaySendToChannel(RelayState& state, int channel, const uint8_t* out, int length, int skip,
                       int group) {
  if (state.sendMany != nullptr) return SendManyToChannel(state, channel, out, length, skip, group);
  int sent = 0;
  for (int i = state.channelHead[channel]; i != kNoMember;) {
    const RelayMember& m = state.members[static_cast<size_t>(i)];
    if (i != skip && (group == kAnyGroup || m.group == group)) {
      if (state.send(state.sendContext, channel, m.local, m.address, m.port, out, length)) {
        ++sent;
        RelayStatusSent(state, i, length);
      } else {
        ++state.counters.sendErrors;
      }
    }
    i = m.next;
  }
  return sent;
}
