// The relay's side of the NATS bus. Threads: the loops (hand voice to the publisher, take
// frames from their socket), libnats's own (connection, message delivery: frames checked
// and opened there, then handed to the loop of their channel), and the publisher (seals
// and publishes voice, keeps the subscriptions to the channels with local members,
// publishes this relay's counts and sums the others').
#include <nats/nats.h>
#include <poll.h>
#include <sodium.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cluster/cluster.h"
#include "core/loop.h"
#include "core/members.h"
#include "keyed/keyed.h"
#include "web/status.h"

namespace {

constexpr int kSubjectBytes = 64;
constexpr int kMaxUrls = 16;
constexpr int64_t kHousekeepMs = 50;  // [ms] subscriptions, counts, relays gone
// At most this many datagrams leave a hand-over socket per call, so a burst of voice cannot keep
// the publisher from its housekeeping or a loop from its other work; what is left stays queued for
// the next call.
constexpr int kDrainBatch = 64;
constexpr int64_t kDrainMs = 2000;    // [ms] at the stop, for the messages on their way       // datagrams taken from a socket at a time
constexpr int kSocketRoom = 1 << 20;  // [bytes] of each hand-over socket's buffer
// [bytes] Voice kept while the connection is being made again: under a second of a few
// talkers; older voice would only come late.
constexpr int kReconnectRoom = 32 << 10;

// What the publisher gets from a loop: channel, group (2 bytes), the voice datagram.
constexpr int kOutHeader = 3;
// What a loop gets: kind, channel, then group and voice (kClusterVoice) or the count of
// the other relays (kClusterCounts, 2 bytes).
constexpr int kInHeader = 2;

// What this relay knows of another, filled from its counts messages and indexed by node number. An
// entry is never erased: `on` says whether it is live, and the rest is stale while it is false.
struct Remote {
  bool on;
  // Random number the other relay drew when it started; a new value under the same node means a
  // restart.
  uint64_t start;
  char name[kClusterNameBytes];
  // Taken from this machine's clock when the message came in, so the relays' clocks need not
  // agree.
  int64_t seenMs;
  uint16_t members[kRelayMaxChannels];
};

// State shared by the loops, libnats's threads, the publisher and the status page. Node, keys,
// subjects and sockets are set in RelayClusterStart before the other threads use them and then
// only read, so they need no lock; what changes later is atomic, guarded by `table`, or left to
// the publisher alone.
struct Cluster {
  bool on = false;
  int node = 0;
  int channels = 0;
  int workers = 0;
  // Node, start and name are fixed at start; `members` is rewritten by the publisher before it
  // sends the counts.
  ClusterCounts own{};
  int toLoop[kRelayMaxWorkers];  // write ends; the loops read RelayState::clusterFd
  int out[2] = {-1, -1};         // loops write [1], the publisher reads [0]
  int stop = -1;                 // eventfd: the publisher ends
  natsOptions* options = nullptr;
  natsConnection* connection = nullptr;
  // Touched by the publisher only, until RelayClusterStop has joined it; null means not
  // subscribed.
  natsSubscription* voice[kRelayMaxChannels] = {};
  natsSubscription* counts = nullptr;
  // Members on this relay by channel: written by the loops, read by the publisher and the page.
  std::atomic<int32_t> local[kRelayMaxChannels];
  std::atomic<bool> localChanged{false};
  bool keyed[kRelayMaxChannels] = {};
  uint8_t busKey[kRelayMaxChannels][kKeyBytes];
  char subject[kRelayMaxChannels][kSubjectBytes];
  char countsSubject[kSubjectBytes];
  std::mutex table;  // remote, connected: between libnats, the publisher and the page
  Remote remote[kClusterNodes];
  bool connected = false;
  bool conflictTold = false;
  // Per channel, the last talker heard from the bus: node << 16 | sender id, and when.
  std::atomic<uint32_t> talker[kRelayMaxChannels];
  // -1 until a talker is heard. Written after `talker` and read before it, so a fresh time is
  // never paired with an older talker than the one it was stored for.
  std::atomic<int64_t> talkerMs[kRelayMaxChannels];
  std::atomic<uint64_t> published{0}, received{0}, droppedOut{0}, droppedIn{0}, refused{0},
      reconnects{0};
  std::thread publisher;
};

// Static storage starts zeroed, which is what makes the `remote` entries begin as not live.
Cluster cluster;

// One datagram to a hand-over socket without waiting; false when its buffer is full.
bool HandOver(int fd, const uint8_t* data, int length) {
  // A datagram socket takes a message whole or not at all, so the comparison with `length` fails
  // only when nothing was queued. The caller counts the drop; voice is not retried.
  return send(fd, data, static_cast<size_t>(length), MSG_DONTWAIT) == length;
}

// A frame of a channel's subject, on a libnats thread: checked, opened, handed to the loop.
void OnVoice(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
  // The channel number itself travels in the closure pointer, put there by KeepSubscriptions;
  // nothing is allocated or freed for it.
  const int channel = static_cast<int>(reinterpret_cast<intptr_t>(closure));
  // Laid out as the loop reads it: kind, channel, group in bytes 2-3, voice from byte 4. The frame
  // is opened straight into its final place, so only the header remains to be filled in.
  uint8_t in[kInHeader + 2 + kMaxPacketLength];
  int node = 0;
  uint16_t group = 0;
  const int n = ClusterReadVoice(cluster.keyed[channel] ? cluster.busKey[channel] : nullptr,
                                 channel, reinterpret_cast<const uint8_t*>(natsMsg_GetData(msg)),
                                 natsMsg_GetDataLength(msg), &node, &group, in + kInHeader + 2);
  // The message owns the bytes read above, so it is released only after they have been opened into
  // `in`, and before the early return so that both paths free it.
  natsMsg_Destroy(msg);
  // A frame bearing this relay's own node number is refused too: its members have had that voice
  // from their own loop and would hear it twice.
  if (n < 0 || node == cluster.node) {
    ++cluster.refused;
    return;
  }
  ++cluster.received;
  const uint8_t* voice = in + kInHeader + 2;
  // Node 3 with sender id 258 (0x0102) is stored as 0x00030102; the page takes it apart with `>>
  // 16` and `& 0xffff`.
  cluster.talker[channel].store(static_cast<uint32_t>(node) << 16 | ReadLe16(voice + 2));
  cluster.talkerMs[channel].store(RelayNowMs());
  in[0] = kClusterVoice;
  in[1] = static_cast<uint8_t>(channel);
  WriteLe16(in + 2, group);
  // A channel belongs to one loop, picked by remainder: with 4 workers channel 9 goes to loop 1.
  // SumOthers picks the same way, so a loop hears only of its own channels.
  if (!HandOver(cluster.toLoop[channel % cluster.workers], in, kInHeader + 2 + n))
    ++cluster.droppedIn;
}

// Another relay's counts, on a libnats thread.
void OnCounts(natsConnection*, natsSubscription*, natsMsg* msg, void*) {
  static ClusterCounts counts;  // one delivery thread
  const bool read = ClusterReadCounts(reinterpret_cast<const uint8_t*>(natsMsg_GetData(msg)),
                                      natsMsg_GetDataLength(msg), counts);
  natsMsg_Destroy(msg);
  if (!read) {
    ++cluster.refused;
    return;
  }
  std::lock_guard<std::mutex> hold(cluster.table);
  // Counts under this relay's own node number never enter the table. A different start value shows
  // that they come from another process configured with the same node, which is told once.
  if (counts.node == cluster.node) {
    if (counts.start != cluster.own.start && !cluster.conflictTold)
      printf("pttrelay cluster: node %d is also %s: sender ids may clash\n", counts.node,
             counts.name);
    cluster.conflictTold = true;
    return;
  }
  Remote& r = cluster.remote[counts.node];
  // Also true for a known node whose start value changed, so a relay that restarts within
  // kClusterGoneMs is announced again.
  if (!r.on || r.start != counts.start)
    printf("pttrelay cluster: relay %s node %d joined\n", counts.name, counts.node);
  r.on = true;
  r.start = counts.start;
  memcpy(r.name, counts.name, sizeof r.name);
  memcpy(r.members, counts.members, sizeof r.members);
  r.seenMs = RelayNowMs();
}

// Reached in three ways: directly from Connect when the first attempt succeeds, from libnats when
// a later retry does, and through OnReconnected.
void OnConnected(natsConnection* nc, void*) {
  char url[256] = "";
  natsConnection_GetConnectedUrl(nc, url, sizeof url);
  std::lock_guard<std::mutex> hold(cluster.table);
  cluster.connected = true;
  printf("pttrelay cluster: connected to %s\n", url);
}

void OnReconnected(natsConnection* nc, void* closure) {
  ++cluster.reconnects;
  OnConnected(nc, closure);
}

void OnDisconnected(natsConnection*, void*) {
  std::lock_guard<std::mutex> hold(cluster.table);
  // Told only when a connection had been up, so failed attempts do not repeat the line.
  if (cluster.connected) printf("pttrelay cluster: disconnected\n");
  cluster.connected = false;
}

// Subscribed to exactly the channels with local members.
void KeepSubscriptions() {
  // Runs on the publisher thread. `sub` refers to the slot in the table, so a failed subscribe
  // leaves it null and the next housekeeping round tries again.
  for (int c = 0; c < cluster.channels; ++c) {
    const bool want = cluster.local[c].load() > 0;
    natsSubscription*& sub = cluster.voice[c];
    if (want && sub == nullptr) {
      natsConnection_Subscribe(&sub, cluster.connection, cluster.subject[c], OnVoice,
                               reinterpret_cast<void*>(static_cast<intptr_t>(c)));
    } else if (!want && sub != nullptr) {
      natsSubscription_Unsubscribe(sub);
      natsSubscription_Destroy(sub);
      sub = nullptr;
    }
  }
}

// Takes a snapshot of the loops' counts, 16 bits per channel, and sends it on the subject the
// other relays listen to. Zeros are copied as well, so a channel that emptied here does not keep
// its old number in `own`.
void PublishCounts() {
  for (int c = 0; c < cluster.channels; ++c)
    cluster.own.members[c] = static_cast<uint16_t>(cluster.local[c].load());
  uint8_t frame[2 + 8 + kClusterNameBytes + 3 * kRelayMaxChannels];
  const int n = ClusterCountsFrame(cluster.own, cluster.channels, frame, sizeof frame);
  natsConnection_Publish(cluster.connection, cluster.countsSubject, frame, n);
}

// Relays not heard for kClusterGoneMs count no more; every channel with local members
// learns the others' sum (the loop acts on a change only; all of them every beat, so
// one dropped on the way is made good).
void SumOthers(int64_t nowMs, bool beat, int32_t* told) {
  // Built anew on each call rather than adjusted, so a relay that left or restarted cannot leave a
  // remainder behind. Two live relays with 3 and 5 members on a channel give 8, whatever was told
  // before.
  int32_t sum[kRelayMaxChannels] = {};
  {
    // The lock covers only the summing; the hand-over below runs without it, so libnats's
    // callbacks and the page wait no longer than needed.
    std::lock_guard<std::mutex> hold(cluster.table);
    for (Remote& r : cluster.remote) {
      if (!r.on) continue;
      if (nowMs - r.seenMs > kClusterGoneMs) {
        r.on = false;
        printf("pttrelay cluster: relay %s node %d gone\n", r.name,
               static_cast<int>(&r - cluster.remote));
        continue;
      }
      for (int c = 0; c < cluster.channels; ++c) sum[c] += r.members[c];
    }
  }
  for (int c = 0; c < cluster.channels; ++c) {
    // `told` changes only after a successful hand-over, so a changed sum that found the socket
    // full differs again on the next round and is retried without waiting for a beat.
    if (sum[c] == told[c] && !(beat && cluster.local[c].load() > 0)) continue;
    uint8_t in[kInHeader + 2] = {kClusterCounts, static_cast<uint8_t>(c), 0, 0};
    // The message has two bytes for the count, so a larger sum is sent as 65535 instead of
    // wrapping around to a small number.
    WriteLe16(in + kInHeader, static_cast<uint16_t>(sum[c] > 65535 ? 65535 : sum[c]));
    if (HandOver(cluster.toLoop[c % cluster.workers], in, sizeof in))
      told[c] = sum[c];
    else
      ++cluster.droppedIn;
  }
}

// Voice the loops handed over, sealed where the channel is keyed, to the bus.
void PublishVoice() {
  uint8_t in[kOutHeader + kMaxPacketLength];
  uint8_t frame[kClusterMaxFrame];
  for (int k = 0; k < kDrainBatch; ++k) {
    const ssize_t n = recv(cluster.out[0], in, sizeof in, MSG_DONTWAIT);
    // Covers the empty socket (-1) as well as a datagram too short to hold the header and a voice
    // header; the draining ends there until poll reports the socket again.
    if (n < kOutHeader + kHeaderBytes) return;
    const int channel = in[0];
    const int length =
        ClusterVoiceFrame(cluster.keyed[channel] ? cluster.busKey[channel] : nullptr, channel,
                          cluster.node, ReadLe16(in + 1), in + kOutHeader,
                          static_cast<int>(n) - kOutHeader, frame);
    // NATS_OK means that libnats accepted the frame, not that a relay received it. While
    // reconnecting, frames collect in the kReconnectRoom buffer; once that is full the publish
    // fails and counts as dropped.
    if (natsConnection_Publish(cluster.connection, cluster.subject[channel], frame, length) ==
        NATS_OK)
      ++cluster.published;
    else
      ++cluster.droppedOut;
  }
}

// The only thread that publishes or changes the voice subscriptions. It wakes for voice, for the
// stop, or after kHousekeepMs, and does the slower work at most once per kHousekeepMs however
// often voice wakes it.
void Publisher() {
  // The sum last handed to the loops by channel. It starts at 0, so a channel without members
  // elsewhere causes no message before the first beat.
  int32_t told[kRelayMaxChannels] = {};
  int64_t countsMs = -kClusterBeatMs, beatMs = 0, housekeepMs = 0;
  for (;;) {
    pollfd ready[2] = {{cluster.out[0], POLLIN, 0}, {cluster.stop, POLLIN, 0}};
    poll(ready, 2, static_cast<int>(kHousekeepMs));
    // Checked before the voice socket, so a stop is not delayed by queued voice; what is still in
    // the socket is not published.
    if (ready[1].revents != 0) return;
    if (ready[0].revents != 0) PublishVoice();
    const int64_t nowMs = RelayNowMs();
    if (nowMs - housekeepMs < kHousekeepMs) continue;
    housekeepMs = nowMs;
    KeepSubscriptions();
    const bool beat = nowMs - beatMs >= kClusterBeatMs;
    // Between beats a change is published at once if the last counts are at least 100 ms old (2 *
    // 50); otherwise the flag stays set and a later round sends it. Many joins in a row thus share
    // one message.
    if (beat || (cluster.localChanged.load() && nowMs - countsMs >= 2 * kHousekeepMs)) {
      // Cleared before the counts are read: a change arriving in between sets it again and is sent
      // later, where clearing afterwards would lose it.
      cluster.localChanged.store(false);
      PublishCounts();
      countsMs = nowMs;
    }
    if (beat) beatMs = nowMs;
    SumOthers(nowMs, beat, told);
  }
}

// "nats://a:1,nats://b:2" into `urls` (pointers into `text`); the count, 0 when unusable.
int SplitUrls(std::string& text, const char* urls[kMaxUrls]) {
  // In the example the comma at 10 becomes a terminator, `urls[0]` starts at 0 and `urls[1]` at
  // 11; the second end is 21, the string's size, and `at` = 22 ends the loop with 2.
  int n = 0;
  for (size_t at = 0; at <= text.size();) {
    size_t end = text.find(',', at);
    if (end == std::string::npos) end = text.size();
    // An empty entry makes the whole list unusable: an empty string, a doubled comma, or one at
    // either end, which is why the loop also runs for `at` equal to the size. So does a list of
    // more than kMaxUrls.
    if (end == at || n == kMaxUrls) return 0;
    text[end] = '\0';
    urls[n++] = text.c_str() + at;
    at = end + 1;
  }
  return n;
}

// Datagram pairs keep message boundaries, so a reader gets one whole message per recv. By
// convention here [1] is written and [0] is read. The buffer sizes are a wish: if the kernel
// grants less, messages are merely dropped sooner.
bool OpenPair(int fds[2]) {
  if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds) != 0) return false;
  setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &kSocketRoom, sizeof kSocketRoom);
  setsockopt(fds[0], SOL_SOCKET, SO_RCVBUF, &kSocketRoom, sizeof kSocketRoom);
  return true;
}

