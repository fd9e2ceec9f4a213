// pttrelay --cluster as processes on a cluster of nats-server processes joined by routes,
// members as raw UDP on 127.0.0.1: a channel spans three relays (voice, counts, sender
// ids, the status page), a keyed channel crosses the bus sealed (read by a plain NATS
// subscriber), and voice goes on when a relay or a NATS server dies.
#include <gtest/gtest.h>
#include <nats/nats.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "keyed_member.h"
#include "nats_cluster.h"
#include "net/packet.h"
#include "relay_server.h"
#include "status_client.h"
#include "tempdir.h"
#include "udp.h"
#include "wait.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;
constexpr int kWaitMs = RelayServer::kWaitMs;
constexpr int kType = PKT_WAV_8000_8;
const Bytes kKeepAlive = {PKT_KEEPALIVE, 0, 0, 0};

// Voice number `seq` of talker `talker`: bytes 4-5 say who and which, the rest `fill`.
Bytes Voice(int talker, int seq, uint8_t fill = 0x11) {
  Bytes v(static_cast<size_t>(VoicePacketLength(kType)), fill);
  v[0] = kType;
  v[1] = v[2] = v[3] = 0;
  v[4] = static_cast<uint8_t>(talker);
  v[5] = static_cast<uint8_t>(seq);
  return v;
}

// The next datagram of `type` (others skipped); empty after `ms`.
Bytes Next(UdpPeer& peer, int type, int ms = kWaitMs) {
  const auto end = Clock::now() + std::chrono::milliseconds(ms);
  Bytes data;
  while (Clock::now() < end)
    if (peer.Receive(data, ms) && !data.empty() && data[0] == type) return data;
  return {};
}

// Waits for a member count of `count`.
bool SeesCount(UdpPeer& peer, int count) {
  for (;;) {
    const Bytes p = Next(peer, PKT_MEMBER_COUNT);
    if (p.empty()) return false;
    if (ReadLe16(p.data() + 2) == count) return true;
  }
}

// `count` voice datagrams of `talker`, a few ms apart.
void Talk(UdpPeer& peer, uint16_t port, int talker, int count) {
  for (int seq = 0; seq < count; ++seq) {
    peer.SendTo(port, Voice(talker, seq));
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
  }
}

// Receives `count` voice datagrams of `talker` in order, each as sent but for the channel
// and sender id; the sender id they carry, -1 on a fault.
int Hears(UdpPeer& listener, int channel, int talker, int count) {
  int id = -1;
  for (int seq = 0; seq < count; ++seq) {
    const Bytes p = Next(listener, kType);
    if (p.empty()) {
      ADD_FAILURE() << "datagram " << seq << " of " << count << " never came";
      return -1;
    }
    Bytes expected = Voice(talker, seq);
    expected[1] = static_cast<uint8_t>(channel);
    WriteLe16(expected.data() + 2, ReadLe16(p.data() + 2));
    if (p != expected || (id >= 0 && id != ReadLe16(p.data() + 2))) {
      ADD_FAILURE() << "datagram " << seq << " differs";
      return -1;
    }
    id = ReadLe16(p.data() + 2);
  }
  return id;
}

