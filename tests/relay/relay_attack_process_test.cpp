// The pttrelay server as a process under the attacks anyone on the network can
// make without a key: floods, forged leaves, keep-alives from many endpoints.
// Attackers are UDP sockets on 127.0.0.x; a datagram sent from the victim's own
// socket stands in for one with its forged source address.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/packet.h"
#include "relay_server.h"
#include "udp.h"

namespace {

constexpr int kWaitMs = RelayServer::kWaitMs;
constexpr int kQuietMs = 300;   // [ms] a window in which nothing may arrive

std::vector<uint8_t> Control(uint8_t type, uint16_t value = 0) {
  std::vector<uint8_t> p(kControlLength, 0);
  p[0] = type;
  WriteLe16(p.data() + 2, value);
  return p;
}

std::vector<uint8_t> Voice(uint8_t fill) {
  std::vector<uint8_t> p(static_cast<size_t>(VoicePacketLength(PKT_WAV_8000_8)), fill);
  p[0] = PKT_WAV_8000_8;
  p[1] = p[2] = p[3] = 0;
  return p;
}

// Waits for voice whose payload is `fill`, skipping everything else; false on timeout.
bool HearsVoice(UdpPeer& peer, uint8_t fill) {
  std::vector<uint8_t> data;
  while (peer.Receive(data, kWaitMs))
    if (data.size() > 4 && data[0] == PKT_WAV_8000_8 && data[4] == fill) return true;
  return false;
}

bool SeesCount(UdpPeer& peer, int channel, int count) {
  std::vector<uint8_t> p;
  while (peer.Receive(p, kWaitMs))
    if (p.size() == kControlLength && p[0] == PKT_MEMBER_COUNT && p[1] == channel &&
        ReadLe16(p.data() + 2) == count)
      return true;
  return false;
}

// Reads what waits at `peer` until it has been quiet for a moment.
void Drain(UdpPeer& peer) {
  std::vector<uint8_t> data;
  while (peer.Receive(data, 50)) {
  }
}

// One sender switches its private group back and forth and leaves and joins
// again, as fast as it can, while ten members send a keep-alive a second. Most
// datagrams, keep-alives among them, are dropped at the relay's full socket;
// the log stays small and no member expires.
TEST(RelayAttack, FloodOfGroupChangesAndRejoinsNeitherFillsTheLogNorExpiresMembers) {
  RelayServer relay({"--expiry", "2000"});
  ASSERT_TRUE(relay.ready());
  constexpr int kMembers = 10, kFloodMs = 3000, kKeepAliveMs = 1000;
  std::vector<std::unique_ptr<UdpPeer>> members;
  auto keepAlive = [&] {
    for (auto& m : members) m->SendTo(relay.Port(1), Control(PKT_KEEPALIVE));
  };
  for (int i = 0; i < kMembers; ++i) {
    members.push_back(std::make_unique<UdpPeer>());
    members.back()->SendTo(relay.Port(1), Control(PKT_KEEPALIVE));
    ASSERT_TRUE(SeesCount(*members.back(), 1, i + 1));
  }
  std::atomic<bool> flooding{true};
  uint64_t flood = 0;
  std::thread attacker([&] {
    UdpPeer peer;
    const std::vector<uint8_t> kinds[] = {Control(PKT_PRIVATE_KEEPALIVE, 1),
                                          Control(PKT_PRIVATE_KEEPALIVE, 2), Control(PKT_LEAVE)};
    for (; flooding.load(); ++flood) peer.SendTo(relay.Port(1), kinds[flood % 3]);
  });
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kFloodMs);
  while (std::chrono::steady_clock::now() < end) {
    keepAlive();
    std::this_thread::sleep_for(std::chrono::milliseconds(kKeepAliveMs));
  }
  flooding = false;
  attacker.join();

  // Afterwards the members go on as clients do; their queues hold the member
  // counts of the flood, so they read them before the voice comes.
  keepAlive();
  for (auto& m : members) Drain(*m);
  keepAlive();
  members[0]->SendTo(relay.Port(1), Voice(0x42));
  for (int i = 1; i < kMembers; ++i) EXPECT_TRUE(HearsVoice(*members[i], 0x42)) << "member " << i;
  const std::string counters = relay.Stop();
  const size_t logBytes = relay.child().Output().size();
  std::cout << "flood of " << flood << " datagrams: log " << logBytes << " bytes; " << counters
            << "\n";
  EXPECT_LT(logBytes, 64u * 1024u) << "log lines about the flood are limited";
  EXPECT_NE(counters.find(" expiries 0 "), std::string::npos) << counters;
}

