// Monitored channels: their places, keep-alives, priorities and the talk target.
#include "net/monitor.h"

#include <cstdio>
#include <cstring>

#include "directory/phonebook.h"
#include "net/keyed_client.h"
#include "net/packet.h"
#include "net/socket.h"
#include "shared/clock.h"

// Holds the table of monitored channels and decides from it which channel gives way, which is
// heard and where talk goes. TakePlace fills a place and publishes it through its entry; the other
// functions test that entry before they use the rest. SnapshotHeard copies priorities and times
// into a plain array for the decision functions, UpdateTalkTarget stores the outcome in
// talkMonitor, and SendTalk follows it. Indexes shift between the two views: monitor i is place i
// + 1 in the heard array and in the keyed client, while talkMonitor holds i itself, or -1 for the
// current entry.
MonitoredChannel monitors[kMaxMonitors];
std::atomic<int64_t> currentVoiceMs{kNeverMs};
std::atomic<int64_t> currentPlayedMs{kNeverMs};
std::atomic<int32_t> talkMonitor{-1};

namespace {

constexpr uint32_t kAnyServer = 0x00000000;
constexpr uint32_t kBroadcastServer = 0xFFFFFFFF;

// A priority of 0 marks an unused place, so a channel given priority 0 takes no part in the
// decisions.
bool InUse(const ChannelHeard& h) { return h.priority > 0; }

int PlaceOfEntry(int n) {
  for (int i = 0; i < kMaxMonitors; ++i)
    if (monitors[i].entry.load(std::memory_order_acquire) == n) return i;
  return -1;
}

// Works because a free place stores -1 as its entry; it returns -1 itself when the table is full.
int FreePlace() { return PlaceOfEntry(-1); }

// Pointer arithmetic, so m has to be an element of monitors and never a copy.
int PlaceOf(const MonitoredChannel& m) { return static_cast<int>(&m - monitors); }

// Sealed with the monitor's own session on a keyed client (nothing goes out
// while it has none).
void SendTo(const MonitoredChannel& m, const void* data, int length) {
  const uint16_t port = static_cast<uint16_t>(m.port.load(std::memory_order_relaxed) +
                                              m.kanal.load(std::memory_order_relaxed));
  const uint32_t ip = m.ip.load(std::memory_order_relaxed);
  if (!KeyedClient()) {
    prDsocket(srv_socket, ip, port, data, length);
    return;
  }
  uint8_t sealed[kMaxKeyedLength];
  const int n =
      KeyedClientSealAt(PlaceOf(m) + 1, static_cast<const uint8_t*>(data), length, sealed);
  // With no session the sealed length is 0 and the datagram is dropped rather than sent in the
  // open.
  if (n > 0) prDsocket(srv_socket, ip, port, sealed, n);
}

void SendKeepAlive(const MonitoredChannel& m) {
  uint8_t packet[kControlLength];
  const uint16_t secret = m.secret.load(std::memory_order_relaxed);
  BuildControl(packet, secret != 0 ? PKT_PRIVATE_KEEPALIVE : PKT_KEEPALIVE, secret);
  SendTo(m, packet, kControlLength);
}

// Whether the monitor is the current entry's own channel.
bool CurrentChannel(const MonitoredChannel& m) {
  return m.ip.load(std::memory_order_relaxed) == IPservera.load(std::memory_order_relaxed) &&
         m.port.load(std::memory_order_relaxed) == PORT_prd.load(std::memory_order_relaxed) &&
         m.kanal.load(std::memory_order_relaxed) == kanal_PRD.load(std::memory_order_relaxed);
}

// A monitor of the current entry's own channel leaves nothing: the relay
// keeps one membership per address and channel, the current entry's.
void SendLeave(const MonitoredChannel& m) {
  if (CurrentChannel(m)) return;
  uint8_t packet[kControlLength];
  BuildControl(packet, PKT_LEAVE, 0);
  SendTo(m, packet, kControlLength);
}

// The keep-alive's turn: on a keyed client the session's hello or keep-alive,
// except on the current entry's own channel, whose session is the relay's
// only one for this address.
void KeepAliveTurn(const MonitoredChannel& m) {
  if (!KeyedClient()) return SendKeepAlive(m);
  if (!CurrentChannel(m)) KeyedClientKeepAliveAt(PlaceOf(m) + 1);
}

// Fills a free place with entry n; the entry is stored last.
void TakePlace(int place, int n, int32_t priority) {
  MonitoredChannel& m = monitors[place];
  const PhoneEntry& e = listtelefon[n];
  uint32_t ip = 0;
  uint16_t port = 0;
  EntryServer(n, ip, port);
  m.ip.store(ip, std::memory_order_relaxed);
  m.port.store(port, std::memory_order_relaxed);
  m.kanal.store(KanalOf(e.mailIndex, e.pchannel), std::memory_order_relaxed);
  m.secret.store(SecretOf(e.mailIndex), std::memory_order_relaxed);
  m.priority.store(priority, std::memory_order_relaxed);
  // Clears the times left by the place's last user, which could otherwise draw talk to a channel
  // that has not been heard yet.
  m.voiceMs.store(kNeverMs, std::memory_order_relaxed);
  m.playedMs.store(kNeverMs, std::memory_order_relaxed);
  m.members.store(-1, std::memory_order_relaxed);
  // The release store pairs with the acquire loads of entry: a thread that sees n also sees the
  // fields above. Stored earlier, it could let a keep-alive go to the former server.
  m.entry.store(n, std::memory_order_release);
  printf("monitor entry %d kanal %d priority %d\n", n, m.kanal.load(), priority);
}

}  // namespace