bool Connect(const ClusterOptions& options) {
  static std::string text;
  // A copy, since SplitUrls writes terminators into it, while RelayClusterStart still prints
  // `options.urls` whole on failure.
  text = options.urls;
  const char* urls[kMaxUrls];
  const int count = SplitUrls(text, urls);
  if (count == 0 || natsOptions_Create(&cluster.options) != NATS_OK) return false;
  natsOptions* o = cluster.options;
  char name[kClusterNameBytes + 16];
  snprintf(name, sizeof name, "pttrelay %s", options.name);
  // NoEcho keeps this relay's own messages from coming back, NoRandomize tries the servers in the
  // order given, and -1 reconnects means never giving up. A ping each second with at most 2
  // unanswered exposes a dead link within a few seconds instead of waiting for TCP.
  const bool set =
      natsOptions_SetServers(o, urls, count) == NATS_OK && natsOptions_SetName(o, name) == NATS_OK &&
      natsOptions_SetNoEcho(o, true) == NATS_OK && natsOptions_SetNoRandomize(o, true) == NATS_OK &&
      natsOptions_SetReconnectBufSize(o, kReconnectRoom) == NATS_OK &&
      natsOptions_UseGlobalMessageDelivery(o, true) == NATS_OK &&
      natsOptions_SetMaxReconnect(o, -1) == NATS_OK &&
      natsOptions_SetReconnectWait(o, 250) == NATS_OK &&
      natsOptions_SetTimeout(o, 1000) == NATS_OK &&
      natsOptions_SetPingInterval(o, 1000) == NATS_OK &&
      natsOptions_SetMaxPingsOut(o, 2) == NATS_OK &&
      natsOptions_SetDisconnectedCB(o, OnDisconnected, nullptr) == NATS_OK &&
      natsOptions_SetReconnectedCB(o, OnReconnected, nullptr) == NATS_OK &&
      natsOptions_SetRetryOnFailedConnect(o, true, OnConnected, nullptr) == NATS_OK;
  if (!set) return false;
  const natsStatus s = natsConnection_Connect(&cluster.connection, o);
  if (s == NATS_OK) OnConnected(cluster.connection, nullptr);
  // Not yet connected is no failure: with the retry option libnats goes on trying in the
  // background, so a relay can start before its bus. The subscription below is accepted in that
  // state and takes effect once connected.
  if (s != NATS_OK && s != NATS_NOT_YET_CONNECTED) return false;
  return natsConnection_Subscribe(&cluster.counts, cluster.connection, cluster.countsSubject,
                                  OnCounts, nullptr) == NATS_OK;
}

}  // namespace

