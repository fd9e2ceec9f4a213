// The pttrelay server as a process, with keyed channels, under the attacks of a sender that
// has no key but sees the wire: captured hellos replayed from many ports and from a member's
// own endpoint, and an open channel of a mixed relay flooded with joins. The keyed members are
// raw UDP sockets that speak the keyed wire; a datagram sent from the member's own socket
// stands in for one with its forged source address.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/keyed.h"
#include "net/packet.h"
#include "keyed_member.h"
#include "relay_server.h"
#include "tempdir.h"
#include "udp.h"

using namespace keyed_member;

namespace {


std::string WriteKey(const TempDir& dir, const std::string& name) {
  std::string key(kKeyBytes, '\0');
  for (int i = 0; i < kKeyBytes; ++i) key[static_cast<size_t>(i)] = static_cast<char>(i * 11 + 5);
  dir.Write(name, key);
  chmod(dir.File(name).c_str(), 0600);
  return dir.File(name);
}

// Sends `datagrams` round-robin from `senders` at about `perSecond`, until `stop` or `limit`
// datagrams; the count sent.
template <typename Sender>
uint64_t Flood(std::vector<Sender*> senders, uint16_t port, const std::vector<Bytes>& datagrams,
               int perSecond, const std::atomic<bool>& stop, uint64_t limit) {
  constexpr int kSliceMs = 10;
  const int perSlice = std::max(1, perSecond * kSliceMs / 1000);
  uint64_t sent = 0;
  auto next = Clock::now();
  while (!stop.load() && sent < limit) {
    for (int i = 0; i < perSlice; ++i, ++sent)
      senders[sent % senders.size()]->SendTo(port, datagrams[sent % datagrams.size()]);
    next += std::chrono::milliseconds(kSliceMs);
    std::this_thread::sleep_until(next);
  }
  return sent;
}

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

// One member's hello, captured, is replayed from 260 ports of another address at 1,040 a
// second. A newcomer is answered, joins and is heard, and the member keeps its place.
TEST(RelayKeyedAttack, NewcomerJoinsWhileOneCapturedHelloIsReplayedFromManyPorts) {
  constexpr int kPorts = 260, kRate = 1040, kChannel = 2, kTries = 8;
  TempDir dir;
  const std::string key = WriteKey(dir, "key");
  RelayServer relay({"--key-file", key, "--max-members", "64"});
  ASSERT_TRUE(relay.ready());
  KeyedMember member(key, relay.Port(kChannel));
  const Bytes captured = member.Join(3);
  ASSERT_FALSE(captured.empty()) << relay.child().Output();
  ASSERT_TRUE(member.SeesCount(1));

  std::vector<std::unique_ptr<PeerAt>> ports;
  std::vector<PeerAt*> senders;
  for (int i = 0; i < kPorts; ++i) {
    ports.push_back(std::make_unique<PeerAt>("127.0.0.2"));
    ASSERT_TRUE(ports.back()->bound());
    senders.push_back(ports.back().get());
  }
  std::atomic<bool> stop{false};
  uint64_t replays = 0;
  std::thread attacker([&] {
    replays = Flood(senders, relay.Port(kChannel), {captured}, kRate, stop, 60u * kRate);
  });
  // Every port has replayed it, and more, before the newcomer asks.
  std::this_thread::sleep_for(std::chrono::milliseconds(2 * 1000 * kPorts / kRate));

  KeyedMember newcomer(key, relay.Port(kChannel));
  const auto start = Clock::now();
  int asked = 0;
  const bool joined = !newcomer.Join(kTries, {&member}, &asked).empty();
  const double waited = SecondsSince(start);
  if (joined) {
    newcomer.Send(Voice(0x31));
    EXPECT_TRUE(member.HearsVoice(0x31)) << "the member hears the newcomer";
    member.Send(Voice(0x32));
    EXPECT_TRUE(newcomer.HearsVoice(0x32)) << "the newcomer hears the member";
  }
  stop = true;
  attacker.join();
  std::cout << "replays " << replays << " from " << kPorts << " ports: newcomer "
            << (joined ? "answered" : "unanswered") << " after " << waited << " s, " << asked
            << " hellos\n";
  EXPECT_TRUE(joined) << "unanswered after " << kTries << " hellos";
  relay.Stop();
  std::cout << relay.child().Output();
}

// A member 30 ms away renews its session again and again while its old hellos are replayed
// from its own endpoint, 3,000 a second: every renewal is taken, and the member is heard
// under each.
TEST(RelayKeyedAttack, RenewalsSurviveReplaysOfTheMembersOldHellos) {
  constexpr int kRate = 3000, kChannel = 4, kRenewals = 12, kRoundTripMs = 30, kAsks = 5;
  TempDir dir;
  const std::string key = WriteKey(dir, "key");
  RelayServer relay({"--key-file", key});
  ASSERT_TRUE(relay.ready());
  KeyedMember member(key, relay.Port(kChannel)), listener(key, relay.Port(kChannel));
  std::vector<Bytes> oldHellos = {member.Join(3)};
  ASSERT_FALSE(oldHellos[0].empty());
  ASSERT_FALSE(listener.Join(3).empty());
  ASSERT_TRUE(listener.SeesCount(2));

  int renewed = 0, heard = 0;
  uint64_t replays = 0;
  for (int round = 1; round <= kRenewals; ++round) {
    // The attacker replays every hello of the member seen so far, from the member's endpoint.
    std::atomic<bool> stop{false};
    std::thread attacker([&, hellos = oldHellos] {
      std::vector<UdpPeer*> from = {&member.socket()};
      replays += Flood(from, relay.Port(kChannel), hellos, kRate, stop, 30u * kRate);
    });
    member.Drain(200);
    member.KeepAlive();
    listener.KeepAlive();
    // As the client, the member asks again when no answer came within a keep-alive period:
    // on a busy machine the genuine hello may be lost among the replays.
    bool answered = false;
    for (int ask = 0; ask < kAsks && !answered; ++ask) {
      oldHellos.push_back(member.SendHello());
      answered = member.TakeAnswer(kAnswerWaitMs, kRoundTripMs);
    }
    if (answered) ++renewed;
    const uint8_t fill = static_cast<uint8_t>(0x40 + round);
    member.Send(Voice(fill));
    const bool ok = listener.HearsVoice(fill, 2000);
    stop = true;
    attacker.join();
    EXPECT_TRUE(ok) << "renewal " << round << " broken";
    heard += ok ? 1 : 0;
  }
  std::cout << "replays " << replays << ": renewals answered " << renewed << ", heard after "
            << heard << " of " << kRenewals << "\n";
  const std::string counters = relay.Stop();
  std::cout << relay.child().Output();
  EXPECT_NE(counters.find(" expiries 0 "), std::string::npos) << counters;
}

// Keep-alives to an open channel from 16 ports on each of 5 addresses fill the member limit of
// a relay with a keyed channel; keyed members still join it and hear each other.
TEST(RelayKeyedAttack, KeyedMembersJoinWhileAnOpenChannelIsFlooded) {
  constexpr int kOpen = 3, kKeyed = 5, kTable = 64, kKeyedMembers = 4;
  TempDir dir;
  mkdir(dir.File("keys").c_str(), 0700);
  const std::string key = WriteKey(dir, "keys/" + std::to_string(kKeyed));
  RelayServer relay({"--channel-keys", dir.File("keys"), "--max-members", std::to_string(kTable)});
  ASSERT_TRUE(relay.ready());
  std::vector<std::unique_ptr<PeerAt>> flood;
  std::vector<PeerAt*> senders;
  for (int host = 3; host <= 7; ++host)
    for (int port = 0; port < 16; ++port) {
      flood.push_back(std::make_unique<PeerAt>(("127.0.0." + std::to_string(host)).c_str()));
      ASSERT_TRUE(flood.back()->bound());
      senders.push_back(flood.back().get());
    }
  std::atomic<bool> stop{false};
  std::thread attacker([&] {
    Flood(senders, relay.Port(kOpen), {Bytes{PKT_KEEPALIVE, 0, 0, 0}}, 800, stop, 60u * 800);
  });
  ASSERT_GE(relay.child().WaitForLine("refuse channel 3", kWaitMs), 0) << relay.child().Output();

  std::vector<std::unique_ptr<KeyedMember>> members;
  for (int i = 0; i < kKeyedMembers; ++i) {
    members.push_back(std::make_unique<KeyedMember>(key, relay.Port(kKeyed)));
    std::vector<KeyedMember*> in;
    for (auto& m : members) in.push_back(m.get());
    in.pop_back();
    EXPECT_FALSE(members.back()->Join(3, in).empty()) << "member " << i << " answered";
  }
  for (auto& m : members)
    EXPECT_TRUE(m->SeesCount(kKeyedMembers)) << relay.child().Output();
  members[0]->Send(Voice(0x55));
  for (int i = 1; i < kKeyedMembers; ++i) EXPECT_TRUE(members[i]->HearsVoice(0x55)) << i;
  stop = true;
  attacker.join();
  relay.Stop();
  std::cout << relay.child().Output();
}