// Looks at frames that arrived, not those played, so a channel that is itself held off still holds
// off lower ones. Equal priorities never block each other. With priority 3 last arriving at 1000
// ms, a priority 2 frame is dropped at 1299 and passes at 1300.
bool GivesWay(int place, const ChannelHeard* heard, int count, int64_t nowMs) {
  for (int i = 0; i < count; ++i)
    if (i != place && InUse(heard[i]) && heard[i].priority > heard[place].priority &&
        nowMs - heard[i].voiceMs < kCarrierHangMs)
      return true;
  return false;
}

// Starts from the current entry and needs a strictly later time to move on, so a tie stays with
// the current entry. With the current entry played at 4000, monitor 0 at 5000 and a hold of 10000,
// the result is place 1 up to 14999 and 0 from 15000.
int TalkPlace(const ChannelHeard* heard, int count, int64_t holdMs, int64_t nowMs) {
  if (holdMs <= 0) return 0;
  int last = 0;
  for (int i = 1; i < count; ++i)
    if (InUse(heard[i]) && heard[i].playedMs > heard[last].playedMs) last = i;
  return last != 0 && nowMs - heard[last].playedMs < holdMs ? last : 0;
}

// Stale places are skipped before the comparison; of two played at the same time the lower place
// wins.
int HeardPlace(const ChannelHeard* heard, int count, int64_t nowMs) {
  int last = -1;
  for (int i = 0; i < count; ++i) {
    if (!InUse(heard[i]) || nowMs - heard[i].playedMs >= kCarrierHangMs) continue;
    if (last < 0 || heard[i].playedMs > heard[last].playedMs) last = i;
  }
  return last;
}

void SnapshotHeard(ChannelHeard heard[kHeardPlaces]) {
  heard[0] = {CurrentPriority, currentVoiceMs.load(std::memory_order_relaxed),
              currentPlayedMs.load(std::memory_order_relaxed)};
  for (int i = 0; i < kMaxMonitors; ++i) {
    const MonitoredChannel& m = monitors[i];
    if (m.entry.load(std::memory_order_acquire) < 0) {
      // Removing a monitor clears only its entry, so its old priority and times must be masked
      // here.
      heard[i + 1] = {0, kNeverMs, kNeverMs};
      continue;
    }
    heard[i + 1] = {m.priority.load(std::memory_order_relaxed),
                    m.voiceMs.load(std::memory_order_relaxed),
                    m.playedMs.load(std::memory_order_relaxed)};
  }
}