bool RelayClusterOn() { return cluster.on; }

// Call once, before the loops run on `states`, because it puts the read end of each loop's socket
// into them, and after the channel keys are in place, since they are read here. `workers` may not
// exceed kRelayMaxWorkers.
bool RelayClusterStart(const ClusterOptions& options, RelayState* states, int workers) {
  if (sodium_init() < 0) return false;
  cluster.node = options.node;
  cluster.channels = states[0].config.channels;
  cluster.workers = workers;
  cluster.own.node = options.node;
  // Tells this run of the process from an earlier one, and from another relay given the same node
  // number.
  randombytes_buf(&cluster.own.start, sizeof cluster.own.start);
  snprintf(cluster.own.name, sizeof cluster.own.name, "%s", options.name);
  snprintf(cluster.countsSubject, kSubjectBytes, "ptt.relays");
  for (int c = 0; c < kRelayMaxChannels; ++c) {
    cluster.local[c].store(0);
    cluster.talker[c].store(0);
    cluster.talkerMs[c].store(-1);
    snprintf(cluster.subject[c], kSubjectBytes, "ptt.voice.%d", c);
    const uint8_t* key = RelayChannelKey(c);
    cluster.keyed[c] = key != nullptr;
    if (key != nullptr) ClusterBusKey(key, cluster.busKey[c]);
  }
  for (int w = 0; w < workers; ++w) {
    int pair[2];
    if (!OpenPair(pair)) return false;
    cluster.toLoop[w] = pair[1];
    states[w].clusterFd = pair[0];
  }
  cluster.stop = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (cluster.stop < 0 || !OpenPair(cluster.out)) return false;
  // Comes after the sockets, keys and subjects, because libnats may call back on its own threads
  // as soon as this succeeds.
  if (!Connect(options)) {
    fprintf(stderr, "pttrelay: --cluster %s cannot be used\n", options.urls);
    return false;
  }
  cluster.on = true;
  cluster.publisher = std::thread(Publisher);
  return true;
}

