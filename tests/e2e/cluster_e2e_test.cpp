// Three relays on a cluster of three nats-server processes, a real client on each: the
// talker's voice reaches the listeners on the other two relays as it was spoken, and
// every client counts the cluster's members.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "nats_cluster.h"
#include "rig.h"
#include "signal.h"

namespace {

const std::vector<double> kTones = {437.0, 1193.0, 2671.0};
constexpr double kLead = 1.0, kTalk = 1.5;  // [s]
constexpr double kPeak = 12000.0;

std::vector<std::string> Cluster(const NatsCluster& nats, int node) {
  return {"--cluster", nats.Urls(node), "--cluster-node", std::to_string(node)};
}

}  // namespace

TEST(ClusterE2e, ATalkerOnOneRelayIsHeardOnTheOthers) {
  NatsCluster nats(3);
  ASSERT_TRUE(nats.ready());
  TempDir rig;
  WriteRaw(rig.File("talk.raw"), Tones(16000, kLead, kTalk, kTones, kPeak));
  RelayProcess relayA(false, 16, Cluster(nats, 0)), relayB(false, 16, Cluster(nats, 1)),
      relayC(false, 16, Cluster(nats, 2));
  for (RelayProcess* r : {&relayA, &relayB, &relayC})
    ASSERT_GE(r->process().WaitForLine(" joined", 10000), 0) << r->process().Output();
  ClientProcess b(rig, {.name = "b", .recordPlayback = true}, relayB.base());
  ClientProcess c(rig, {.name = "c", .recordPlayback = true}, relayC.base());
  ASSERT_GE(c.process().WaitForLine("Count 2", 15000), 0) << c.process().Output();
  ClientProcess a(rig, {.name = "a", .captureFile = rig.File("talk.raw"), .vox = true},
                  relayA.base());
  for (ClientProcess* p : {&b, &c})
    ASSERT_GE(p->process().WaitForLine("Count 3", 15000), 0) << p->process().Output();
  const int prd = a.process().WaitForLine("PRD", 10000);
  ASSERT_GE(prd, 0) << a.process().Output();
  ASSERT_GE(a.process().WaitForLine("PRM", 10000, prd), 0) << a.process().Output();
  usleep(600000);
  a.Exit();
  b.Exit();
  c.Exit();
  for (RelayProcess* r : {&relayA, &relayB, &relayC}) StopRelay(*r);

  const Samples expected = Tones(16000, kLead, kTalk, kTones, kPeak);
  for (ClientProcess* p : {&b, &c}) {
    const Samples heard = ReadRaw(p->PlaybackFile());
    const Alignment alignment = Align(expected, heard, 400);
    ASSERT_TRUE(alignment.found) << "nothing heard";
    EXPECT_GT(MedianWindowCorrelation(expected, heard, alignment.lag, 16000, 40000, 800, 400), 0.9);
  }
}

// A client whose phonebook entry names relay B as the alternate of relay A: A falls silent,
// the client moves to B within the time the README states; A answers again, the client
// returns.
// Both relays probe their members every 500 ms, so a silent relay is a dead one.
TEST(ClusterE2e, AClientMovesToItsAlternateRelayAndBack) {
  NatsCluster nats(1);
  ASSERT_TRUE(nats.ready());
  TempDir rig;
  const std::vector<std::string> probe = {"--probe", "500"};
  std::vector<std::string> optionsA = Cluster(nats, 0), optionsB = Cluster(nats, 0);
  optionsA.insert(optionsA.end(), probe.begin(), probe.end());
  optionsB.insert(optionsB.end(), {"--probe", "500", "--bind", "127.0.0.2", "--cluster-node", "1"});
  auto relayA = std::make_unique<RelayProcess>(false, 16, optionsA);
  RelayProcess relayB(false, 16, optionsB);
  const int baseA = relayA->base();
  ASSERT_GE(relayB.process().WaitForLine(" joined", 10000), 0) << relayB.process().Output();
  ClientProcess client(rig, {.name = "l", .phonebookTail = "\t127.0.0.2:" + std::to_string(relayB.base())},
                       baseA);
  ASSERT_GE(client.process().WaitForLine("Count 1", 15000), 0) << client.process().Output();

  // Relay A stopped (SIGSTOP): silent as a dead one, and its ports stay its own for the return.
  const auto stopped = std::chrono::steady_clock::now();
  relayA->process().Signal(SIGSTOP);
  const std::string moved = "relay 127.0.0.1:" + std::to_string(baseA) +
                            " silent for 3 s, moving to 127.0.0.2:" + std::to_string(relayB.base());
  const bool away = client.process().WaitForLine(moved, 15000) >= 0;
  const auto failover = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - stopped).count();
  EXPECT_TRUE(away) << client.process().Output();
  std::cout << "failover of a member: " << failover << " ms\n";
  EXPECT_GE(relayB.process().WaitForLine("join channel 9 group 0 sender 4097 from 127.0.0.1:", 10000), 0)
      << relayB.process().Output();

  relayA->process().Signal(SIGCONT);
  EXPECT_GE(client.process().WaitForLine("relay 127.0.0.1:" + std::to_string(baseA) +
                                             " answers again, back to it",
                                         15000),
            0)
      << client.process().Output();
  client.Exit();
  StopRelay(*relayA);
  StopRelay(relayB);
}
