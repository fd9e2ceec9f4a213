// Member counts at most once per channel per interval, and one fan-out sent in
// sendmmsg calls over real sockets on 127.0.0.1.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <vector>

#include "core/loop.h"
#include "net/packet.h"
#include "core/relay.h"
#include "udp.h"

namespace {

const uint32_t kHost = inet_addr("127.0.0.1");

struct Count {
  uint16_t port;
  int members;
};

bool RecordCounts(void* context, int, uint32_t, uint32_t, uint16_t port, const uint8_t* data,
                  int length) {
  if (length == kControlLength && data[0] == PKT_MEMBER_COUNT)
    static_cast<std::vector<Count>*>(context)->push_back(Count{port, ReadLe16(data + 2)});
  return true;
}

void KeepAlive(RelayState& state, int channel, uint16_t port, int64_t nowMs) {
  const uint8_t join[kControlLength] = {PKT_KEEPALIVE, 0, 0, 0};
  RelayDatagram(state, channel, kHost, kHost, port, join, kControlLength, nowMs);
}

// Counts per member port.
std::map<uint16_t, std::vector<int>> ByMember(const std::vector<Count>& counts) {
  std::map<uint16_t, std::vector<int>> members;
  for (const Count& c : counts) members[c.port].push_back(c.members);
  return members;
}

TEST(RelayCounts, AHundredJoinsInOneIntervalGiveOneCountPerMember) {
  static RelayState state;
  std::vector<Count> counts;
  RelayConfig config;
  config.countIntervalMs = 100;
  config.maxPerAddress = 200;
  RelayInit(state, config, RecordCounts, &counts, nullptr);
  for (int m = 0; m < 100; ++m) KeepAlive(state, 2, static_cast<uint16_t>(40000 + m), 1000 + m / 2);
  ASSERT_EQ(counts.size(), 1u) << "the first join is told at once, the rest wait";
  EXPECT_EQ(counts[0].members, 1);
  counts.clear();
  RelayTick(state, 1050);  // the interval has not passed yet
  EXPECT_TRUE(counts.empty());
  RelayTick(state, 1100);
  std::map<uint16_t, std::vector<int>> members = ByMember(counts);
  ASSERT_EQ(members.size(), 100u);
  for (const auto& [port, seen] : members) EXPECT_EQ(seen, std::vector<int>{100}) << port;
  counts.clear();
  RelayTick(state, 1200);  // nothing changed
  EXPECT_TRUE(counts.empty());

  // A leave after a quiet interval is told at once; a join right after it waits.
  const uint8_t leave[kControlLength] = {PKT_LEAVE, 0, 0, 0};
  RelayDatagram(state, 2, kHost, kHost, 40000, leave, kControlLength, 1250);
  EXPECT_EQ(counts.size(), 99u);
  counts.clear();
  KeepAlive(state, 2, 41000, 1260);
  EXPECT_TRUE(counts.empty());
  RelayTick(state, 1350);
  members = ByMember(counts);
  ASSERT_EQ(members.size(), 100u);
  for (const auto& [port, seen] : members) EXPECT_EQ(seen, std::vector<int>{100}) << port;
}

TEST(RelayCounts, ChannelsWaitEachForItsOwnInterval) {
  static RelayState state;
  std::vector<Count> counts;
  RelayConfig config;
  config.countIntervalMs = 100;
  RelayInit(state, config, RecordCounts, &counts, nullptr);
  KeepAlive(state, 1, 40001, 0);
  KeepAlive(state, 1, 40002, 10);  // waits
  KeepAlive(state, 3, 40003, 20);  // another channel: at once
  ASSERT_EQ(counts.size(), 2u);
  EXPECT_EQ(counts[1].port, 40003);
  counts.clear();
  RelayTick(state, 100);
  ASSERT_EQ(counts.size(), 2u);
  for (const Count& c : counts) EXPECT_EQ(c.members, 2);
}

// More destinations than one sendmmsg call takes, one of them impossible
// (port 0): that one fails, every other gets the bytes once.
TEST(RelaySendMany, EveryDestinationGetsTheBytesOnceAndAFailureStopsNoOther) {
  RelaySockets sockets;
  ASSERT_TRUE(RelayOpenSockets(sockets, kHost, 0, 1));
  constexpr int kListeners = 600;
  constexpr int kImpossible = 300;
  std::vector<std::unique_ptr<UdpPeer>> listeners;
  std::vector<RelayDestination> to(kListeners);
  for (int i = 0; i < kListeners; ++i) {
    listeners.push_back(std::make_unique<UdpPeer>());
    to[i] = RelayDestination{i % 2 == 0 ? kHost : 0, kHost, listeners.back()->port(), false, i};
  }
  to[kImpossible].port = 0;
  std::vector<uint8_t> data(VoicePacketLength(PKT_WAV_16000_G711));
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 13 + 1);
  RelaySendManyFromChannel(&sockets, 0, to.data(), kListeners, data.data(),
                           static_cast<int>(data.size()));
  for (int i = 0; i < kListeners; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(to[i].sent, i != kImpossible);
    if (i == kImpossible) continue;
    std::vector<uint8_t> got(kMaxPacketLength + 1);
    const int fd = listeners[static_cast<size_t>(i)]->fd();
    pollfd ready{fd, POLLIN, 0};
    poll(&ready, 1, 5000);
    const ssize_t n = recv(fd, got.data(), got.size(), MSG_DONTWAIT);
    ASSERT_EQ(n, static_cast<ssize_t>(data.size()));
    got.resize(static_cast<size_t>(n));
    EXPECT_EQ(got, data);
    EXPECT_LT(recv(fd, got.data(), got.size(), MSG_DONTWAIT), 0) << "sent twice";
  }
  RelayCloseSockets(sockets);
}

