// One datagram from a client: join, refresh, leave, or voice relayed to the channel.
#include <cstring>

#include "cluster/cluster.h"
#include "core/members.h"
#include "record/record.h"
#include "web/status.h"
#include "web/websocket.h"

namespace {

// The values index kWhy in Drop, so both lists keep the same order.
enum DropReason { kDropNonMember, kDropLength, kDropType };

// Counts the drop in every case; the log line needs logPackets and passes a rate limit.
void Drop(RelayState& state, int channel, uint32_t address, uint16_t port, const uint8_t* data,
          int length, DropReason why, int64_t nowMs) {
  static const char* const kWhy[] = {"not a member", "wrong length", "unknown type"};
  if (why == kDropNonMember) ++state.counters.droppedNonMember;
  if (why == kDropLength) ++state.counters.droppedLength;
  if (why == kDropType) ++state.counters.droppedType;
  if (!state.config.logPackets) return;
  char endpoint[kEndpointText];
  // An empty datagram has no type byte, so it is logged as type -1.
  RelayLogLimited(state, state.packetLines, nowMs, "drop channel %d type %d length %d from %s: %s",
                  channel, length > 0 ? data[0] : -1, length,
                  RelayEndpoint(endpoint, address, port), kWhy[why]);
}

// The voice goes out unchanged but for the header: byte 1 = channel, bytes 2-3 =
// the speaker's sender id; only members of the speaker's private group get it.
void RelayVoice(RelayState& state, int channel, int speaker, const uint8_t* data, int length,
                int64_t nowMs) {
  ++state.counters.voice;
  RelayStatusHeard(state, speaker, length, true, nowMs);
  // The recorder gets the client's bytes with their original header, hence the sender id and
  // channel as separate arguments.
  RecordVoice(channel, RelaySenderId(speaker), data, length, nowMs);
  // The header is rewritten in a copy, because `data` is needed unchanged for the transcoding
  // below.
  memcpy(state.out, data, static_cast<size_t>(length));
  state.out[1] = static_cast<uint8_t>(channel);
  WriteLe16(state.out + 2, RelaySenderId(speaker));
  const int group = state.members[static_cast<size_t>(speaker)].group;
  // Must follow the header rewrite, as the other relays take channel and sender id from bytes 1-3.
  // The bus copy leaves before the impairment branch, so simulated loss or delay does not touch
  // it.
  if (RelayClusterOn()) RelayClusterPublish(channel, static_cast<uint16_t>(group), state.out, length);
  // Both branches pass the speaker and its group. With impairment on, voice held back goes out
  // later from the loop, through RelayImpairRelease.
  const int sent =
      state.impair.on
          ? RelayImpairVoice(state, channel, state.out, length, speaker, group, nowMs)
          : RelaySendToChannel(state, channel, state.out, length, speaker, group);
  state.counters.relayed += static_cast<uint64_t>(sent);
  RelayWebTranscode(state, channel, speaker, data, length, nowMs);  // for browsers, if any
  if (state.config.logPackets)
    RelayLogLimited(state, state.packetLines, nowMs,
                    "relay channel %d type %d sender %u group %d to %d", channel, data[0],
                    RelaySenderId(speaker), group, sent);
}

}  // namespace

// Checks run in the order type, length, membership, and the first failure names the drop: voice of
// a wrong length from a stranger counts as a length drop, not as a non-member.
void RelayDatagram(RelayState& state, int channel, uint32_t local, uint32_t address, uint16_t port,
                   const uint8_t* data, int length, int64_t nowMs) {
  ++state.counters.received;
  // Comes before the read of data[0], which an empty datagram does not have.
  if (length < 1) return Drop(state, channel, address, port, data, length, kDropLength, nowMs);
  const int type = data[0];
  if (type == PKT_KEEPALIVE || type == PKT_PRIVATE_KEEPALIVE || type == PKT_LEAVE) {
    if (length != kControlLength)
      return Drop(state, channel, address, port, data, length, kDropLength, nowMs);
    if (type != PKT_LEAVE) {
      // A plain keepalive means group 0. A private one carries its group little-endian in bytes
      // 2-3: 0x2A 0x01 gives 0x012A, group 298.
      const uint16_t group = type == PKT_PRIVATE_KEEPALIVE ? ReadLe16(data + 2) : 0;
      // Join and refresh take the same path: each keepalive calls RelayJoin, whether or not the
      // sender is a member yet.
      const int member = RelayJoin(state, channel, local, address, port, group, nowMs);
      RelayStatusHeard(state, member, length, false, nowMs);
      return;
    }
    const int member = RelayFindMember(state, channel, address, port);
    if (member == kNoMember)
      return Drop(state, channel, address, port, data, length, kDropNonMember, nowMs);
    ++state.counters.leaves;
    // Recorded before RelayRemove, while `member` still refers to the one leaving.
    RelayRecordLeave(state, member, nowMs);
    RelayRemove(state, member, "leave", nowMs);
    return;
  }
  if (!IsVoiceType(type)) return Drop(state, channel, address, port, data, length, kDropType, nowMs);
  if (!VoiceLengthFits(type, length))
    return Drop(state, channel, address, port, data, length, kDropLength, nowMs);
  // Voice does not make its sender a member; without an earlier keepalive from the same address
  // and port it is dropped.
  const int speaker = RelayFindMember(state, channel, address, port);
  if (speaker == kNoMember)
    return Drop(state, channel, address, port, data, length, kDropNonMember, nowMs);
  RelayVoice(state, channel, speaker, data, length, nowMs);
}