size_t CountOf(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// A talker on relay A, listeners on A, B and C: every listener hears every datagram in
// order, under one sender id from A's range; a second talker on C gets an id of C's range,
// the first keeps its own; every member sees the cluster's count; A's status page and
// metrics show the three relays and their members.
TEST(RelayClusterProcess, AChannelSpansThreeRelays) {
  NatsCluster nats(3);
  ASSERT_TRUE(nats.ready());
  auto a = ClusterRelay(nats, 0, 0, {"--http", "127.0.0.1:0"});
  auto b = ClusterRelay(nats, 1, 1);
  auto c = ClusterRelay(nats, 2, 2);
  ASSERT_TRUE(a->ready() && b->ready() && c->ready());
  for (RelayServer* r : {a.get(), b.get(), c.get()}) ASSERT_TRUE(SeesRelays(*r, 2));
  constexpr int kChannel = 1, kDatagrams = 100;
  UdpPeer talker, onA, onB, onC, talkerOnC;
  talker.SendTo(a->Port(kChannel), kKeepAlive);
  ASSERT_TRUE(SeesCount(talker, 1));
  onA.SendTo(a->Port(kChannel), kKeepAlive);
  onB.SendTo(b->Port(kChannel), kKeepAlive);
  onC.SendTo(c->Port(kChannel), kKeepAlive);
  for (UdpPeer* p : {&talker, &onA, &onB, &onC}) ASSERT_TRUE(SeesCount(*p, 4));

  Talk(talker, a->Port(kChannel), 1, kDatagrams);
  const int idOnA = Hears(onA, kChannel, 1, kDatagrams);
  EXPECT_EQ(idOnA, 1) << "node 0's first member";
  EXPECT_EQ(Hears(onB, kChannel, 1, kDatagrams), idOnA);
  EXPECT_EQ(Hears(onC, kChannel, 1, kDatagrams), idOnA);

  talkerOnC.SendTo(c->Port(kChannel), kKeepAlive);
  for (UdpPeer* p : {&talker, &onA, &onB, &onC}) ASSERT_TRUE(SeesCount(*p, 5));
  Talk(talkerOnC, c->Port(kChannel), 2, kDatagrams);
  const int idOnC = Hears(onA, kChannel, 2, kDatagrams);
  EXPECT_GT(idOnC, 2 * 4096);
  EXPECT_LT(idOnC, 3 * 4096);
  EXPECT_EQ(Hears(onB, kChannel, 2, kDatagrams), idOnC);
  EXPECT_EQ(Hears(talker, kChannel, 2, kDatagrams), idOnC);
  Talk(talker, a->Port(kChannel), 1, kDatagrams);
  EXPECT_EQ(Hears(onB, kChannel, 1, kDatagrams), idOnA) << "a talker's id stays";

  const uint16_t http = status_client::HttpPortOf(a->child());
  ASSERT_NE(http, 0);
  const std::string body = status_client::StatusWith(http, "\"cluster\":");
  EXPECT_EQ(CountOf(body, "\"age_ms\""), 3u) << body;
  EXPECT_NE(body.find("\"cluster\":{\"node\":0,\"connected\":true"), std::string::npos) << body;
  const std::string metrics = status_client::Body(status_client::Get(http, "/metrics"));
  EXPECT_NE(metrics.find("pttrelay_cluster_relays 3\n"), std::string::npos) << metrics;
  EXPECT_NE(metrics.find("pttrelay_cluster_channel_members{channel=\"1\"} 5\n"), std::string::npos)
      << metrics;
  for (RelayServer* r : {a.get(), b.get(), c.get()})
    EXPECT_NE(r->Stop("cluster:").find(" dropped-out 0 dropped-in 0 refused 0"), std::string::npos);
}

// Everything a plain subscriber reads on the voice subjects, by subject.
struct BusReader {
  natsConnection* connection = nullptr;
  natsSubscription* subscription = nullptr;
  ~BusReader() {
    natsSubscription_Destroy(subscription);
    natsConnection_Destroy(connection);
    nats_CloseAndWait(2000);
  }
  std::mutex lock;
  std::map<std::string, std::vector<Bytes>> frames;
  static void OnMessage(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
    auto* self = static_cast<BusReader*>(closure);
    const auto* data = reinterpret_cast<const uint8_t*>(natsMsg_GetData(msg));
    std::lock_guard<std::mutex> hold(self->lock);
    self->frames[natsMsg_GetSubject(msg)].emplace_back(data, data + natsMsg_GetDataLength(msg));
    natsMsg_Destroy(msg);
  }
  size_t Count(const std::string& subject) {
    std::lock_guard<std::mutex> hold(lock);
    return frames[subject].size();
  }
};

// Whether `frame` holds `run` bytes of `fill` in a row.
bool HasRun(const Bytes& frame, uint8_t fill, size_t run) {
  const Bytes needle(run, fill);
  return std::search(frame.begin(), frame.end(), needle.begin(), needle.end()) != frame.end();
}

// Channel 1 keyed, channel 2 open, on relays A and B: a keyed talker on A is heard by a
// keyed listener on B; a plain subscriber on the bus finds sealed frames on channel 1, none
// holding the voice's bytes, while channel 2's frames hold them.
TEST(RelayClusterProcess, KeyedVoiceCrossesTheBusSealed) {
  TempDir dir;
  mkdir(dir.File("keys").c_str(), 0700);
  std::string key(kKeyBytes, '\0');
  for (int i = 0; i < kKeyBytes; ++i) key[static_cast<size_t>(i)] = static_cast<char>(i * 7 + 3);
  dir.Write("keys/1", key);
  chmod(dir.File("keys/1").c_str(), 0600);
  NatsCluster nats(1);
  ASSERT_TRUE(nats.ready());
  BusReader reader;
  ASSERT_EQ(natsConnection_ConnectTo(&reader.connection, nats.Url(0).c_str()), NATS_OK);
  ASSERT_EQ(natsConnection_Subscribe(&reader.subscription, reader.connection, "ptt.voice.>",
                                     BusReader::OnMessage, &reader),
            NATS_OK);
  ASSERT_EQ(natsConnection_Flush(reader.connection), NATS_OK);
  const std::vector<std::string> keyed = {"--channel-keys", dir.File("keys")};
  auto a = ClusterRelay(nats, 0, 0, keyed);
  auto b = ClusterRelay(nats, 1, 0, keyed);
  ASSERT_TRUE(a->ready() && b->ready());
  ASSERT_TRUE(SeesRelays(*a, 1) && SeesRelays(*b, 1));

  keyed_member::KeyedMember talker(dir.File("keys/1"), a->Port(1)), listener(dir.File("keys/1"), b->Port(1));
  ASSERT_FALSE(talker.Join(5).empty());
  ASSERT_FALSE(listener.Join(5).empty());
  ASSERT_TRUE(listener.SeesCount(2));
  UdpPeer openTalker, openListener;
  openTalker.SendTo(a->Port(2), kKeepAlive);
  openListener.SendTo(b->Port(2), kKeepAlive);
  ASSERT_TRUE(SeesCount(openListener, 2));

  constexpr int kDatagrams = 20;
  constexpr uint8_t kFill = 0x5a;
  for (int seq = 0; seq < kDatagrams; ++seq) {
    Bytes v = Voice(0, seq, kFill);
    v[4] = v[5] = kFill;
    talker.Send(v);
    openTalker.SendTo(a->Port(2), Voice(0, seq, kFill));
  }
  EXPECT_TRUE(listener.HearsVoice(kFill));
  EXPECT_FALSE(Next(openListener, kType).empty());
  ASSERT_TRUE(WaitFor([&] { return reader.Count("ptt.voice.1") >= kDatagrams; }, kWaitMs));
  ASSERT_TRUE(WaitFor([&] { return reader.Count("ptt.voice.2") >= kDatagrams; }, kWaitMs));
  std::lock_guard<std::mutex> hold(reader.lock);
  for (const Bytes& f : reader.frames["ptt.voice.1"]) {
    EXPECT_EQ(f[0], 'K');
    EXPECT_FALSE(HasRun(f, kFill, 16)) << "clear voice of the keyed channel on the bus";
  }
  for (const Bytes& f : reader.frames["ptt.voice.2"]) EXPECT_TRUE(HasRun(f, kFill, 16));
}

// Arrival times [ms since `start`] of the voice a listener hears, by sequence number.
struct Arrivals {
  std::mutex lock;
  std::vector<int64_t> ms;
  int Count() {
    std::lock_guard<std::mutex> hold(lock);
    return static_cast<int>(ms.size());
  }
};

// A talker on A (server 0), listeners on B (server 1) and C (server 2). Relay B dies: C's
// listener sees the count fall. Server 0 dies while the talker talks: A reconnects to
// another and C's listener hears the voice again (the gap is printed). Both come back:
// a new relay on node 1 rejoins and its listener hears the talker.
TEST(RelayClusterProcess, VoiceGoesOnWhenARelayOrANatsServerDies) {
  NatsCluster nats(3);
  ASSERT_TRUE(nats.ready());
  auto a = ClusterRelay(nats, 0, 0);
  auto b = ClusterRelay(nats, 1, 1);
  auto c = ClusterRelay(nats, 2, 2);
  ASSERT_TRUE(a->ready() && b->ready() && c->ready());
  for (RelayServer* r : {a.get(), b.get(), c.get()}) ASSERT_TRUE(SeesRelays(*r, 2));
  constexpr int kChannel = 3;
  UdpPeer talker, onB, onC;
  talker.SendTo(a->Port(kChannel), kKeepAlive);
  onB.SendTo(b->Port(kChannel), kKeepAlive);
  onC.SendTo(c->Port(kChannel), kKeepAlive);
  ASSERT_TRUE(SeesCount(onC, 3));

  b->child().Signal(SIGKILL);
  int status = 0;
  ASSERT_TRUE(b->child().WaitExit(kWaitMs, &status));
  EXPECT_TRUE(SeesCount(onC, 2)) << "the members of a relay gone still counted";

  std::atomic<bool> stop{false};
  std::thread voice([&] {
    for (int seq = 0; !stop; ++seq) {
      talker.SendTo(a->Port(kChannel), Voice(1, seq));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  const auto start = Clock::now();
  Arrivals heard;
  std::thread listen([&] {
    Bytes data;
    while (!stop)
      if (onC.Receive(data, 100) && !data.empty() && data[0] == kType) {
        std::lock_guard<std::mutex> hold(heard.lock);
        heard.ms.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
      }
  });
  EXPECT_TRUE(WaitFor([&] { return heard.Count() >= 25; }, kWaitMs));
  const int before = heard.Count();
  const int linesBefore = static_cast<int>(a->child().Lines().size());
  nats.Kill(0);
  EXPECT_TRUE(WaitFor([&] { return heard.Count() >= before + 50; }, 3 * kWaitMs))
      << "voice never came back after the loss of relay A's NATS server";
  stop = true;
  voice.join();
  listen.join();
  int64_t gap = 0;
  for (size_t i = 1; i < heard.ms.size(); ++i) gap = std::max(gap, heard.ms[i] - heard.ms[i - 1]);
  std::cout << "voice gap over the loss of a NATS server: " << gap << " ms\n";
  EXPECT_GE(a->child().WaitForLine("pttrelay cluster: connected to", kWaitMs, linesBefore), 0);

  ASSERT_TRUE(nats.Start(0));
  b = ClusterRelay(nats, 1, 0);
  ASSERT_TRUE(b->ready());
  ASSERT_TRUE(SeesRelays(*b, 2));
  UdpPeer again;
  again.SendTo(b->Port(kChannel), kKeepAlive);
  ASSERT_TRUE(SeesCount(again, 3));
  EXPECT_TRUE(SeesCount(onC, 3));
  Talk(talker, a->Port(kChannel), 1, 20);
  EXPECT_EQ(Hears(again, kChannel, 1, 20), 1);
}

// nats-server from a configuration file, until the line `ready` (standard error joined in).
std::unique_ptr<ChildProcess> NatsFrom(const std::string& conf, const std::string& ready) {
  ProcessOptions o;
  o.program = "/bin/sh";
  o.args = {"-c", "exec nats-server -c " + conf + " 2>&1"};
  o.stdinFromDevNull = true;
  auto server = std::make_unique<ChildProcess>(o);
  EXPECT_GE(server->WaitForLine(ready, kWaitMs), 0) << server->Output();
  return server;
}

// Counts the voice datagrams `peer` gets within `ms` and checks their channel byte.
int VoiceCount(UdpPeer& peer, int channel, int ms) {
  int n = 0;
  for (Bytes p = Next(peer, kType, ms); !p.empty(); p = Next(peer, kType, ms)) {
    EXPECT_EQ(p[1], channel);
    ++n;
  }
  return n;
}

// Two operators: A's relay on A's server (account A), B's relay on B's own server, a leaf
// node of A's into account B. A exports channel 3 and imports B's channel 5 as 3; B the
// reverse. Channel 3 here is channel 5 there, both ways, each datagram once (no loop);
// channel 4, not exported, stays at home.
TEST(RelayClusterProcess, TwoOperatorsLinkOneChannelThroughALeafNode) {
  TempDir dir;
  const uint16_t hubPort = FreeTcpPort(), leafPort = FreeTcpPort(), bPort = FreeTcpPort();
  dir.Write("hub.conf",
            "listen: 127.0.0.1:" + std::to_string(hubPort) + "\n" +
                "leafnodes { listen: 127.0.0.1:" + std::to_string(leafPort) + " }\n" +
                "accounts {\n"
                "  A: { users: [{user: a, password: a}]\n"
                "       exports: [{stream: ptt.voice.3}]\n"
                "       imports: [{stream: {account: B, subject: ptt.voice.5}, to: ptt.voice.3}] }\n"
                "  B: { users: [{user: b, password: b}]\n"
                "       exports: [{stream: ptt.voice.5}]\n"
                "       imports: [{stream: {account: A, subject: ptt.voice.3}, to: ptt.voice.5}] }\n"
                "}\n");
  dir.Write("b.conf", "listen: 127.0.0.1:" + std::to_string(bPort) + "\n" +
                          "leafnodes { remotes: [{url: \"nats://b:b@127.0.0.1:" +
                          std::to_string(leafPort) + "\"}] }\n");
  const auto hub = NatsFrom(dir.File("hub.conf"), "Server is ready");
  const auto b = NatsFrom(dir.File("b.conf"), "Leafnode connection created");
  RelayServer relayA({"--cluster", "nats://a:a@127.0.0.1:" + std::to_string(hubPort),
                      "--cluster-node", "0", "--expiry", "120000"},
                     true);
  RelayServer relayB({"--cluster", "nats://127.0.0.1:" + std::to_string(bPort), "--cluster-node",
                      "1", "--expiry", "120000"},
                     true);
  ASSERT_TRUE(relayA.ready() && relayB.ready());
  ASSERT_GE(relayA.child().WaitForLine("pttrelay cluster: connected", kWaitMs), 0);
  ASSERT_GE(relayB.child().WaitForLine("pttrelay cluster: connected", kWaitMs), 0);
  UdpPeer talkerA, onA, talkerA4, onB, onB4, talkerB;
  talkerA.SendTo(relayA.Port(3), kKeepAlive);
  onA.SendTo(relayA.Port(3), kKeepAlive);
  talkerA4.SendTo(relayA.Port(4), kKeepAlive);
  onB.SendTo(relayB.Port(5), kKeepAlive);
  onB4.SendTo(relayB.Port(4), kKeepAlive);
  ASSERT_TRUE(SeesCount(onA, 2));
  ASSERT_TRUE(SeesCount(onB, 1));
  ASSERT_TRUE(SeesCount(onB4, 1));
  // The subscriptions reach A's server through the leaf node (the relays keep them every
  // 50 ms): voice until the first datagram crosses, then the count.
  ASSERT_TRUE(WaitFor([&] {
    talkerA.SendTo(relayA.Port(3), Voice(1, 0));
    return !Next(onB, kType, 100).empty();
  }, kWaitMs));
  for (UdpPeer* p : {&onA, &onB}) VoiceCount(*p, p == &onA ? 3 : 5, 300);

  constexpr int kDatagrams = 40;
  Talk(talkerA, relayA.Port(3), 1, kDatagrams);
  Talk(talkerA4, relayA.Port(4), 2, kDatagrams);
  EXPECT_EQ(VoiceCount(onB, 5, 500), kDatagrams) << "channel 3 there as channel 5 here, once";
  EXPECT_EQ(VoiceCount(onA, 3, 300), kDatagrams) << "nothing comes back round";
  EXPECT_EQ(VoiceCount(onB4, 4, 300), 0) << "channel 4 is not exported";

  talkerB.SendTo(relayB.Port(5), kKeepAlive);
  ASSERT_TRUE(SeesCount(onB, 2));
  Talk(talkerB, relayB.Port(5), 3, kDatagrams);
  EXPECT_EQ(VoiceCount(onA, 3, 500), kDatagrams) << "channel 5 there as channel 3 here";
}

// Three operators linked by leaf nodes, each link into an account of one side's server that
// exports and imports the one channel (3 at A, 5 at B, 7 at C): A hosts the link to B, B the
// link to C and, with `ring`, C the link to A. Returns the voice datagrams a listener on each
// side heard of each side's 40 (more than 1000: voice without end), -1 when the setup failed.
struct Heard {
  int of[3][3];  // [talker's side][listener's side]
  int copiesOver1;  // (talker, number) pairs heard more than once anywhere
};

Heard LinkThreeOperators(bool ring) {
  Heard heard{{{-1, -1, -1}, {-1, -1, -1}, {-1, -1, -1}}, 0};
  TempDir dir;
  const int channel[3] = {3, 5, 7};
  uint16_t client[3], leaf[3];
  for (int i = 0; i < 3; ++i) client[i] = FreeTcpPort(), leaf[i] = FreeTcpPort();
  const auto subject = [](int c) { return "ptt.voice." + std::to_string(c); };
  for (int i = 0; i < 3; ++i) {
    // Server i: account L for its relay, account K for the next side's leaf node; its own
    // leaf node goes into the previous side's K.
    const int next = (i + 1) % 3, previous = (i + 2) % 3;
    const std::string here = subject(channel[i]), there = subject(channel[next]);
    const std::string remote = i == 0 && !ring ? std::string()
                               : "  remotes: [{url: \"nats://k:k@127.0.0.1:" +
                                     std::to_string(leaf[previous]) + "\", account: L}]\n";
    dir.Write("s" + std::to_string(i) + ".conf",
              "listen: 127.0.0.1:" + std::to_string(client[i]) + "\n" +
                  "leafnodes {\n  listen: 127.0.0.1:" + std::to_string(leaf[i]) + "\n" + remote +
                  "}\n" +
                  "accounts {\n"
                  "  L: { users: [{user: r, password: r}]\n"
                  "       exports: [{stream: " + here + "}]\n"
                  "       imports: [{stream: {account: K, subject: " + there + "}, to: " + here +
                  "}] }\n"
                  "  K: { users: [{user: k, password: k}]\n"
                  "       exports: [{stream: " + there + "}]\n"
                  "       imports: [{stream: {account: L, subject: " + here + "}, to: " + there +
                  "}] }\n"
                  "}\n");
  }
  std::unique_ptr<ChildProcess> server[3];
  for (int i = 0; i < 3; ++i)
    server[i] = NatsFrom(dir.File("s" + std::to_string(i) + ".conf"), "Server is ready");
  for (int i = 0; i < 3; ++i) {
    const size_t links = ring || i == 1 ? 2 : 1;
    if (!WaitFor([&] {
          return CountOf(server[i]->Output(), "Leafnode connection created") >= links;
        }, kWaitMs)) {
      ADD_FAILURE() << server[i]->Output();
      return heard;
    }
  }
  std::unique_ptr<RelayServer> relay[3];
  for (int i = 0; i < 3; ++i) {
    relay[i] = std::make_unique<RelayServer>(
        std::vector<std::string>{"--cluster", "nats://r:r@127.0.0.1:" + std::to_string(client[i]),
                                 "--cluster-node", std::to_string(i), "--expiry", "120000"},
        true);
    if (!relay[i]->ready() ||
        relay[i]->child().WaitForLine("pttrelay cluster: connected", kWaitMs) < 0) {
      ADD_FAILURE() << "relay " << i;
      return heard;
    }
  }
  UdpPeer talker[3], listener[3];
  for (int i = 0; i < 3; ++i) {
    talker[i].SendTo(relay[i]->Port(channel[i]), kKeepAlive);
    listener[i].SendTo(relay[i]->Port(channel[i]), kKeepAlive);
    if (!SeesCount(listener[i], 2)) {
      ADD_FAILURE() << "count at side " << i;
      return heard;
    }
  }
  // The subscriptions cross the links (the relays keep them every 50 ms): each side's voice
  // until both others have heard some, then what is still coming is read away.
  for (int i = 0; i < 3; ++i)
    if (!WaitFor([&] {
      talker[i].SendTo(relay[i]->Port(channel[i]), Voice(9, 0));
      bool all = true;
      for (int j = 0; j < 3; ++j)
        if (j != i && Next(listener[j], kType, 100).empty()) all = false;
      return all;
    }, kWaitMs)) {
      ADD_FAILURE() << "side " << i << " not heard everywhere";
      return heard;
    }
  for (int j = 0; j < 3; ++j) {
    int stray = 0;
    while (stray <= 1000 && !Next(listener[j], kType, 300).empty()) ++stray;
    if (stray > 1000) {  // the voice goes round: every side hears it without end
      for (auto& row : heard.of) row[j] = stray;
      return heard;
    }
  }

  constexpr int kDatagrams = 40;
  for (int i = 0; i < 3; ++i) {
    Talk(talker[i], relay[i]->Port(channel[i]), i + 1, kDatagrams);
    for (int j = 0; j < 3; ++j) {
      // Each (talker, number) once; a loop would bring copies until the cap.
      int copies[kDatagrams] = {}, total = 0;
      for (Bytes p = Next(listener[j], kType, 500); !p.empty() && total <= 1000;
           p = Next(listener[j], kType, 500)) {
        ++total;
        EXPECT_EQ(p[1], channel[j]);
        if (p[4] == i + 1 && p[5] < kDatagrams) ++copies[p[5]];
      }
      heard.of[i][j] = total;
      for (int seq = 0; seq < kDatagrams; ++seq) heard.copiesOver1 += copies[seq] > 1;
    }
  }
  return heard;
}

// Linked in a chain, A-B-C, each side's voice reaches the others once each.
TEST(RelayClusterProcess, AChainOfThreeOperatorsDeliversEachFrameOnce) {
  const Heard heard = LinkThreeOperators(false);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) EXPECT_EQ(heard.of[i][j], 40) << "side " << i << " to " << j;
  EXPECT_EQ(heard.copiesOver1, 0);
}

// Closed into a ring, the links carry each frame round without end: neither the subject
// imports and exports between accounts nor nats-server's loop detection of leaf nodes stop
// it, so links between operators must not form a ring.
TEST(RelayClusterProcess, ARingOfThreeLinksCarriesVoiceRoundWithoutEnd) {
  const Heard heard = LinkThreeOperators(true);
  EXPECT_GT(heard.of[0][0], 1000);
}

// A relay subscribes to a channel's subject while it has members there, and only then:
// the NATS server's own list of subscriptions shows it.
TEST(RelayClusterProcess, ARelaySubscribesOnlyToChannelsWithMembers) {
  NatsCluster nats(1);
  ASSERT_TRUE(nats.ready());
  auto a = ClusterRelay(nats, 0, 0);
  ASSERT_TRUE(a->ready());
  const auto subscribed = [&](const std::string& subject) {
    const std::string body =
        status_client::Body(status_client::Get(nats.Monitor(0), "/connz?subs=1"));
    return body.find("\"" + subject + "\"") != std::string::npos;
  };
  ASSERT_TRUE(WaitFor([&] { return subscribed("ptt.relays"); }, kWaitMs));
  EXPECT_FALSE(subscribed("ptt.voice.2"));
  UdpPeer member;
  member.SendTo(a->Port(2), kKeepAlive);
  EXPECT_TRUE(WaitFor([&] { return subscribed("ptt.voice.2"); }, kWaitMs));
  EXPECT_FALSE(subscribed("ptt.voice.3"));
  member.SendTo(a->Port(2), {PKT_LEAVE, 0, 0, 0});
  EXPECT_TRUE(WaitFor([&] { return !subscribed("ptt.voice.2"); }, kWaitMs))
      << "still subscribed after the last member left";
}

}  // namespace