void StartMonitors() {
  if (MonitorListCount == 0) return;
  for (int i = 0; i < MonitorListCount; ++i) {
    const MonitorSetting& s = MonitorList[i];
    if (s.entry >= KolListTelefon) {
      printf("init.ini line 12: no phonebook entry %d, not monitored\n", s.entry);
    } else if (PlaceOfEntry(s.entry) < 0) {
      TakePlace(FreePlace(), s.entry, s.priority);
    }
  }
}

bool Monitoring() {
  for (const MonitoredChannel& m : monitors)
    if (m.entry.load(std::memory_order_relaxed) >= 0) return true;
  return false;
}

bool AddMonitor(int n, int32_t priority) {
  if (n >= KolListTelefon) {
    printf("monitor: no phonebook entry %d\n", n);
    return false;
  }
  if (PlaceOfEntry(n) >= 0) {
    printf("monitor: entry %d is monitored already\n", n);
    return false;
  }
  const int place = FreePlace();
  if (place < 0) {
    printf("monitor: %d channels monitored already\n", kMaxMonitors);
    return false;
  }
  TakePlace(place, n, priority);
  // In the open a keep-alive is also the join. A keyed client has to start with a hello, and on
  // the current entry's own channel it sends nothing, as that session already exists.
  if (!KeyedClient())
    SendKeepAlive(monitors[place]);
  else if (!CurrentChannel(monitors[place]))
    KeyedClientJoinAt(place + 1);
  return true;
}

bool RemoveMonitor(int n) {
  const int place = PlaceOfEntry(n);
  if (place < 0) {
    printf("monitor: entry %d is not monitored\n", n);
    return false;
  }
  // Cleared first because a keep-alive from the timer after the leave would join the channel
  // again. The other fields stay, and SendLeave still needs them.
  monitors[place].entry.store(-1, std::memory_order_release);
  SendLeave(monitors[place]);
  printf("monitor entry %d removed\n", n);
  return true;
}

void LeaveMonitors() {
  // The exchange clears the entry and returns its old value in one step, so a place sends its
  // leave at most once.
  for (MonitoredChannel& m : monitors)
    if (m.entry.exchange(-1) >= 0) SendLeave(m);
}

int MonitorOf(uint32_t address, int32_t channel, bool current) {
  if (current) return -1;
  for (int i = 0; i < kMaxMonitors; ++i) {
    const MonitoredChannel& m = monitors[i];
    if (m.entry.load(std::memory_order_acquire) < 0) continue;
    const uint32_t server = m.ip.load(std::memory_order_relaxed);
    // A monitor whose server is all zeros or all ones accepts datagrams from any address, so only
    // the channel tells them apart. The first match in table order wins.
    const bool from = server == kAnyServer || server == kBroadcastServer || server == address;
    if (from && m.kanal.load(std::memory_order_relaxed) == channel) return i;
  }
  return -1;
}

void MonitorKeepAlives() {
  for (const MonitoredChannel& m : monitors)
    if (m.entry.load(std::memory_order_acquire) >= 0) KeepAliveTurn(m);
}

int DescribePlace(int place, char* out, size_t capacity) {
  if (place <= 0)
    return snprintf(out, capacity, "kanal %d (current)", kanal_PRD.load(std::memory_order_relaxed));
  const MonitoredChannel& m = monitors[place - 1];
  return snprintf(out, capacity, "kanal %d (entry %d)", m.kanal.load(std::memory_order_relaxed),
                  m.entry.load(std::memory_order_relaxed));
}

