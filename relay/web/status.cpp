// The status recorder: statistics kept by the loop, snapshots it publishes,
// events it posts, and their renderings as JSON, Prometheus text and SSE.
#include "web/status.h"

#include "keyed/keyed.h"
#include "keyed/operator.h"

#include <arpa/inet.h>

#include <cstdarg>

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "core/loop.h"

// The one recorder that the hooks, the tick and the readers share. What crosses to a reader goes
// through the two locked snapshots or the atomic event ring, not through stats directly.
RelayStatus gRelayStatus;

namespace {

// Only talkStartMs is -1: a talk is going whenever it is >= 0, so a zeroed entry would count as a
// member talking since time 0.
constexpr RelayMemberStats kNoStats{0, 0, -1, 0, 0, 0, 0, 0, {}};

// Writes one event into the ring without waiting for readers. The mutex orders the posting
// threads, so head can be read relaxed here. Event i goes to slot i % kEventRing, so event 1030
// replaces event 6.
void Post(RelayEventType type, int channel, int member, uint32_t address, uint16_t port,
          int64_t nowMs, const char* name) {
  RelayStatus& s = gRelayStatus;
  std::lock_guard<std::mutex> hold(s.post);
  const uint64_t i = s.head.load(std::memory_order_relaxed);
  const size_t slot = static_cast<size_t>(i % kEventRing);
  // Seqlock of atomics: a reader that sees any of the new words also sees seq 0.
  s.seq[slot].store(0, std::memory_order_relaxed);
  // Packs the type into bits 0-7, the channel into 8-15, the sender into 16-31 and the port into
  // 32-47; RelayStatusEvents unpacks with the same shifts. A talk start (3) on channel 5 by sender
  // 18 from port 5000 gives 0x138800120503.
  s.word[slot][0].store(static_cast<uint64_t>(type) | static_cast<uint64_t>(channel & 0xff) << 8 |
                            static_cast<uint64_t>(RelaySenderId(member)) << 16 |
                            static_cast<uint64_t>(port) << 32,
                        std::memory_order_release);
  s.word[slot][1].store(address, std::memory_order_release);
  s.word[slot][2].store(static_cast<uint64_t>(nowMs), std::memory_order_release);
  // Up to 16 name bytes fill two words, with zeros after a shorter name. No terminator is stored
  // for a name of 16 bytes; the reader's 17-byte field supplies it.
  uint64_t words[2] = {};
  memcpy(words, name, strnlen(name, sizeof words));
  s.word[slot][3].store(words[0], std::memory_order_release);
  s.word[slot][4].store(words[1], std::memory_order_release);
  // The sequence number marks the slot complete and must follow the words. Head comes last, so a
  // reader that sees the new head also finds the event written.
  s.seq[slot].store(i + 1, std::memory_order_release);
  s.head.store(i + 1, std::memory_order_release);
}

// Reads channel, address and port from the member slot and the name from its statistics, so both
// must still be filled in when this is called. The event's time is made relative to startMs.
void PostMember(RelayEventType type, const RelayState& state, int member, int64_t nowMs) {
  const RelayMember& m = state.members[static_cast<size_t>(member)];
  Post(type, m.channel, member, m.address, m.port, nowMs - gRelayStatus.startMs,
       gRelayStatus.stats[static_cast<size_t>(member)].name);
}

// Fills one of two buffers without ever blocking: it tries the older one, then the latest if a
// reader holds the older. Overwriting the latest is fine under its lock, since a reader copies
// only while holding that lock.
void Publish(const RelayState* const* states, int count, int64_t nowMs) {
  RelayStatus& s = gRelayStatus;
  const int latest = s.latest.load(std::memory_order_relaxed);
  // Before the first publication latest is -1, which also picks buffer 0.
  int target = latest == 0 ? 1 : 0;  // the older one first
  if (!s.lock[target].try_lock()) {
    target = 1 - target;
    if (!s.lock[target].try_lock()) return;  // both read right now: publish next time
  }
  RelayFillSnapshotOf(states, count, s, nowMs, s.snapshot[target]);
  s.lock[target].unlock();
  // Set only after the buffer is full, so a reader following latest finds a complete snapshot. One
  // that loaded the previous index still gets a whole snapshot from the other buffer.
  s.latest.store(target, std::memory_order_release);
}

void Appendf(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Appends at most 255 characters per call. vsnprintf returns the length the full text would have
// had, so a result of 300 is cut to the 255 characters really in the buffer; a negative result
// appends nothing.
void Appendf(std::string& out, const char* format, ...) {
  char text[256];
  va_list args;
  va_start(args, format);
  const int n = vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (n > 0) out.append(text, static_cast<size_t>(n) < sizeof text ? static_cast<size_t>(n)
                                                                     : sizeof text - 1);
}

// The address stays in network order, as inet_ntop expects. The result points into the caller's
// buffer and lives only as long as that does.
const char* Address(char text[INET_ADDRSTRLEN], uint32_t address) {
  in_addr a{};
  a.s_addr = address;
  return inet_ntop(AF_INET, &a, text, INET_ADDRSTRLEN);
}

// [ms] how long ago `thenMs` was at `nowMs`; -1 for "never" (a negative time).
long long Ago(int64_t nowMs, int64_t thenMs) {
  // Callers rely on -1 passing through: a member who is not talking has talkStartMs -1 and so gets
  // talk_ms -1.
  return thenMs < 0 ? -1 : static_cast<long long>(nowMs - thenMs);
}

// Written in two parts because one Appendf call holds only 255 characters. The first part ends in
// a comma and the second closes the object, so they belong together. Without a name, the three
// name arguments are empty and the key is left out.
void MemberJson(const RelaySnapshot& s, const RelayMemberView& m, std::string& out) {
  char address[INET_ADDRSTRLEN];
  const RelayMemberStats& t = m.stats;
  Appendf(out,
          "{\"endpoint\":\"%s:%u\",%s%s%s\"sender\":%u,\"group\":%u,\"joined_ms_ago\":%lld,"
          "\"heard_ms_ago\":%lld,\"talking\":%s,\"talk_ms\":%lld,",
          Address(address, m.address), m.port, t.name[0] != '\0' ? "\"name\":\"" : "", t.name,
          t.name[0] != '\0' ? "\"," : "", m.sender, m.group, Ago(s.nowMs, t.joinedMs),
          Ago(s.nowMs, t.lastHeardMs), t.talkStartMs >= 0 ? "true" : "false",
          Ago(s.nowMs, t.talkStartMs));
  Appendf(out,
          "\"datagrams_in\":%" PRIu64 ",\"bytes_in\":%" PRIu64 ",\"datagrams_out\":%" PRIu64
          ",\"bytes_out\":%" PRIu64 "}",
          t.inDatagrams, t.inBytes, t.outDatagrams, t.outBytes);
}

// One channel's object; `first` is its first member in s.members, returns the next.
size_t ChannelJson(const RelaySnapshot& s, int c, size_t first, std::string& out) {
  const RelayChannelView& v = s.channels[static_cast<size_t>(c)];
  Appendf(out, "{\"channel\":%d,\"members\":%d,\"voice\":%" PRIu64 ",\"refused\":%" PRIu64 ",",
          c, v.members, v.voice, v.refused);
  char priority[kStatusName];
  if (RelayPriorityTalking(c, s.nowMs, priority)) Appendf(out, "\"priority\":\"%s\",", priority);
  out += "\"talkers\":[";
  // Members are sorted by channel, so this channel's members are one run from first to end. The
  // caller passes the returned end back in as the next channel's start, which makes one pass over
  // all members.
  size_t end = first;
  while (end < s.members.size() && s.members[end].channel == c) ++end;
  bool any = false;
  for (size_t i = first; i < end; ++i) {
    // The comma depends on a talker already written, not on the index, because members who are
    // silent are skipped.
    if (s.members[i].stats.talkStartMs < 0) continue;
    Appendf(out, "%s%u", any ? "," : "", s.members[i].sender);
    any = true;
  }
  out += "],\"list\":[";
  for (size_t i = first; i < end; ++i) {
    if (i > first) out += ',';
    MemberJson(s, s.members[i], out);
  }
  out += "]}";
  return end;
}

// Ties an exported name to its field in RelayCounters, so the JSON totals and the Prometheus text
// are both produced by looping over one table.
struct CounterName {
  const char* name;
  uint64_t RelayCounters::*field;
  const char* help;
};

// Each name must start with pttrelay_ and end with _total: RelayRenderJson cuts off that many
// characters without looking at them.
constexpr CounterName kCounters[] = {
    {"pttrelay_received_datagrams_total", &RelayCounters::received, "Datagrams received"},
    {"pttrelay_voice_datagrams_total", &RelayCounters::voice, "Voice datagrams from members"},
    {"pttrelay_relayed_datagrams_total", &RelayCounters::relayed, "Voice datagrams sent"},
    {"pttrelay_joins_total", &RelayCounters::joins, "Members joined"},
    {"pttrelay_leaves_total", &RelayCounters::leaves, "Members left"},
    {"pttrelay_expiries_total", &RelayCounters::expiries, "Members dropped when silent"},
    {"pttrelay_refused_total", &RelayCounters::refused, "Joins refused at a limit"},
    {"pttrelay_commands_total", &RelayCounters::commands, "Command packets sent"},
    {"pttrelay_probes_total", &RelayCounters::probes, "Keep-alive probes sent"},
    {"pttrelay_dropped_non_member_total", &RelayCounters::droppedNonMember,
     "Datagrams dropped: not a member"},
    {"pttrelay_dropped_length_total", &RelayCounters::droppedLength,
     "Datagrams dropped: wrong length"},
    {"pttrelay_dropped_type_total", &RelayCounters::droppedType, "Datagrams dropped: unknown type"},
    {"pttrelay_send_errors_total", &RelayCounters::sendErrors, "Datagrams that could not be sent"},
};

void Metric(std::string& out, const char* name, const char* type, const char* help) {
  Appendf(out, "# HELP %s %s\n# TYPE %s %s\n", name, help, name, type);
}

}  // namespace

// Sizes the per-slot and per-channel vectors from the state, since the hooks index them without a
// bounds check. The table pointer, which RelayStatusOn tests, is set only after the vectors are
// ready.
void RelayStatusAttach(const RelayState& state, const char* title, int64_t nowMs) {
  RelayStatus& s = gRelayStatus;
  snprintf(s.title, sizeof s.title, "%s", title);
  s.startMs = nowMs;
  s.nextPublishMs = nowMs;
  s.stats.assign(state.members.size(), kNoStats);
  s.refused.assign(static_cast<size_t>(state.config.channels), 0);
  s.voice.assign(static_cast<size_t>(state.config.channels), 0);
  for (RelaySnapshot& snapshot : s.snapshot) {
    snapshot.channels.reserve(static_cast<size_t>(state.config.channels));
    snapshot.members.reserve(state.members.size());
  }
  // With latest at -1 the reader reports no snapshot yet. Clearing the sequence numbers keeps old
  // slots from matching, because event i needs i + 1, which is at least 1.
  s.latest.store(-1);
  s.head.store(0);
  for (auto& q : s.seq) q.store(0);
  s.state = &state;
  s.table = state.table.get();
  s.loopPublishes = true;
  const RelayState* one = &state;
  // Publishing at once gives readers a snapshot before the first tick.
  Publish(&one, 1, nowMs);
}

// Clearing the table makes RelayStatusOn false, which stops the hooks and the tick. The last
// published snapshot stays readable, since latest is not reset.
void RelayStatusDetach() {
  gRelayStatus.state = nullptr;
  gRelayStatus.table = nullptr;
}

// Resets the slot first, so a new member does not inherit the counts or name of an earlier one.
// The name must be filled in before PostMember, which copies it into the join event.
void RelayStatusJoined(const RelayState& state, int member, int64_t nowMs) {
  if (!RelayStatusOn(state)) return;
  RelayMemberStats& t = gRelayStatus.stats[static_cast<size_t>(member)];
  t = kNoStats;
  t.joinedMs = t.lastHeardMs = nowMs;
  const RelayMember& m = state.members[static_cast<size_t>(member)];
  RelayKeyedMemberName(m.channel, m.address, m.port, t.name);
  PostMember(kEventJoin, state, member, nowMs);
}

// Called before the slot is freed; a talk still going ends with it.
void RelayStatusRemoved(const RelayState& state, int member, const char* why) {
  if (!RelayStatusOn(state)) return;
  RelayMemberStats& t = gRelayStatus.stats[static_cast<size_t>(member)];
  const int64_t nowMs = RelayNowMs();
  // The stop event goes out before the leave or expire event, so a listener sees the talk end
  // while the member still exists. The slot must still hold its channel and address, as PostMember
  // reads them.
  if (t.talkStartMs >= 0) PostMember(kEventTalkStop, state, member, nowMs);
  t.talkStartMs = -1;
  PostMember(strcmp(why, "expire") == 0 ? kEventExpire : kEventLeave, state, member, nowMs);
}

void RelayStatusRefused(const RelayState& state, int channel) {
  if (RelayStatusOn(state)) ++gRelayStatus.refused[static_cast<size_t>(channel)];
}

// Counts every datagram of a member, but only voice touches the channel count and the talk state.
// The first voice datagram after silence starts a talk; later ones only move lastVoiceMs, which
// keeps RelayStatusTick from ending it.
void RelayStatusHeard(const RelayState& state, int member, int length, bool voice, int64_t nowMs) {
  if (!RelayStatusOn(state) || member == kNoMember) return;
  RelayMemberStats& t = gRelayStatus.stats[static_cast<size_t>(member)];
  ++t.inDatagrams;
  t.inBytes += static_cast<uint64_t>(length);
  t.lastHeardMs = nowMs;
  if (!voice) return;
  const int channel = state.members[static_cast<size_t>(member)].channel;
  ++gRelayStatus.voice[static_cast<size_t>(channel)];
  t.lastVoiceMs = nowMs;
  if (t.talkStartMs >= 0) return;
  t.talkStartMs = nowMs;
  PostMember(kEventTalkStart, state, member, nowMs);
}

// Nothing arrives to say a talk is over, so silence ends it here. Talks are closed before
// publishing, so the snapshot already shows them as stopped.
void RelayStatusTick(const RelayState& state, int64_t nowMs) {
  if (!RelayStatusOn(state)) return;
  RelayStatus& s = gRelayStatus;
  for (size_t i = 0; i < s.stats.size(); ++i) {
    if (state.members[i].channel < 0) continue;  // a free slot, or another state's
    RelayMemberStats& t = s.stats[i];
    // The gap must exceed kTalkGapMs: with the last voice at 1000 ms, the talk still goes on at
    // 1400 and ends at the first tick from 1401.
    if (t.talkStartMs < 0 || nowMs - t.lastVoiceMs <= kTalkGapMs) continue;
    t.talkStartMs = -1;
    PostMember(kEventTalkStop, state, static_cast<int>(i), nowMs);
  }
  // The next time is counted from now, not from the missed due time, so a late loop publishes once
  // and does not catch up with several snapshots.
  if (!s.loopPublishes || nowMs < s.nextPublishMs) return;
  s.nextPublishMs = nowMs + kPublishEveryMs;
  const RelayState* one = &state;
  Publish(&one, 1, nowMs);
}

// Clearing loopPublishes stops RelayStatusTick from publishing the view of a single state over
// this combined one. The flag stays off until the next attach.
void RelayStatusPublish(const RelayState* const* states, int count, int64_t nowMs) {
  gRelayStatus.loopPublishes = false;
  Publish(states, count, nowMs);
}

void RelayFillSnapshot(const RelayState& state, const RelayStatus& status, int64_t nowMs,
                       RelaySnapshot& out) {
  const RelayState* one = &state;
  RelayFillSnapshotOf(&one, 1, status, nowMs, out);
}

// Copies everything a rendering needs, so readers never touch the live states. The config comes
// from states[0] and counters and member totals are summed; count must be at least 1, because
// states[0] is read and channels are divided by count.
void RelayFillSnapshotOf(const RelayState* const* states, int count, const RelayStatus& status,
                         int64_t nowMs, RelaySnapshot& out) {
  memcpy(out.title, status.title, sizeof out.title);
  out.startMs = status.startMs;
  out.nowMs = nowMs;
  out.config = states[0]->config;
  out.counters = RelayCounters{};
  out.memberTotal = 0;
  for (int w = 0; w < count; ++w) {
    RelayAddCounters(out.counters, states[w]->counters);
    out.memberTotal += states[w]->memberTotal;
  }
  out.channels.clear();
  out.members.clear();
  for (int c = 0; c < out.config.channels; ++c) {
    // With 4 states, channel 5 is taken from states[1]. The refused and voice counts are shared by
    // all states and indexed by channel directly.
    const RelayState& state = *states[c % count];
    out.channels.push_back(RelayChannelView{state.channelCount[c], status.refused[static_cast<size_t>(c)],
                                            status.voice[static_cast<size_t>(c)]});
    // Follows the channel's linked list of slots. Going channel by channel leaves out.members
    // sorted by channel, which RelayRenderJson and ChannelJson depend on.
    for (int i = state.channelHead[c]; i != kNoMember;) {
      const RelayMember& m = state.members[static_cast<size_t>(i)];
      out.members.push_back(RelayMemberView{c, RelaySenderId(i), m.port, m.address, m.group,
                                            status.stats[static_cast<size_t>(i)]});
      i = m.next;
    }
  }
  // Filling a snapshot involves no reader, so there is no loss to report at this point.
  out.eventsLost = 0;
}

bool RelayStatusRead(RelaySnapshot& out) {
  RelayStatus& s = gRelayStatus;
  const int latest = s.latest.load(std::memory_order_acquire);
  if (latest < 0) return false;
  // The publisher may refill this buffer between the load of latest and this lock. The copy is
  // then a newer snapshot, but still a whole one. While the lock is held, the publisher turns to
  // the other buffer.
  std::lock_guard<std::mutex> hold(s.lock[latest]);
  out = s.snapshot[latest];
  return true;
}

// A reader that starts its cursor here gets only events posted from then on.
uint64_t RelayStatusEventHead() { return gRelayStatus.head.load(std::memory_order_acquire); }

// Copies events until max or the head seen on entry is reached, and moves the cursor past both
// delivered and lost ones. The caller keeps the cursor between calls; *lost is added to, never
// reset.
int RelayStatusEvents(uint64_t* cursor, RelayEvent* out, int max, uint64_t* lost) {
  RelayStatus& s = gRelayStatus;
  const uint64_t head = s.head.load(std::memory_order_acquire);
  int n = 0;
  while (*cursor < head && n < max) {
    // Keeps 16 slots clear of the producer, so 1008 events can be reached. With head 2000 and
    // cursor 0, 992 events are counted as lost and reading goes on at event 992.
    if (head - *cursor > kEventRing - 16) {  // the producer may be writing the oldest ones
      *lost += head - *cursor - (kEventRing - 16);
      *cursor = head - (kEventRing - 16);
    }
    const size_t slot = static_cast<size_t>(*cursor % kEventRing);
    const uint64_t a = s.word[slot][0].load(std::memory_order_acquire);
    const uint64_t b = s.word[slot][1].load(std::memory_order_acquire);
    const uint64_t t = s.word[slot][2].load(std::memory_order_acquire);
    const uint64_t name[2] = {s.word[slot][3].load(std::memory_order_acquire),
                              s.word[slot][4].load(std::memory_order_acquire)};
    // Checked after the words are read: if any of them came from a newer event, the acquire loads
    // make the cleared or newer sequence number visible here, and the mixed copy is dropped as
    // lost.
    if (s.seq[slot].load(std::memory_order_relaxed) != *cursor + 1) {  // overwritten meanwhile
      ++*lost;
      ++*cursor;
      continue;
    }
    out[n] = RelayEvent{static_cast<RelayEventType>(a & 0xff), static_cast<uint8_t>(a >> 8),
                        static_cast<uint16_t>(a >> 16), static_cast<uint16_t>(a >> 32),
                        static_cast<uint32_t>(b), static_cast<int64_t>(t), {}};
    // Copies 16 bytes into the 17-byte name; the last byte is still zero from the initializer
    // above, so the name is terminated.
    memcpy(out[n++].name, name, sizeof name);
    ++*cursor;
  }
  return n;
}

// These strings are the SSE event names that the page's listeners subscribe to, so a change here
// needs the same change there.
const char* RelayEventName(RelayEventType type) {
  switch (type) {
    case kEventJoin: return "join";
    case kEventLeave: return "leave";
    case kEventExpire: return "expire";
    case kEventTalkStart: return "talk-start";
    case kEventTalkStop: return "talk-stop";
  }
  return "unknown";
}

void RelayJsonString(std::string& out, const char* text) {
  out += '"';
  for (const char* p = text; *p != '\0'; ++p) {
    const unsigned char ch = static_cast<unsigned char>(*p);
    if (ch == '"' || ch == '\\') {
      out += '\\';
      out += static_cast<char>(ch);
    } else if (ch < 0x20 || ch == 0x7f) {
      Appendf(out, "\\u%04x", ch);
    } else if (ch == '<' || ch == '>' || ch == '&') {  // safe inside HTML too
      Appendf(out, "\\u%04x", ch);
    } else {
      out += static_cast<char>(ch);
    }
  }
  out += '"';
}

// Replaces the contents of out, unlike RelayRenderEvent, which appends.
void RelayRenderJson(const RelaySnapshot& s, std::string& out) {
  out = "{\"relay\":{\"version\":";
  RelayJsonString(out, PTT_VERSION);
  out += ",\"title\":";
  RelayJsonString(out, s.title);
  Appendf(out, ",\"uptime_ms\":%lld,\"members\":%d},", static_cast<long long>(s.nowMs - s.startMs),
          s.memberTotal);
  Appendf(out,
          "\"limits\":{\"channels\":%d,\"max_members\":%d,\"max_per_address\":%d,"
          "\"expiry_ms\":%lld,\"talk_gap_ms\":%lld},",
          s.config.channels, s.config.maxMembers, s.config.maxPerAddress,
          static_cast<long long>(s.config.expiryMs), static_cast<long long>(kTalkGapMs));
  out += "\"totals\":{";
  for (const CounterName& c : kCounters) {
    // Drops the prefix and suffix to get the JSON key: pttrelay_joins_total becomes joins.
    std::string name = c.name + strlen("pttrelay_");
    name.resize(name.size() - strlen("_total"));
    Appendf(out, "%s\"%s\":%" PRIu64, &c == kCounters ? "" : ",", name.c_str(), s.counters.*c.field);
  }
  out += "},\"channels\":[";
  size_t next = 0;
  bool any = false;
  for (int c = 0; c < static_cast<int>(s.channels.size()); ++c) {
    // A channel without members is still listed if it refused a join, so the refusals stay
    // visible.
    if (s.channels[static_cast<size_t>(c)].members == 0 &&
        s.channels[static_cast<size_t>(c)].refused == 0)
      continue;  // 256 empty channels would say nothing
    if (any) out += ',';
    any = true;
    while (next < s.members.size() && s.members[next].channel < c) ++next;
    // next only moves forward, which works because channels and members are in the same order.
    next = ChannelJson(s, c, next, out);
  }
  out += "]}\n";
}

// Per-channel samples are written only for channels with something to show, but their HELP and
// TYPE lines always appear.
void RelayRenderMetrics(const RelaySnapshot& s, std::string& out) {
  out.clear();
  for (const CounterName& c : kCounters) {
    Metric(out, c.name, "counter", c.help);
    Appendf(out, "%s %" PRIu64 "\n", c.name, s.counters.*c.field);
  }
  Metric(out, "pttrelay_uptime_seconds", "gauge", "Seconds since the relay started");
  Appendf(out, "pttrelay_uptime_seconds %.3f\n", static_cast<double>(s.nowMs - s.startMs) / 1000);
  Metric(out, "pttrelay_max_members", "gauge", "Members allowed over all channels");
  Appendf(out, "pttrelay_max_members %d\n", s.config.maxMembers);
  Metric(out, "pttrelay_channel_members", "gauge", "Members of a channel");
  for (size_t c = 0; c < s.channels.size(); ++c)
    if (s.channels[c].members > 0)
      Appendf(out, "pttrelay_channel_members{channel=\"%zu\"} %d\n", c, s.channels[c].members);
  Metric(out, "pttrelay_channel_talkers", "gauge", "Members of a channel talking now");
  // Counts talkers in one pass over the members. A channel with members but no talker still gets a
  // sample of 0, while an empty channel gets none.
  std::vector<int> talkers(s.channels.size(), 0);
  for (const RelayMemberView& m : s.members)
    if (m.stats.talkStartMs >= 0) ++talkers[static_cast<size_t>(m.channel)];
  for (size_t c = 0; c < s.channels.size(); ++c)
    if (s.channels[c].members > 0)
      Appendf(out, "pttrelay_channel_talkers{channel=\"%zu\"} %d\n", c, talkers[c]);
  Metric(out, "pttrelay_channel_voice_datagrams_total", "counter",
         "Voice datagrams from the members of a channel");
  for (size_t c = 0; c < s.channels.size(); ++c)
    if (s.channels[c].voice > 0)
      Appendf(out, "pttrelay_channel_voice_datagrams_total{channel=\"%zu\"} %" PRIu64 "\n", c,
              s.channels[c].voice);
  Metric(out, "pttrelay_channel_refused_total", "counter", "Joins refused on a channel");
  for (size_t c = 0; c < s.channels.size(); ++c)
    if (s.channels[c].refused > 0)
      Appendf(out, "pttrelay_channel_refused_total{channel=\"%zu\"} %" PRIu64 "\n", c,
              s.channels[c].refused);
}

// The blank line at the end is what completes an SSE message, so several events can be appended to
// one buffer. uptime_ms is the event's own time since the relay started, not the time of sending.
void RelayRenderEvent(const RelayEvent& e, std::string& out) {
  char address[INET_ADDRSTRLEN];
  Appendf(out,
          "event: %s\ndata: {\"type\":\"%s\",\"channel\":%u,\"sender\":%u,"
          "\"endpoint\":\"%s:%u\",%s%s%s\"uptime_ms\":%lld}\n\n",
          RelayEventName(e.type), RelayEventName(e.type), e.channel, e.sender,
          Address(address, e.address), e.port, e.name[0] != '\0' ? "\"name\":\"" : "", e.name,
          e.name[0] != '\0' ? "\"," : "", static_cast<long long>(e.timeMs));
}