// Does nothing unless the start succeeded. The order matters: the publisher uses the connection
// and the subscriptions, so it is joined first; then messages are drained, and only then are the
// handles destroyed.
void RelayClusterStop() {
  if (!cluster.on) return;
  const uint64_t one = 1;
  // Any nonzero value makes the eventfd readable, which ends the publisher's poll at once.
  if (write(cluster.stop, &one, sizeof one) < 0) perror("pttrelay cluster");
  cluster.publisher.join();
  // Drained first: every message on its way reaches its callback, which frees it.
  if (natsConnection_DrainTimeout(cluster.connection, kDrainMs) == NATS_OK)
    for (int64_t waited = 0; !natsConnection_IsClosed(cluster.connection) && waited < kDrainMs;
         waited += 10)
      usleep(10000);
  natsConnection_Close(cluster.connection);
  for (natsSubscription*& sub : cluster.voice) {
    if (sub != nullptr) natsSubscription_Destroy(sub);
    sub = nullptr;
  }
  natsSubscription_Destroy(cluster.counts);
  natsConnection_Destroy(cluster.connection);
  natsOptions_Destroy(cluster.options);
  nats_CloseAndWait(2000);
  cluster.on = false;
}

// Called from a loop, so it copies the voice and returns without waiting; sealing and publishing
// happen on the publisher's thread. `length` may be at most kMaxPacketLength, the room left behind
// the header.
void RelayClusterPublish(int channel, uint16_t group, const uint8_t* voice, int length) {
  uint8_t out[kOutHeader + kMaxPacketLength];
  out[0] = static_cast<uint8_t>(channel);
  WriteLe16(out + 1, group);
  memcpy(out + kOutHeader, voice, static_cast<size_t>(length));
  if (!HandOver(cluster.out[1], out, kOutHeader + length)) ++cluster.droppedOut;
}

