// The relay's clock: expiry of silent members and the probes.
#include <algorithm>

#include "core/members.h"

namespace {

void SendProbes(RelayState& state) {
  uint8_t packet[kControlLength] = {PKT_KEEPALIVE, 0, 0, 0};
  for (int c = 0; c < state.config.channels; ++c) {
    if (state.channelCount[c] == 0) continue;
    // Channel numbers stay below kRelayMaxChannels (256), so one byte holds them.
    packet[1] = static_cast<uint8_t>(c);
    state.counters.probes +=
        static_cast<uint64_t>(RelaySendToChannel(state, c, packet, kControlLength, kNoMember,
                                                 kAnyGroup));
  }
}

// Counts that waited for their interval go out now.
void SendDueCounts(RelayState& state, int64_t nowMs) {
  for (int c = 0; c < state.config.channels; ++c)
    if (state.countDue[c] && RelayCountDue(state, c, nowMs)) RelaySendMemberCount(state, c, nowMs);
}

}  // namespace

bool RelayExpired(int64_t lastSeenMs, int64_t lastDropMs, int64_t nowMs, int64_t expiryMs) {
  // Silence of exactly expiryMs is still allowed: last seen at 1000 with an expiry of 5000, a
  // member lasts through 6000 and expires at 6001. A drop at 3000 extends that to 8000.
  return nowMs - std::max(lastSeenMs, lastDropMs) > expiryMs;
}

void RelaySocketDrops(RelayState& state, int channel, uint32_t total, int64_t nowMs) {
  const uint32_t added = total - state.socketDrops[channel];  // the count wraps
  // An unchanged total must not renew socketDropMs, or one old drop would keep silent members from
  // ever expiring.
  if (added == 0) return;
  state.socketDrops[channel] = total;
  state.counters.droppedSocket += added;
  state.socketDropMs[channel] = nowMs;
}

void RelayTick(RelayState& state, int64_t nowMs) {
  for (int i = 0; i < state.config.maxMembers; ++i) {
    const RelayMember& m = state.members[static_cast<size_t>(i)];
    // The channel test comes first because a free slot's -1 would index socketDropMs out of
    // bounds.
    if (m.channel >= 0 &&
        RelayExpired(m.lastSeenMs, state.socketDropMs[m.channel], nowMs, state.config.expiryMs)) {
      ++state.counters.expiries;
      RelayRemove(state, i, "expire", nowMs);
    }
  }
  SendDueCounts(state, nowMs);
  RelayLogHeldBack(state, state.memberLines, "member", nowMs);
  RelayLogHeldBack(state, state.packetLines, "packet", nowMs);
  if (state.config.probeIntervalMs <= 0) return;
  // The first tick only schedules: at 5000 with an interval of 1000, probes wait until 6000.
  if (state.nextProbeMs < 0) state.nextProbeMs = nowMs + state.config.probeIntervalMs;
  if (nowMs < state.nextProbeMs) return;
  SendProbes(state);
  // Counted from this tick, so a late one causes no catch-up burst.
  state.nextProbeMs = nowMs + state.config.probeIntervalMs;
}
