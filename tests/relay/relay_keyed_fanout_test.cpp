// A keyed channel's fan-out over real sockets on 127.0.0.1: sealed for each
// listener's own session and sent in sendmmsg batches, never one send per member.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstring>
#include <memory>
#include <vector>

#include "core/loop.h"
#include "keyed/keyed.h"
#include "net/packet.h"
#include "udp.h"

namespace {

const uint32_t kHost = inet_addr("127.0.0.1");
constexpr int kChannel = 0;
constexpr int kType = PKT_WAV_16000_G711;
constexpr int kWaitMs = 5000;  // [ms] for a datagram that is on its way

using Bytes = std::vector<uint8_t>;

// The relay's sends as they go out, counted by kind.
int singleSends = 0, batchSends = 0;

bool CountSend(void* sockets, int channel, uint32_t local, uint32_t address, uint16_t port,
               const uint8_t* data, int length) {
  ++singleSends;
  return RelaySendFromChannel(sockets, channel, local, address, port, data, length);
}

void CountSendMany(void* sockets, int channel, RelayDestination* to, int count,
                   const uint8_t* data, int length) {
  ++batchSends;
  RelaySendManyFromChannel(sockets, channel, to, count, data, length);
}

// A member of the keyed channel: its socket and its session.
struct Member {
  UdpPeer peer;
  KeyedMode mode;
  SessionKeys keys{};
  uint32_t counter = 0;

  Bytes Seal(const Bytes& plain) {
    Bytes out(plain.size() + kKeyedOverhead);
    KeyedSeal(keys.up, ++counter, plain.data(), static_cast<int>(plain.size()), out.data());
    return out;
  }
  // Opens `sealed` with this member's session: the open bytes, or empty.
  Bytes Open(Bytes sealed) const {
    ReplayWindow window;
    const int n = KeyedOpen(keys.down, window, sealed.data(), static_cast<int>(sealed.size()));
    return n < 0 ? Bytes{} : Bytes(sealed.begin(), sealed.begin() + n);
  }
  void Drain() const {
    uint8_t scrap[kMaxKeyedLength];
    while (recv(peer.fd(), scrap, sizeof scrap, MSG_DONTWAIT) >= 0) {
    }
  }
};

Bytes Voice() {
  Bytes v(static_cast<size_t>(VoicePacketLength(kType)));
  for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint8_t>(i * 11 + 5);
  v[0] = kType;
  v[1] = v[2] = v[3] = 0;
  return v;
}

class KeyedFanOut : public testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(KeyedInit());
    ASSERT_TRUE(RelayOpenSockets(sockets, kHost, 0, 1));
    RelayKeyedReset();
    for (int i = 0; i < kKeyBytes; ++i) key[i] = static_cast<uint8_t>(i * 5 + 2);
    RelaySetChannelKey(kChannel, key);
    RelayConfig config;
    config.maxMembers = 1024;
    config.maxPerAddress = 1024;
    config.countIntervalMs = 3600000;  // member counts wait for a tick that never comes
    state = std::make_unique<RelayState>();
    RelayInit(*state, config, CountSend, &sockets, nullptr);
    state->sendMany = CountSendMany;
    RelayKeyedInit(*state, CountSend, &sockets);
  }
  void TearDown() override {
    RelayKeyedReset();
    RelayCloseSockets(sockets);
  }

  void Arrive(const Member& m, Bytes data) {
    RelayKeyedDatagram(*state, kChannel, kHost, kHost, m.peer.port(), data.data(),
                       static_cast<int>(data.size()), 1000);
  }
  // Hello, the relay's answer over the socket, a sealed keep-alive: a member.
  void Join(Member& m) {
    uint8_t random[kRandomBytes], hello[kHandshakeLength];
    KeyedRandom(random, kRandomBytes);
    const uint8_t header[4] = {PKT_KEEPALIVE, 0, 0, 0};
    BuildHandshake(key, kHello, header, m.mode, random, nullptr, hello);
    Arrive(m, Bytes(hello, hello + kHandshakeLength));
    Bytes answer;
    ASSERT_TRUE(m.peer.Receive(answer, kWaitMs));
    ASSERT_TRUE(CheckHandshake(key, kAnswer, answer.data(), static_cast<int>(answer.size()), random));
    DeriveSession(key, m.mode, random, HandshakeRandom(answer.data()), m.keys);
    Arrive(m, m.Seal({PKT_KEEPALIVE, 0, 0, 0}));
  }

  RelaySockets sockets;
  uint8_t key[kKeyBytes];
  std::unique_ptr<RelayState> state;
};

// One talker and GetParam() - 1 listeners, alternately in encrypt and
// authenticate mode: each listener opens its datagram with its own session and
// cannot open its neighbour's; the fan-out goes out in batches.
TEST_P(KeyedFanOut, EachListenerOpensItsOwnDatagramOnly) {
  const int members = GetParam();
  std::vector<std::unique_ptr<Member>> m;
  for (int i = 0; i < members; ++i) {
    m.push_back(std::make_unique<Member>());
    m.back()->mode = i % 2 == 0 ? kModeEncrypt : kModeAuthenticate;
    ASSERT_NO_FATAL_FAILURE(Join(*m.back())) << "member " << i;
  }
  ASSERT_EQ(state->channelCount[kChannel], members);
  for (const auto& member : m) member->Drain();
  singleSends = batchSends = 0;

  Arrive(*m[0], m[0]->Seal(Voice()));
  const int listeners = members - 1;
  EXPECT_EQ(singleSends, 0);
  EXPECT_EQ(batchSends, (listeners + kRelaySendBatch - 1) / kRelaySendBatch);
  EXPECT_EQ(state->counters.relayed, static_cast<uint64_t>(listeners));
  Bytes expected = Voice();
  expected[1] = kChannel;
  expected[2] = 1;  // the talker's sender id
  std::vector<Bytes> got(static_cast<size_t>(members));
  for (int i = 1; i < members; ++i) {
    ASSERT_TRUE(m[i]->peer.Receive(got[i], kWaitMs)) << "listener " << i;
    EXPECT_EQ(got[i].size(), expected.size() + kKeyedOverhead);
    EXPECT_EQ(m[i]->Open(got[i]), expected) << "listener " << i;
  }
  for (int i = 1; i + 1 < members; ++i)
    EXPECT_TRUE(m[i + 1]->Open(got[i]).empty()) << "listener " << i << " opened by the next";
  EXPECT_TRUE(m[1]->Open(got[members - 1]).empty()) << "the last listener's opened by the first";
  Bytes more;
  for (int i = 0; i < members; ++i) EXPECT_FALSE(m[i]->peer.Receive(more, 0)) << "member " << i;
}

// Below one batch, one full batch exactly, more than two.
INSTANTIATE_TEST_SUITE_P(Listeners, KeyedFanOut, testing::Values(4, 1 + kRelaySendBatch, 600));

}  // namespace
