// pttrelay with a key per member (--members) as a process: members name themselves in their
// hellos and hear each other; a key under another name, a name of no member and a flood of
// such hellos get nothing and lock nobody out; a member whose file goes is cut off at the
// reload while the others' voice goes on without a gap.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "keyed_member.h"
#include "relay_server.h"
#include "status_client.h"
#include "tempdir.h"
#include "udp.h"

using namespace keyed_member;

namespace {

constexpr int kChannel = 2;

// The members' folder of kChannel: DIR/2/FILE for each file name, a key of its own each.
class Members {
 public:
  Members() {
    mkdir(dir_.File("members").c_str(), 0700);
    mkdir(Folder().c_str(), 0700);
  }
  std::string Dir() const { return dir_.File("members"); }
  std::string Folder() const { return dir_.File("members/" + std::to_string(kChannel)); }
  // The member's file, written with key number `seed`.
  std::string Add(const std::string& file, int seed) {
    std::string key(kKeyBytes, '\0');
    for (int i = 0; i < kKeyBytes; ++i) key[static_cast<size_t>(i)] = static_cast<char>(seed * 37 + i);
    const std::string path = "members/" + std::to_string(kChannel) + "/" + file;
    unlink(dir_.File(path).c_str());
    dir_.Write(path, key);
    chmod(dir_.File(path).c_str(), 0600);
    // A copy outside the folder, as on the member's board: it outlives a revocation.
    dir_.Write("board-" + file, key);
    chmod(dir_.File("board-" + file).c_str(), 0600);
    return dir_.File("board-" + file);
  }
  void Remove(const std::string& file) {
    unlink((Folder() + "/" + file).c_str());
  }

 private:
  TempDir dir_;
};

int LinesWith(ChildProcess& p, const std::string& needle) {
  int n = 0;
  for (const std::string& line : p.Lines()) n += line.find(needle) != std::string::npos ? 1 : 0;
  return n;
}

}  // namespace