void RelayClusterCounted(int channel, int members) {
  // The count is stored before the flag, so a publisher that sees the flag also sees the count
  // behind it.
  cluster.local[channel].store(members);
  cluster.localChanged.store(true);
}

// The loop's side: voice from the bus fanned out to the channel's members as their own is,
// and the other relays' counts.
void RelayClusterReceive(RelayState& state, int64_t nowMs) {
  // One buffer per loop thread, as several loops may be in here at the same time, each with its
  // own socket.
  static thread_local uint8_t in[kInHeader + 2 + kMaxPacketLength];
  for (int k = 0; k < kDrainBatch; ++k) {
    const ssize_t n = recv(state.clusterFd, in, sizeof in, MSG_DONTWAIT);
    if (n < kInHeader + 2) return;
    const int channel = in[1];
    // The same two bytes hold the group in a voice message and the others' count in a counts
    // message.
    const uint16_t value = ReadLe16(in + kInHeader);
    if (in[0] == kClusterCounts) {
      // The publisher repeats counts on each beat; an unchanged one stops here, so members are not
      // sent the same number again.
      if (state.remoteCount[channel] == value) continue;
      state.remoteCount[channel] = value;
      // When a member count may not go out yet, the channel is marked in `countDue` instead;
      // `remoteCount` already holds the new value for when it is sent.
      if (RelayCountDue(state, channel, nowMs))
        RelaySendMemberCount(state, channel, nowMs);
      else
        state.countDue[channel] = true;
      continue;
    }
    const int length = static_cast<int>(n) - kInHeader - 2;
    memcpy(state.out, in + kInHeader + 2, static_cast<size_t>(length));
    // kNoMember is passed as the talker, who sits on another relay, so there is no local member to
    // name as the source.
    const int sent =
        state.impair.on
            ? RelayImpairVoice(state, channel, state.out, length, kNoMember, value, nowMs)
            : RelaySendToChannel(state, channel, state.out, length, kNoMember, value);
    state.counters.relayed += static_cast<uint64_t>(sent);
  }
}

