// pttrelay with impairment as a process: voice from one client to another over
// 127.0.0.1, lost, held back and reordered as its options say.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "net/packet.h"
#include "process.h"
#include "udp.h"

namespace {

constexpr int kWaitMs = 10000;  // generous: the machine may be busy
constexpr int kChannel = 2;

class ImpairingRelay {
 public:
  // Starts the relay and waits until it reports its ports. The scan skips the address and takes
  // the first port of the range. If the line never comes, basePort_ stays 0 and ready() is false,
  // so tests assert ready() before they use port().
  explicit ImpairingRelay(const std::vector<std::string>& impairment)
      : child_(Options(impairment)) {
    const int ready = child_.WaitForLine("pttrelay ready", kWaitMs);
    if (ready >= 0)
      sscanf(child_.Lines()[static_cast<size_t>(ready)].c_str(),
             "pttrelay ready: address %*s ports %d-", &basePort_);
  }
  // A test that called Stop() has already ended the child; the others have their clean exit
  // checked here.
  ~ImpairingRelay() {
    if (!child_.ended()) ExpectCleanStop(child_, kWaitMs);
  }
  ImpairingRelay(const ImpairingRelay&) = delete;
  ImpairingRelay& operator=(const ImpairingRelay&) = delete;
  // Each channel has its own port, counted from the base: base 40000 would give 40002 for channel
  // 2.
  uint16_t port() const { return static_cast<uint16_t>(basePort_ + kChannel); }
  bool ready() const { return basePort_ > 0; }
  ChildProcess& child() { return child_; }
  // Stops the relay, expecting exit status 0; returns its impairment line ("" if none).
  std::string Stop() {
    ExpectCleanStop(child_, kWaitMs);
    for (const std::string& line : child_.Lines())
      if (line.rfind("pttrelay impairment:", 0) == 0) return line;
    return "";
  }

 private:
  // Static because it runs in the initializer list, before child_ exists. The impairment options
  // follow the fixed ones.
  static ProcessOptions Options(const std::vector<std::string>& impairment) {
    ProcessOptions options;
    options.program = PTT_RELAY_BIN;
    options.args = {"--base-port", "0", "--channels", "4"};
    options.args.insert(options.args.end(), impairment.begin(), impairment.end());
    return options;
  }
  ChildProcess child_;
  int basePort_ = 0;
};

// Joins `peer` and waits for the count that says it is in.
bool Join(ImpairingRelay& relay, UdpPeer& peer, int count) {
  const std::vector<uint8_t> join = {PKT_KEEPALIVE, 0, 0, 0};
  peer.SendTo(relay.port(), join);
  std::vector<uint8_t> p;
  // Other packets and counts for another number of members are passed over. Each receive has the
  // full wait, so this gives up only after kWaitMs of silence.
  while (peer.Receive(p, kWaitMs))
    if (p.size() == kControlLength && p[0] == PKT_MEMBER_COUNT && ReadLe16(p.data() + 2) == count)
      return true;
  return false;
}

// The number sits in bytes 4 and 5, the first of the payload, where Numbers reads it back.
std::vector<uint8_t> Voice(uint16_t number) {
  std::vector<uint8_t> v(static_cast<size_t>(VoicePacketLength(PKT_WAV_8000_8)), 0);
  v[0] = PKT_WAV_8000_8;
  WriteLe16(v.data() + 4, number);
  return v;
}

// The numbers of the voice datagrams that arrive until none has come for `quietMs`.
std::vector<int> Numbers(UdpPeer& listener, int quietMs) {
  std::vector<int> numbers;
  std::vector<uint8_t> p;
  // Every datagram restarts the quiet period, voice or not; the numbers stay in order of arrival.
  while (listener.Receive(p, quietMs))
    if (!p.empty() && p[0] == PKT_WAV_8000_8) numbers.push_back(ReadLe16(p.data() + 4));
  return numbers;
}

TEST(RelayImpairProcess, LossDropsAndJitterReorders) {
  ImpairingRelay relay({"--loss", "20", "--jitter", "60", "--seed", "11"});
  ASSERT_TRUE(relay.ready());
  // With a wait of 0 the line must already have been printed by the time the relay is ready.
  EXPECT_GE(relay.child().WaitForLine("pttrelay impairing voice: loss 20% burst 0 jitter 60 ms", 0),
            0);
  UdpPeer talker, listener;
  ASSERT_TRUE(Join(relay, talker, 1));
  ASSERT_TRUE(Join(relay, listener, 2));
  // All 200 datagrams are sent before the first is read, so they pile up in the listener's socket.
  // One dropped there would upset the comparison with the relay's own loss count.
  const int room = 4 << 20;  // [bytes] the listener keeps every datagram the relay sends
  ASSERT_EQ(setsockopt(listener.fd(), SOL_SOCKET, SO_RCVBUF, &room, sizeof room), 0);
  constexpr int kSent = 200;
  for (int i = 0; i < kSent; ++i) talker.SendTo(relay.port(), Voice(static_cast<uint16_t>(i)));
  // One second of quiet is far longer than the 60 ms of jitter, so no held datagram is missed.
  const std::vector<int> numbers = Numbers(listener, 1000);

  // About 160 of 200 should arrive at 20% loss; the bounds are 120 and 190, both excluded.
  EXPECT_GT(numbers.size(), kSent * 6 / 10u);
  EXPECT_LT(numbers.size(), kSent * 95 / 100u);
  EXPECT_FALSE(std::is_sorted(numbers.begin(), numbers.end()));
  std::vector<int> sorted = numbers;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());  // none twice
  const std::string line = relay.Stop();
  // The relay's count must equal what is missing here: 160 received calls for "lost 40 ". The
  // space after the number keeps 4 from matching 40.
  EXPECT_NE(line.find("lost " + std::to_string(kSent - numbers.size()) + " "), std::string::npos)
      << line;
}

TEST(RelayImpairProcess, SpikesHoldDatagramsBack) {
  ImpairingRelay relay({"--spike", "100:300-400", "--seed", "5"});
  ASSERT_TRUE(relay.ready());
  UdpPeer talker, listener;
  ASSERT_TRUE(Join(relay, talker, 1));
  ASSERT_TRUE(Join(relay, listener, 2));
  for (uint16_t i = 0; i < 3; ++i) {
    // Each datagram is received before the next is sent, so spikes of different lengths cannot
    // change the order.
    const auto sent = std::chrono::steady_clock::now();
    talker.SendTo(relay.port(), Voice(i));
    std::vector<uint8_t> p;
    ASSERT_TRUE(listener.Receive(p, kWaitMs));
    const auto heldMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - sent)
                            .count();
    // The shortest spike is 300 ms; the bound leaves 10 ms of slack.
    EXPECT_GE(heldMs, 290) << i;  // a lower bound only: a busy machine adds, never takes
    EXPECT_EQ(ReadLe16(p.data() + 4), i);
  }
  EXPECT_NE(relay.Stop().find("delayed 3 "), std::string::npos);
}

TEST(RelayImpairProcess, DuplicatesArriveTwice) {
  ImpairingRelay relay({"--duplicate", "100"});
  ASSERT_TRUE(relay.ready());
  UdpPeer talker, listener;
  ASSERT_TRUE(Join(relay, talker, 1));
  ASSERT_TRUE(Join(relay, listener, 2));
  talker.SendTo(relay.port(), Voice(7));
  // Exactly two copies: a third within 500 ms of the second would make the list longer.
  EXPECT_EQ(Numbers(listener, 500), (std::vector<int>{7, 7}));
}

}  // namespace
