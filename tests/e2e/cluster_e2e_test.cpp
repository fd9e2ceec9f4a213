// Three relays on a cluster of three nats-server processes, a real client on each: the
// talker's voice reaches the listeners on the other two relays as it was spoken, and
// every client counts the cluster's members.
#include <gtest/gtest.h>
#include <unistd.h>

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