ClusterCounters RelayClusterCounts() {
  return ClusterCounters{cluster.published.load(), cluster.received.load(),
                         cluster.droppedOut.load(), cluster.droppedIn.load(),
                         cluster.refused.load(),   cluster.reconnects.load()};
}

namespace {

// Declared apart from its definition because GCC does not accept the attribute on a definition;
// with it the compiler checks the arguments against the format.
void Appendf(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));
void Appendf(std::string& out, const char* format, ...) {
  // One call adds at most 255 characters and cuts the rest, so longer output is built from several
  // calls. The longest, the JSON totals, has about 92 fixed characters and six numbers of up to 20
  // digits, 212 in all.
  char text[256];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  out += text;
}

int MembersOf(const uint16_t* members, int channels) {
  int total = 0;
  for (int c = 0; c < channels; ++c) total += members[c];
  return total;
}

// The relays of the cluster, this one first (its counts as published last), the live
// others after, as a reader sees them: a copy taken under the table's lock.
struct View {
  bool connected;
  int count;
  int node[kClusterNodes];
  char name[kClusterNodes][kClusterNameBytes];
  int64_t ageMs[kClusterNodes];
  uint16_t members[kClusterNodes][kRelayMaxChannels];
};

void TakeView(View& v, int64_t nowMs) {
  std::lock_guard<std::mutex> hold(cluster.table);
  v.connected = cluster.connected;
  // Entry 0 is this relay, so the count is at least 1. Its own node is never live in `remote`, as
  // OnCounts turns it away, so it cannot appear twice or overfill the arrays.
  v.count = 1;
  v.node[0] = cluster.node;
  memcpy(v.name[0], cluster.own.name, kClusterNameBytes);
  v.ageMs[0] = 0;
  // Read from the loops' atomics rather than from `own.members`, which the publisher rewrites
  // without holding this lock.
  for (int c = 0; c < kRelayMaxChannels; ++c)
    v.members[0][c] = static_cast<uint16_t>(cluster.local[c].load());
  for (int n = 0; n < kClusterNodes; ++n) {
    const Remote& r = cluster.remote[n];
    if (!r.on) continue;
    v.node[v.count] = n;
    memcpy(v.name[v.count], r.name, kClusterNameBytes);
    v.ageMs[v.count] = nowMs - r.seenMs;
    memcpy(v.members[v.count], r.members, sizeof r.members);
    ++v.count;
  }
}