// Two members hear each other, named in the status and its events, while hellos naming nobody and hellos under a wrong key flood
// the channel; a member's key under another member's name, a name of no member and a hello
// naming nobody are never answered.
TEST(RelayMembers, NamedMembersHearEachOtherAndOthersGetNothing) {
  Members members;
  const std::string keyA = members.Add("K1ABC", 1);
  const std::string keyB = members.Add("W2XYZ_P", 2);  // W2XYZ/P
  RelayServer relay({"--members", members.Dir(), "--max-members", "64", "--http", "127.0.0.1:0"});
  ASSERT_TRUE(relay.ready()) << relay.child().Output();
  const uint16_t http = status_client::HttpPortOf(relay.child());
  status_client::EventStream events(http);
  ASSERT_TRUE(events.WaitOpen(kWaitMs));

  // 2,000 hellos a second from 16 ports of 127.0.0.2: names of nobody, and K1ABC's name
  // under a key of nobody.
  const std::string stranger = members.Add("STRANGER", 9);
  members.Remove("STRANGER");
  std::vector<Bytes> hellos;
  for (int i = 0; i < 64; ++i) {
    KeyedMember forger(stranger, 0, i % 2 == 0 ? "K1ABC" : "NOBODY" + std::to_string(i));
    hellos.push_back(forger.SendHello());
  }
  std::vector<std::unique_ptr<PeerAt>> ports;
  for (int i = 0; i < 16; ++i) ports.push_back(std::make_unique<PeerAt>("127.0.0.2"));
  std::atomic<bool> stop{false};
  uint64_t flood = 0;
  std::thread attacker([&] {
    auto next = Clock::now();
    while (!stop.load()) {
      for (int i = 0; i < 20; ++i, ++flood)
        ports[flood % ports.size()]->SendTo(relay.Port(kChannel), hellos[flood % hellos.size()]);
      next += std::chrono::milliseconds(10);
      std::this_thread::sleep_until(next);
    }
  });

  KeyedMember a(keyA, relay.Port(kChannel), "K1ABC"), b(keyB, relay.Port(kChannel), "W2XYZ/P");
  ASSERT_FALSE(a.Join(5).empty()) << relay.child().Output();
  ASSERT_FALSE(b.Join(5, {&a}).empty()) << relay.child().Output();
  EXPECT_TRUE(a.SeesCount(2));
  std::string data;
  EXPECT_EQ(events.Next(kWaitMs, &data), "join");
  EXPECT_NE(data.find("\"name\":\"K1ABC\""), std::string::npos) << data;
  const std::string status = status_client::StatusWith(http, "\"name\":\"W2XYZ/P\"");
  EXPECT_NE(status.find("\"name\":\"K1ABC\""), std::string::npos) << status;
  a.Send(Voice(0x21));
  EXPECT_TRUE(b.HearsVoice(0x21));
  b.Send(Voice(0x22));
  EXPECT_TRUE(a.HearsVoice(0x22));

  struct Refused {
    const char* what;
    std::string key, name;
  };
  const Refused refused[] = {
      {"K1ABC's key under W2XYZ/P's name", keyA, "W2XYZ/P"},
      {"a name of no member", keyA, "K1ABD"},
      {"a hello naming nobody", keyA, ""},
      {"the name with '_' for '/'", keyB, "W2XYZ_P"},
  };
  for (const Refused& r : refused) {
    KeyedMember m(r.key, relay.Port(kChannel), r.name);
    EXPECT_TRUE(m.Join(1, {&a, &b}).empty()) << r.what;
  }
  stop = true;
  attacker.join();
  std::cout << flood << " hellos of strangers\n";
  EXPECT_GE(relay.child().WaitForLine("member K1ABC channel 2 from 127.0.0.1:", 1000), 0);
  EXPECT_GE(relay.child().WaitForLine("member W2XYZ/P channel 2 from 127.0.0.1:", 1000), 0);
  const std::string counters = relay.Stop();
  EXPECT_NE(counters.find(" members 2"), std::string::npos) << counters;
}

namespace {

// A streams voice every 20 ms to B and C; after 30 datagrams the relay is asked to read the
// members again with C's file gone (by SIGHUP, or the console's "reload"). B must hear every
// datagram; C nothing from some point on, and its hellos are refused.
void RevokeWhileTalking(bool bySignal) {
  Members members;
  const std::string keyA = members.Add("A1", 1), keyB = members.Add("B2", 2),
                    keyC = members.Add("C3", 3);
  RelayServer relay({"--members", members.Dir()});
  ASSERT_TRUE(relay.ready()) << relay.child().Output();
  KeyedMember a(keyA, relay.Port(kChannel), "A1"), b(keyB, relay.Port(kChannel), "B2"),
      c(keyC, relay.Port(kChannel), "C3");
  ASSERT_FALSE(a.Join(5).empty());
  ASSERT_FALSE(b.Join(5, {&a}).empty());
  ASSERT_FALSE(c.Join(5, {&a, &b}).empty());
  ASSERT_TRUE(a.SeesCount(3));
  b.Drain(100);
  c.Drain(100);

  constexpr int kDatagrams = 100, kReloadAt = 30;
  std::vector<int> heardB;
  int lastHeardC = -1;
  auto next = Clock::now();
  for (int i = 0; i < kDatagrams; ++i) {
    if (i == kReloadAt) {
      members.Remove("C3");
      if (bySignal)
        kill(relay.child().pid(), SIGHUP);
      else
        relay.child().Write("reload\n");
    }
    if (i % 25 == 0)
      for (KeyedMember* m : {&a, &b, &c}) m->KeepAlive();
    a.Send(Voice(static_cast<uint8_t>(i)));
    next += std::chrono::milliseconds(20);
    const int waitMs = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count());
    for (int fill : b.Fills(std::max(1, waitMs / 2))) heardB.push_back(fill);
    if (!c.Fills(std::max(1, waitMs - waitMs / 2)).empty()) lastHeardC = i;
  }
  for (int fill : b.Fills(200)) heardB.push_back(fill);
  ASSERT_FALSE(heardB.empty());
  for (size_t k = 0; k < heardB.size(); ++k)
    ASSERT_EQ(heardB[k], static_cast<int>(k % 256)) << "B's voice has a gap at " << k;
  EXPECT_EQ(heardB.size(), static_cast<size_t>(kDatagrams));
  EXPECT_GE(lastHeardC, kReloadAt - 5) << "C heard A until the reload";
  EXPECT_LT(lastHeardC, kDatagrams - 25) << "C was cut off";
  std::cout << "C heard its last datagram about " << (lastHeardC - kReloadAt) * 20
            << " ms after the reload\n";
  EXPECT_TRUE(c.Join(2, {&a, &b}).empty()) << "C's hello is refused";
  EXPECT_GE(relay.child().WaitForLine("revoke member C3 channel 2 from 127.0.0.1:", 1000), 0)
      << relay.child().Output();
  EXPECT_EQ(LinesWith(relay.child(), "revoke member"), 1) << relay.child().Output();
  EXPECT_TRUE(a.SeesCount(2));
  relay.Stop();
}

}  // namespace