void UpdateTalkTarget(int64_t nowMs) {
  ChannelHeard heard[kHeardPlaces];
  SnapshotHeard(heard);
  const int place = TalkPlace(heard, kHeardPlaces, static_cast<int64_t>(MonitorHoldS) * 1000, nowMs);
  // Place 0 becomes -1 and place 1 becomes monitor 0; the line is printed only when that value
  // changes.
  if (place - 1 == talkMonitor.load(std::memory_order_relaxed)) return;
  talkMonitor.store(place - 1, std::memory_order_relaxed);
  char where[40];
  DescribePlace(place, where, sizeof where);
  printf("talk to %s\n", where);
}

int SendTalk(const void* data, int length) {
  const int place = talkMonitor.load(std::memory_order_relaxed);
  // Packets too long for the local copy go to the current entry.
  if (place < 0 || length > kMaxPacketLength) return SendToServer(data, length);
  const MonitoredChannel& m = monitors[place];
  // talkMonitor may still name a monitor removed since the last update, so the entry is tested
  // again.
  if (m.entry.load(std::memory_order_acquire) < 0) return SendToServer(data, length);
  uint8_t packet[kMaxPacketLength];
  memcpy(packet, data, static_cast<size_t>(length));
  // The channel byte is rewritten in the copy, which leaves the caller's buffer as it was; only
  // the low 8 bits of kanal fit.
  if (length > 1) packet[1] = static_cast<uint8_t>(m.kanal.load(std::memory_order_relaxed));
  SendTo(m, packet, length);
  return length;
}

// Here place is the table index as MonitorOf returns it, without the shift by one. The count is
// read from bytes 2 and 3, so data needs a full control packet.
void MonitorControl(int place, const uint8_t* data) {
  MonitoredChannel& m = monitors[place];
  if (data[0] == PKT_MEMBER_COUNT) {
    m.members.store(ReadLe16(data + 2), std::memory_order_relaxed);
  } else if (data[0] == PKT_KEEPALIVE && m.secret.load(std::memory_order_relaxed) != 0) {
    SendKeepAlive(m);
  }
}

void PrintMonitors() {
  ChannelHeard heard[kHeardPlaces];
  SnapshotHeard(heard);
  const int64_t now = MonotonicMs();
  const int heardPlace = HeardPlace(heard, kHeardPlaces, now);
  const int talk = talkMonitor.load(std::memory_order_relaxed) + 1;
  char where[40];
  DescribePlace(talk, where, sizeof where);
  printf("current kanal %d priority %d, hold %d s, talk to %s\n",
         kanal_PRD.load(std::memory_order_relaxed), CurrentPriority, MonitorHoldS, where);
  bool any = false;
  for (int i = 0; i < kMaxMonitors; ++i) {
    const MonitoredChannel& m = monitors[i];
    const int32_t entry = m.entry.load(std::memory_order_acquire);
    if (entry < 0) continue;
    any = true;
    const bool carrying = now - heard[i + 1].voiceMs < kCarrierHangMs;
    // A monitor whose frames arrived within 300 ms but that is not the place played last shows as
    // held off.
    const char* state = heardPlace == i + 1 ? "heard" : carrying ? "held off" : "quiet";
    const int32_t members = m.members.load(std::memory_order_relaxed);
    char count[24] = "no member count yet";
    if (members >= 0) snprintf(count, sizeof count, "%d members", members);
    printf("monitor entry %d kanal %d priority %d: %s, %s\n", entry,
           m.kanal.load(std::memory_order_relaxed), heard[i + 1].priority, state, count);
  }
  if (!any) puts("no monitored channels");
}

// Sends no leaves. Server, kanal and secret keep their values, which the table's readers skip
// while the entry is -1.
void ResetMonitors() {
  for (MonitoredChannel& m : monitors) {
    m.entry = -1;
    m.priority = 0;
    m.voiceMs = kNeverMs;
    m.playedMs = kNeverMs;
    m.members = -1;
  }
  currentVoiceMs = kNeverMs;
  currentPlayedMs = kNeverMs;
  talkMonitor = -1;
}