// The relay a node names in the view, "" when it is gone.
const char* NameOf(const View& v, int node) {
  // The result points into the view and holds only until that view is filled again.
  for (int k = 0; k < v.count; ++k)
    if (v.node[k] == node) return v.name[k];
  return "";
}

}  // namespace

// Appends one `"cluster":{...}` member without a comma before or after it, so the caller supplies
// the enclosing object and separators. Off, it appends nothing.
void RelayClusterJson(std::string& out, int64_t nowMs) {
  if (!cluster.on) return;
  // Static because the view holds a count for each node and channel, which is a lot for a stack;
  // thread-local so that two readers do not share it.
  static thread_local View v;
  TakeView(v, nowMs);
  const ClusterCounters k = RelayClusterCounts();
  Appendf(out, "\"cluster\":{\"node\":%d,\"connected\":%s,\"relays\":[", cluster.node,
          v.connected ? "true" : "false");
  for (int r = 0; r < v.count; ++r) {
    Appendf(out, "%s{\"node\":%d,\"name\":", r == 0 ? "" : ",", v.node[r]);
    RelayJsonString(out, v.name[r]);
    Appendf(out, ",\"age_ms\":%lld,\"members\":%d,\"channels\":[", static_cast<long long>(v.ageMs[r]),
            MembersOf(v.members[r], cluster.channels));
    bool first = true;
    for (int c = 0; c < cluster.channels; ++c) {
      if (v.members[r][c] == 0) continue;
      Appendf(out, "%s{\"channel\":%d,\"members\":%u}", first ? "" : ",", c, v.members[r][c]);
      first = false;
    }
    out += "]}";
  }
  out += "],\"talkers\":[";
  bool first = true;
  for (int c = 0; c < cluster.channels; ++c) {
    const int64_t ms = cluster.talkerMs[c].load();
    // A channel counts as talking until kTalkGapMs after its last frame from the bus. Talkers
    // local to this relay are not listed here, since only OnVoice stores these times.
    if (ms < 0 || nowMs - ms > kTalkGapMs) continue;
    const uint32_t t = cluster.talker[c].load();
    Appendf(out, "%s{\"channel\":%d,\"sender\":%u,\"node\":%u,\"relay\":", first ? "" : ",", c,
            t & 0xffff, t >> 16);
    RelayJsonString(out, NameOf(v, static_cast<int>(t >> 16)));
    out += '}';
    first = false;
  }
  Appendf(out,
          "],\"totals\":{\"published\":%llu,\"received\":%llu,\"dropped_out\":%llu,"
          "\"dropped_in\":%llu,\"refused\":%llu,\"reconnects\":%llu}}",
          static_cast<unsigned long long>(k.published), static_cast<unsigned long long>(k.received),
          static_cast<unsigned long long>(k.droppedOut), static_cast<unsigned long long>(k.droppedIn),
          static_cast<unsigned long long>(k.refused), static_cast<unsigned long long>(k.reconnects));
}