// A forged leave from a member's endpoint, then keep-alives from the other
// ports of its address, as many as the address may hold: the member's next
// keep-alive brings it back, round after round.
TEST(RelayAttack, ForgedLeaveAndKeepAlivesFromOtherPortsDoNotLockAMemberOut) {
  constexpr int kPerAddress = 16;  // the default share of one address
  RelayServer relay({});
  ASSERT_TRUE(relay.ready());
  UdpPeer victim;
  PeerAt talker("127.0.0.2");
  ASSERT_TRUE(talker.bound());
  victim.SendTo(relay.Port(1), Control(PKT_KEEPALIVE));
  ASSERT_TRUE(SeesCount(victim, 1, 1));
  talker.SendTo(relay.Port(1), Control(PKT_KEEPALIVE));
  ASSERT_TRUE(SeesCount(victim, 1, 2));
  std::vector<std::unique_ptr<UdpPeer>> otherPorts;
  for (int i = 0; i < kPerAddress; ++i) otherPorts.push_back(std::make_unique<UdpPeer>());
  for (uint8_t round = 1; round <= 3; ++round) {
    SCOPED_TRACE(round);
    victim.SendTo(relay.Port(1), Control(PKT_LEAVE));  // forged
    for (auto& p : otherPorts) p->SendTo(relay.Port(1), Control(PKT_KEEPALIVE));
    victim.SendTo(relay.Port(1), Control(PKT_KEEPALIVE));  // its own, as every few seconds
    talker.SendTo(relay.Port(1), Voice(round));
    EXPECT_TRUE(HearsVoice(victim, round));
  }
  EXPECT_EQ(relay.child().WaitForLine("address limit", kQuietMs), -1) << relay.child().Output();
  const std::string counters = relay.Stop();
  EXPECT_NE(counters.find(" leaves 3 "), std::string::npos) << counters;
}

// Keep-alives from many endpoints fill the member table: newcomers are
// refused, and the members that were in first keep their places and talk.
TEST(RelayAttack, AFullTableKeepsItsMembers) {
  constexpr int kTable = 64;
  RelayServer relay({"--max-members", std::to_string(kTable)});
  ASSERT_TRUE(relay.ready());
  UdpPeer a, b;
  a.SendTo(relay.Port(2), Control(PKT_KEEPALIVE));
  ASSERT_TRUE(SeesCount(a, 2, 1));
  b.SendTo(relay.Port(2), Control(PKT_KEEPALIVE));
  ASSERT_TRUE(SeesCount(b, 2, 2));
  std::vector<std::unique_ptr<PeerAt>> flood;
  for (int host = 3; host <= 10; ++host)
    for (int port = 0; port < 16; ++port) {
      const std::string address = "127.0.0." + std::to_string(host);
      flood.push_back(std::make_unique<PeerAt>(address.c_str()));
      ASSERT_TRUE(flood.back()->bound());
      flood.back()->SendTo(relay.Port(3), Control(PKT_KEEPALIVE));
    }
  ASSERT_GE(relay.child().WaitForLine("member limit 64 reached", kWaitMs), 0)
      << relay.child().Output();
  UdpPeer newcomer;
  newcomer.SendTo(relay.Port(2), Control(PKT_KEEPALIVE));
  for (UdpPeer* m : {&a, &b}) m->SendTo(relay.Port(2), Control(PKT_KEEPALIVE));
  for (auto& f : flood) f->SendTo(relay.Port(3), Control(PKT_KEEPALIVE));
  a.SendTo(relay.Port(2), Voice(7));
  EXPECT_TRUE(HearsVoice(b, 7));
  b.SendTo(relay.Port(2), Voice(8));
  EXPECT_TRUE(HearsVoice(a, 8));
  std::vector<uint8_t> data;
  EXPECT_FALSE(newcomer.Receive(data, kQuietMs)) << "the open mode cannot make room for it";
  const std::string counters = relay.Stop();
  EXPECT_NE(counters.find(" leaves 0 expiries 0 "), std::string::npos) << counters;
  EXPECT_NE(counters.find(" members " + std::to_string(kTable)), std::string::npos) << counters;
}

}  // namespace