TEST(RelayMembers, SighupCutsOffARevokedMemberOnly) { RevokeWhileTalking(true); }
TEST(RelayMembers, ConsoleReloadCutsOffARevokedMemberOnly) { RevokeWhileTalking(false); }

// A member's file replaced by a new key: the old key's session ends, the new key joins.
TEST(RelayMembers, ReplacedKeyEndsTheOldSession) {
  Members members;
  const std::string keyA = members.Add("A1", 1);
  const std::string oldB = members.Add("B2", 2);
  RelayServer relay({"--members", members.Dir()});
  ASSERT_TRUE(relay.ready());
  KeyedMember a(keyA, relay.Port(kChannel), "A1"), b(oldB, relay.Port(kChannel), "B2");
  ASSERT_FALSE(a.Join(5).empty());
  ASSERT_FALSE(b.Join(5, {&a}).empty());
  ASSERT_TRUE(a.SeesCount(2));
  const std::string newB = members.Add("B2", 5);
  relay.child().Write("reload\n");
  ASSERT_GE(relay.child().WaitForLine("revoke member B2", kWaitMs), 0) << relay.child().Output();
  EXPECT_TRUE(a.SeesCount(1));
  b.Send(Voice(0x33));
  EXPECT_FALSE(a.HearsVoice(0x33, 500)) << "the old key is heard no more";
  KeyedMember b2(newB, relay.Port(kChannel), "B2");
  ASSERT_FALSE(b2.Join(5, {&a}).empty());
  b2.Send(Voice(0x34));
  EXPECT_TRUE(a.HearsVoice(0x34));
  relay.Stop();
}

namespace {

std::string Post(uint16_t http, const std::string& path, const std::string& token) {
  return status_client::Status(status_client::Request(
      http, "POST " + path + " HTTP/1.1\r\nHost: x\r\n" +
                (token.empty() ? "" : "Authorization: Bearer " + token + "\r\n") +
                "Content-Length: 0\r\nConnection: close\r\n\r\n"));
}

}  // namespace

