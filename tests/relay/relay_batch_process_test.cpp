// pttrelay as a process under bursts from many senders: every datagram reaches the
// listener with its bytes unchanged but for the header, in each sender's order; a
// crowd joining at once hears one member count per tick, not one per join.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "net/packet.h"
#include "relay_server.h"

namespace {

constexpr int kChannel = 3;
constexpr int kType = PKT_WAV_16000_16;  // 644 bytes: the largest voice datagram

// A client socket on 127.0.0.1 with room for a long burst.
class Client {
 public:
  Client() {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int room = 4 << 20;
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = inet_addr("127.0.0.1");
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  ~Client() { close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  void SendTo(uint16_t port, const std::vector<uint8_t>& data) const {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = inet_addr("127.0.0.1");
    sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  // The next datagram, empty after `timeoutMs` without one.
  std::vector<uint8_t> Receive(int timeoutMs = RelayServer::kWaitMs) const {
    pollfd ready{fd_, POLLIN, 0};
    std::vector<uint8_t> data(kMaxPacketLength + 1);
    if (poll(&ready, 1, timeoutMs) != 1) return {};
    const ssize_t n = recv(fd_, data.data(), data.size(), 0);
    data.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return data;
  }

 private:
  int fd_ = -1;
};

const std::vector<uint8_t> kKeepAlive = {PKT_KEEPALIVE, 0, 0, 0};

// Voice number `seq` of sender `s`: every byte from 4 on depends on both.
std::vector<uint8_t> Voice(int s, int seq) {
  std::vector<uint8_t> v(static_cast<size_t>(VoicePacketLength(kType)));
  for (size_t i = 4; i < v.size(); ++i) v[i] = static_cast<uint8_t>(s * 31 + seq * 7 + i);
  v[0] = kType;
  v[4] = static_cast<uint8_t>(s);
  v[5] = static_cast<uint8_t>(seq);
  return v;
}

// Many senders, each in bursts, into one channel: the listener gets every
// datagram, the bytes as sent but for byte 1 (channel) and 2-3 (sender id).
TEST(RelayBatchProcess, BurstsFromManySendersArriveWholeAndInEachSendersOrder) {
  RelayServer relay({"--max-per-address", "64"});
  ASSERT_TRUE(relay.ready());
  constexpr int kSenders = 24, kRounds = 5, kBurst = 12;
  Client listener;
  std::vector<Client> senders(kSenders);
  listener.SendTo(relay.Port(kChannel), kKeepAlive);
  for (const Client& s : senders) s.SendTo(relay.Port(kChannel), kKeepAlive);
  // Every join is in once the listener has heard the full count.
  for (std::vector<uint8_t> p = listener.Receive();; p = listener.Receive()) {
    ASSERT_FALSE(p.empty()) << "no member count of " << kSenders + 1;
    if (p[0] == PKT_MEMBER_COUNT && ReadLe16(p.data() + 2) == kSenders + 1) break;
  }
  std::map<uint16_t, int> senderOf;  // sender id -> sender, learnt from the bytes
  std::vector<int> next(kSenders, 0);
  for (int round = 0; round < kRounds; ++round) {
    for (int k = 0; k < kBurst; ++k)
      for (int s = 0; s < kSenders; ++s) senders[s].SendTo(relay.Port(kChannel), Voice(s, round * kBurst + k));
    for (int got = 0; got < kSenders * kBurst;) {
      const std::vector<uint8_t> p = listener.Receive();
      ASSERT_FALSE(p.empty()) << "round " << round << ": " << got << " of " << kSenders * kBurst;
      if (p[0] != kType) continue;  // a late member count
      ++got;
      const int s = p[4], seq = p[5];
      ASSERT_LT(s, kSenders);
      const uint16_t id = ReadLe16(p.data() + 2);
      const auto known = senderOf.emplace(id, s);
      EXPECT_EQ(known.first->second, s) << "one sender id, one sender";
      EXPECT_EQ(seq, next[s]) << "sender " << s << " out of order";
      next[s] = seq + 1;
      std::vector<uint8_t> expected = Voice(s, seq);
      expected[1] = kChannel;
      WriteLe16(expected.data() + 2, id);
      EXPECT_EQ(p, expected);
    }
  }
  EXPECT_EQ(senderOf.size(), static_cast<size_t>(kSenders));
  const std::string counters = relay.Stop();
  EXPECT_NE(counters.find("relayed " + std::to_string(kSenders * kRounds * kBurst * kSenders)),
            std::string::npos)
      << counters;
}

// A hundred members joining as fast as they can: the first one hears the
// count grow in a few steps (one per tick), not once per join, and ends at 100.
TEST(RelayBatchProcess, AMassJoinIsToldOncePerTick) {
  RelayServer relay({"--max-per-address", "200"});
  ASSERT_TRUE(relay.ready());
  constexpr int kMembers = 100;
  std::vector<Client> members(kMembers);
  for (const Client& m : members) m.SendTo(relay.Port(kChannel), kKeepAlive);
  int notices = 0;
  for (std::vector<uint8_t> p = members[0].Receive();; p = members[0].Receive()) {
    ASSERT_FALSE(p.empty()) << "no member count of " << kMembers << " after " << notices;
    if (p[0] != PKT_MEMBER_COUNT) continue;
    ++notices;
    if (ReadLe16(p.data() + 2) == kMembers) break;
  }
  EXPECT_LT(notices, kMembers / 2);
  for (int i = 1; i < kMembers; ++i) {
    const Client& m = members[static_cast<size_t>(i)];
    std::vector<uint8_t> p = m.Receive();
    while (!p.empty() && !(p[0] == PKT_MEMBER_COUNT && ReadLe16(p.data() + 2) == kMembers))
      p = m.Receive();
    EXPECT_FALSE(p.empty()) << "a member never heard the full count";
  }
}

}  // namespace
