// pttrelay --threads 2 as a process: channels of both worker threads relay
// every datagram unchanged and in order, the member limits and sender ids hold
// over both, and the status page and the operator's lines reach both.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "net/packet.h"
#include "relay_server.h"
#include "status_client.h"

namespace {

constexpr int kType = PKT_WAV_16000_16;  // the largest voice datagram

// A UDP client at `address` (a free port) with room for a long burst.
class Peer {
 public:
  explicit Peer(const char* address = "127.0.0.1") {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int room = 4 << 20;
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = inet_addr(address);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t length = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length);
    endpoint_ = std::string(address) + ":" + std::to_string(ntohs(a.sin_port));
  }
  ~Peer() { close(fd_); }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;
  const std::string& endpoint() const { return endpoint_; }
  void SendTo(uint16_t port, const std::vector<uint8_t>& data) const {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = inet_addr("127.0.0.1");
    sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  // The next datagram of type `type` (others are skipped); empty after the wait.
  std::vector<uint8_t> Receive(int type) const {
    std::vector<uint8_t> data(kMaxPacketLength + 1);
    for (;;) {
      pollfd ready{fd_, POLLIN, 0};
      if (poll(&ready, 1, RelayServer::kWaitMs) != 1) return {};
      const ssize_t n = recv(fd_, data.data(), data.size(), 0);
      if (n > 0 && data[0] == type) {
        data.resize(static_cast<size_t>(n));
        return data;
      }
    }
  }

 private:
  int fd_ = -1;
  std::string endpoint_;
};

const std::vector<uint8_t> kKeepAlive = {PKT_KEEPALIVE, 0, 0, 0};
const std::vector<uint8_t> kLeave = {PKT_LEAVE, 0, 0, 0};

// Voice number `seq` of sender `s`: every byte from 4 on depends on both.
std::vector<uint8_t> Voice(int s, int seq) {
  std::vector<uint8_t> v(static_cast<size_t>(VoicePacketLength(kType)));
  for (size_t i = 4; i < v.size(); ++i) v[i] = static_cast<uint8_t>(s * 31 + seq * 7 + i);
  v[0] = kType;
  v[4] = static_cast<uint8_t>(s);
  v[5] = static_cast<uint8_t>(seq);
  return v;
}

// The sender id of the member line "join channel C group G sender N from ENDPOINT ...".
int SenderOfJoin(RelayServer& relay, int channel, const Peer& peer) {
  const std::string needle = "join channel " + std::to_string(channel) + " ";
  const std::string from = " from " + peer.endpoint() + " ";
  for (int at = 0;; ++at) {
    at = relay.child().WaitForLine(needle, RelayServer::kWaitMs, at);
    if (at < 0) return -1;
    const std::string line = relay.child().Lines()[static_cast<size_t>(at)];
    if (line.find(from) == std::string::npos) continue;
    return atoi(line.c_str() + line.find(" sender ") + 8);
  }
}

// Channels 2 and 3 (one per worker) each with a talker and a listener; the
// talkers send at once. Each listener gets its talker's every datagram, the
// bytes as sent but for the channel and sender id, in order; the two talkers
// carry different sender ids.
TEST(RelayThreadsProcess, ChannelsOfBothWorkersRelayEveryDatagramInOrder) {
  RelayServer relay({"--threads", "2"});
  ASSERT_TRUE(relay.ready());
  constexpr int kChannels[] = {2, 3};
  constexpr int kDatagrams = 300;
  Peer talker[2], listener[2];
  for (int k = 0; k < 2; ++k) {
    talker[k].SendTo(relay.Port(kChannels[k]), kKeepAlive);
    listener[k].SendTo(relay.Port(kChannels[k]), kKeepAlive);
    for (;;) {
      const std::vector<uint8_t> p = listener[k].Receive(PKT_MEMBER_COUNT);
      ASSERT_FALSE(p.empty()) << "channel " << kChannels[k] << " never had two members";
      if (ReadLe16(p.data() + 2) == 2) break;
    }
  }
  for (int seq = 0; seq < kDatagrams; ++seq)
    for (int k = 0; k < 2; ++k) talker[k].SendTo(relay.Port(kChannels[k]), Voice(k, seq));
  uint16_t ids[2] = {0, 0};
  for (int k = 0; k < 2; ++k) {
    for (int seq = 0; seq < kDatagrams; ++seq) {
      const std::vector<uint8_t> p = listener[k].Receive(kType);
      ASSERT_FALSE(p.empty()) << "channel " << kChannels[k] << ": " << seq << " of " << kDatagrams;
      ids[k] = ReadLe16(p.data() + 2);
      std::vector<uint8_t> expected = Voice(k, seq);
      expected[1] = static_cast<uint8_t>(kChannels[k]);
      WriteLe16(expected.data() + 2, ids[k]);
      ASSERT_EQ(p, expected) << "channel " << kChannels[k] << " datagram " << seq;
    }
  }
  EXPECT_NE(ids[0], ids[1]);
  EXPECT_NE(relay.Stop().find("relayed " + std::to_string(2 * kDatagrams)), std::string::npos);
}

// Members join channels 0-3 in turn (both workers); the one beyond a limit
// is refused, whichever worker holds the others, and gets in once one leaves.
TEST(RelayThreadsProcess, MemberLimitsHoldOverBothWorkers) {
  struct Case {
    const char* option;
    const char* addresses[4];  // of the peers on channels 0-3
    const char* refusal;
  };
  const Case cases[] = {
      {"--max-members", {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"}, "member limit 3"},
      {"--max-per-address", {"127.0.0.6", "127.0.0.6", "127.0.0.6", "127.0.0.6"},
       "address limit 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option);
    RelayServer relay({"--threads", "2", c.option, "3"});
    ASSERT_TRUE(relay.ready());
    Peer p0(c.addresses[0]), p1(c.addresses[1]), p2(c.addresses[2]), p3(c.addresses[3]);
    const Peer* peers[] = {&p0, &p1, &p2, &p3};
    std::set<int> senders;
    for (int k = 0; k < 3; ++k) {
      peers[k]->SendTo(relay.Port(k), kKeepAlive);
      senders.insert(SenderOfJoin(relay, k, *peers[k]));
    }
    EXPECT_EQ(senders, (std::set<int>{1, 2, 3}));
    p3.SendTo(relay.Port(3), kKeepAlive);
    EXPECT_GE(relay.child().WaitForLine("refuse channel 3 from " + p3.endpoint() + ": " + c.refusal,
                                        RelayServer::kWaitMs),
              0);
    p0.SendTo(relay.Port(0), kLeave);
    ASSERT_GE(relay.child().WaitForLine("leave channel 0 ", RelayServer::kWaitMs), 0);
    p3.SendTo(relay.Port(3), kKeepAlive);
    EXPECT_EQ(SenderOfJoin(relay, 3, p3), 1) << "the sender id freed on the other worker";
  }
}

// Members on channels 1 and 2 (one per worker): the status page lists both,
// and an operator's line for each channel reaches its member.
TEST(RelayThreadsProcess, StatusPageAndOperatorLinesSeeBothWorkers) {
  RelayServer relay({"--threads", "2", "--http", "127.0.0.1:0"});
  ASSERT_TRUE(relay.ready());
  const uint16_t http = status_client::HttpPortOf(relay.child());
  ASSERT_NE(http, 0);
  Peer a, b;
  a.SendTo(relay.Port(1), kKeepAlive);
  b.SendTo(relay.Port(2), kKeepAlive);
  const std::string one = "{\"channel\":1,\"members\":1,";
  const std::string two = "{\"channel\":2,\"members\":1,";
  std::string body = status_client::StatusWith(http, one);
  if (body.find(two) == std::string::npos) body = status_client::StatusWith(http, two);
  EXPECT_NE(body.find(one), std::string::npos) << body;
  EXPECT_NE(body.find(two), std::string::npos) << body;
  EXPECT_NE(body.find("\"members\":2}"), std::string::npos) << body;

  relay.child().Write("1 BELL\n2 WAV_8000_8\n");
  const std::vector<uint8_t> toA = a.Receive(PKT_COMMAND), toB = b.Receive(PKT_COMMAND);
  ASSERT_EQ(toA.size(), static_cast<size_t>(kCommandLength));
  ASSERT_EQ(toB.size(), static_cast<size_t>(kCommandLength));
  EXPECT_EQ(toA[1], 1);
  EXPECT_STREQ(reinterpret_cast<const char*>(toA.data() + kHeaderBytes), "BELL");
  EXPECT_EQ(toB[1], 2);
  EXPECT_STREQ(reinterpret_cast<const char*>(toB.data() + kHeaderBytes), "WAV_8000_8");
}

}  // namespace