// A flood into a relay socket bound to every address: taken 64 at a time in
// the order sent, each with its source, the address it arrived at and the
// kernel's drop count, and every datagram either taken or counted as dropped.
// Whether this system's sockets count the datagrams they drop (SO_RXQ_OVFL):
// Linux does; qemu-user refuses the option, and the relay then runs without it.
bool DropCountAvailable() {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  const int on = 1;
  const bool available = setsockopt(fd, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on) == 0;
  close(fd);
  return available;
}

TEST(RelayReceiveMany, BatchesKeepOrderSourceArrivalAndTheDropCount) {
  if (!DropCountAvailable()) GTEST_SKIP() << "no drop count here (SO_RXQ_OVFL refused)";
  RelaySockets sockets;
  ASSERT_TRUE(RelayOpenSockets(sockets, htonl(INADDR_ANY), 0, 1));
  UdpPeer client;
  constexpr int kSent = 4000;  // several times what the socket's buffer holds
  std::vector<uint8_t> data(VoicePacketLength(PKT_WAV_16000_16));
  const auto send = [&](int seq) {
    data[0] = static_cast<uint8_t>(seq);
    data[1] = static_cast<uint8_t>(seq >> 8);
    client.SendTo(sockets.basePort, data);
  };
  for (int i = 0; i < kSent; ++i) send(i);
  static RelayInbox inbox;
  int taken = 0, last = -1, fullBatches = 0;
  uint32_t drops = 0;
  // The kernel tells a drop with the next datagram it keeps: one more after the flood.
  for (int n; (n = RelayReceiveMany(sockets.fd[0], inbox, drops)) > 0 || last < kSent;) {
    if (n == 0) {
      send(kSent);
      pollfd ready{sockets.fd[0], POLLIN, 0};
      ASSERT_EQ(poll(&ready, 1, 5000), 1);
      continue;
    }
    fullBatches += n == kRelayInbox ? 1 : 0;
    for (int i = 0; i < n; ++i) {
      const int seq = inbox.data[i][0] | inbox.data[i][1] << 8;
      ASSERT_GT(seq, last) << "out of order";
      last = seq;
      ASSERT_EQ(inbox.length[i], static_cast<int>(data.size()));
      ASSERT_EQ(inbox.local[i], kHost);
      ASSERT_EQ(inbox.address[i], kHost);
      ASSERT_EQ(inbox.port[i], client.port());
      ASSERT_GE(inbox.drops[i], drops) << "the count only grows";
      drops = inbox.drops[i];
      // Every datagram sent before this one was taken or dropped.
      ASSERT_EQ(static_cast<uint32_t>(seq), static_cast<uint32_t>(taken) + drops);
      ++taken;
    }
  }
  EXPECT_GT(fullBatches, 1);
  EXPECT_GT(drops, 0u) << "the flood overflowed nothing: no drop count to check";
  EXPECT_EQ(static_cast<uint32_t>(taken) + drops, static_cast<uint32_t>(kSent + 1));
  RelayCloseSockets(sockets);
}

}  // namespace