void RelayClusterMetrics(std::string& out, int64_t nowMs) {
  if (!cluster.on) return;
  static thread_local View v;
  TakeView(v, nowMs);
  const ClusterCounters k = RelayClusterCounts();
  const struct {
    const char* name;
    uint64_t value;
  } counters[] = {{"published", k.published}, {"received", k.received},
                  {"dropped_out", k.droppedOut}, {"dropped_in", k.droppedIn},
                  {"refused", k.refused},     {"reconnects", k.reconnects}};
  for (const auto& c : counters)
    Appendf(out, "# TYPE pttrelay_cluster_%s_total counter\npttrelay_cluster_%s_total %llu\n",
            c.name, c.name, static_cast<unsigned long long>(c.value));
  Appendf(out, "# TYPE pttrelay_cluster_connected gauge\npttrelay_cluster_connected %d\n",
          v.connected ? 1 : 0);
  // Includes this relay, so a relay that hears no other reports 1.
  Appendf(out, "# TYPE pttrelay_cluster_relays gauge\npttrelay_cluster_relays %d\n", v.count);
  out += "# TYPE pttrelay_cluster_relay_members gauge\n";
  for (int r = 0; r < v.count; ++r)
    Appendf(out, "pttrelay_cluster_relay_members{node=\"%d\",relay=\"%s\"} %d\n", v.node[r],
            v.name[r], MembersOf(v.members[r], cluster.channels));
  out += "# TYPE pttrelay_cluster_channel_members gauge\n";
  for (int c = 0; c < cluster.channels; ++c) {
    int total = 0;
    for (int r = 0; r < v.count; ++r) total += v.members[r][c];
    // Here the sum covers this relay and the others. Channels without members get no line, so a
    // series disappears when its channel empties instead of dropping to 0.
    if (total > 0) Appendf(out, "pttrelay_cluster_channel_members{channel=\"%d\"} %d\n", c, total);
  }
  out += "# TYPE pttrelay_cluster_talker gauge\n";
  for (int c = 0; c < cluster.channels; ++c) {
    const int64_t ms = cluster.talkerMs[c].load();
    if (ms < 0 || nowMs - ms > kTalkGapMs) continue;
    const uint32_t t = cluster.talker[c].load();
    Appendf(out, "pttrelay_cluster_talker{channel=\"%d\",sender=\"%u\",node=\"%u\"} 1\n", c,
            t & 0xffff, t >> 16);
  }
}