// The operator's block, unblock and kick, from the console and as admin requests, and a
// priority member's talk, each seen in what a listener hears.
TEST(RelayMembers, OperatorBlocksKicksAndPriority) {
  Members members;
  const std::string keyA = members.Add("A1", 1), keyB = members.Add("B2", 2),
                    keyP = members.Add("P9", 3);
  TempDir dir;
  dir.Write("token", "s3cret-token\n");
  chmod(dir.File("token").c_str(), 0600);
  RelayServer relay({"--members", members.Dir(), "--priority", "P9", "--http", "127.0.0.1:0",
                     "--admin-token", dir.File("token")});
  ASSERT_TRUE(relay.ready()) << relay.child().Output();
  const uint16_t http = status_client::HttpPortOf(relay.child());
  KeyedMember a(keyA, relay.Port(kChannel), "A1"), b(keyB, relay.Port(kChannel), "B2"),
      p(keyP, relay.Port(kChannel), "P9");
  ASSERT_FALSE(a.Join(5).empty());
  ASSERT_FALSE(b.Join(5, {&a}).empty());
  ASSERT_FALSE(p.Join(5, {&a, &b}).empty());
  ASSERT_TRUE(b.SeesCount(3));
  constexpr int kSilentMs = 600;  // no voice arrives in this long: none was relayed

  relay.child().Write("block A1 5\n");
  ASSERT_GE(relay.child().WaitForLine("block A1 for 5 min by console", kWaitMs), 0);
  a.Send(Voice(0x41));
  EXPECT_FALSE(b.HearsVoice(0x41, kSilentMs)) << "blocked";
  relay.child().Write("unblock A1\n");
  ASSERT_GE(relay.child().WaitForLine("unblock A1 by console: 1 blocks lifted", kWaitMs), 0);
  a.Send(Voice(0x42));
  EXPECT_TRUE(b.HearsVoice(0x42)) << "unblocked";

  // Admin requests: without the token (or with a wrong one) 401 and nothing changes.
  EXPECT_EQ(Post(http, "/api/admin/block?target=A1&minutes=5", ""), "HTTP/1.1 401");
  EXPECT_EQ(Post(http, "/api/admin/block?target=A1&minutes=5", "wrong"), "HTTP/1.1 401");
  a.Send(Voice(0x43));
  EXPECT_TRUE(b.HearsVoice(0x43)) << "still heard";
  EXPECT_EQ(Post(http, "/api/admin/block?target=A1&minutes=5", "s3cret-token"), "HTTP/1.1 200");
  EXPECT_GE(relay.child().WaitForLine("block A1 for 5 min by http 127.0.0.1", kWaitMs), 0);
  a.Send(Voice(0x44));
  EXPECT_FALSE(b.HearsVoice(0x44, kSilentMs)) << "blocked by the admin request";
  EXPECT_EQ(Post(http, "/api/admin/unblock?target=A1", "s3cret-token"), "HTTP/1.1 200");
  a.Send(Voice(0x45));
  EXPECT_TRUE(b.HearsVoice(0x45));

  // While P9 talks, A1's voice is held back, and the status says who has the channel.
  std::string status;
  for (int i = 0; i < 100 && status.find("\"priority\":\"P9\"") == std::string::npos; ++i) {
    p.Send(Voice(0x50));
    status = status_client::Body(status_client::Get(http, "/api/status"));
  }
  EXPECT_NE(status.find("\"priority\":\"P9\""), std::string::npos) << status;
  p.Send(Voice(0x51));
  a.Send(Voice(0x52));
  EXPECT_TRUE(b.HearsVoice(0x51));
  EXPECT_FALSE(b.HearsVoice(0x52, kSilentMs)) << "held back while the priority member talks";
  a.Send(Voice(0x53));  // P9 silent for longer than the talk gap
  EXPECT_TRUE(b.HearsVoice(0x53));

  relay.child().Write("kick A1\n");
  ASSERT_GE(relay.child().WaitForLine("kick A1 by console: 1 sessions ended", kWaitMs), 0);
  EXPECT_TRUE(b.SeesCount(2));
  a.Send(Voice(0x54));
  EXPECT_FALSE(b.HearsVoice(0x54, kSilentMs)) << "kicked";
  ASSERT_FALSE(a.Join(5, {&b, &p}).empty()) << "a new hello is answered";
  a.Send(Voice(0x55));
  EXPECT_TRUE(b.HearsVoice(0x55));
  relay.Stop();
}
