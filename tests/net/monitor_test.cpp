// Monitored channels: the priority and talk decisions, and the receive path with monitors.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstdio>
#include <string>
#include <vector>

#include "audio/slots.h"
#include "directory/phonebook.h"
#include "net/monitor.h"
#include "net/packet.h"
#include "net/receive.h"
#include "receive_support.h"
#include "tempdir.h"

namespace {

constexpr int64_t kNow = 1000000;
constexpr ChannelHeard kUnused{0, kNeverMs, kNeverMs};

// Place 0 the current entry, then three monitors.
struct DecisionCase {
  const char* name;
  ChannelHeard heard[4];
  int place;        // the place whose frame arrives now (GivesWay)
  bool givesWay;
  int64_t holdMs;
  int talk;         // TalkPlace
  int heardPlace;   // HeardPlace
};

class Decisions : public testing::TestWithParam<DecisionCase> {};

}  // namespace

TEST_P(Decisions, GiveWayTalkAndHeard) {
  const DecisionCase& c = GetParam();
  EXPECT_EQ(GivesWay(c.place, c.heard, 4, kNow), c.givesWay);
  EXPECT_EQ(TalkPlace(c.heard, 4, c.holdMs, kNow), c.talk);
  EXPECT_EQ(HeardPlace(c.heard, 4, kNow), c.heardPlace);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Decisions,
    testing::Values(
        // Nothing heard: talk stays on the current entry.
        DecisionCase{"quiet", {{100, kNeverMs, kNeverMs}, {1, kNeverMs, kNeverMs}, kUnused, kUnused},
                     1, false, 10000, 0, -1},
        // A higher priority carrying voice holds a lower one off.
        DecisionCase{"higher_talks",
                     {{100, kNeverMs, kNeverMs}, {1, kNow, kNow - 500}, {3, kNow - 20, kNow - 20}, kUnused},
                     1, true, 10000, 2, 2},
        // Its last frame longer ago than the carrier hang: the lower one plays again.
        DecisionCase{"higher_ended",
                     {{100, kNeverMs, kNeverMs}, {1, kNow, kNow}, {3, kNow - kCarrierHangMs, kNow - kCarrierHangMs},
                      kUnused},
                     1, false, 10000, 1, 1},
        // Equal priorities mix.
        DecisionCase{"equal_mix", {{100, kNeverMs, kNeverMs}, {2, kNow, kNow}, {2, kNow - 10, kNow - 10}, kUnused},
                     2, false, 10000, 1, 1},
        // The current entry is above every monitor by default.
        DecisionCase{"current_highest",
                     {{100, kNow - 40, kNow - 40}, {99, kNow, kNow - 1000}, kUnused, kUnused}, 1, true, 10000, 0, 0},
        // A current entry given a low priority gives way itself.
        DecisionCase{"current_low", {{1, kNow, kNow - 2000}, {5, kNow - 40, kNow - 40}, kUnused, kUnused}, 0, true,
                     10000, 1, 1},
        // The hold runs from the monitor's last played frame.
        DecisionCase{"hold_running", {{100, kNeverMs, kNeverMs}, {1, kNow - 9999, kNow - 9999}, kUnused, kUnused},
                     1, false, 10000, 1, -1},
        DecisionCase{"hold_over", {{100, kNeverMs, kNeverMs}, {1, kNow - 10000, kNow - 10000}, kUnused, kUnused},
                     1, false, 10000, 0, -1},
        // Hold 0: talk always goes to the current entry.
        DecisionCase{"hold_zero", {{100, kNeverMs, kNeverMs}, {1, kNow, kNow}, kUnused, kUnused}, 1, false, 0, 0, 1},
        // The current entry heard after the monitor takes talk back.
        DecisionCase{"current_after", {{100, kNow - 100, kNow - 100}, {1, kNow - 500, kNow - 500}, kUnused, kUnused},
                     1, true, 10000, 0, 0},
        // A free place counts for nothing, whatever its times say.
        DecisionCase{"free_place", {{100, kNeverMs, kNeverMs}, {0, kNow, kNow}, {1, kNeverMs, kNeverMs}, kUnused},
                     2, false, 10000, 0, -1}),
    [](const testing::TestParamInfo<DecisionCase>& info) { return std::string(info.param.name); });

namespace {

const uint32_t kServer = inet_addr("127.0.0.1");
const uint32_t kStranger = inet_addr("127.0.0.2");

// Entry 0 on kanal 9 (the current), 1 on kanal 10, 2 on kanal 11, 3 on kanal 10 at another relay.
class MonitorReceive : public testing::Test {
 protected:
  void SetUp() override {
    ResetReceiveWorld();
    ResetMonitors();
    TempDir dir;
    dir.Write("phonebook.txt",
              "127.0.0.1:16000:1000001=nine\n2000001=ten\n3000001=eleven\n127.0.0.2:16000:2000001=far\n");
    FILE* file = fopen(dir.File("phonebook.txt").c_str(), "r");
    testing::internal::CaptureStdout();
    GetTelefonListFrom(file);
    fclose(file);
    testing::internal::GetCapturedStdout();
    MonitorList[0] = {1, 1};
    MonitorList[1] = {2, 3};
    MonitorList[2] = {3, 2};
    MonitorListCount = 3;
    testing::internal::CaptureStdout();
    StartMonitors();
    output = testing::internal::GetCapturedStdout();
  }
  void TearDown() override { ResetMonitors(); }

  void Voice(uint8_t channel, uint16_t sender, int64_t nowMs, uint32_t source = kServer) {
    std::vector<uint8_t> p(324, 0x55);
    p[0] = PKT_WAV_16000_G711;
    p[1] = channel;
    WriteLe16(p.data() + 2, sender);
    HandleDatagram(p.data(), static_cast<int>(p.size()), {source, 16000}, nowMs, state);
  }
  static int Queued(uint16_t sender) {
    const int k = SenderSlot(sender);
    return k < 0 ? 0 : GetKolPack(k);
  }

  ReceiveState state;
  std::string output;
};

}  // namespace

TEST_F(MonitorReceive, StartPrintsEachMonitor) {
  EXPECT_EQ(output,
            "monitor entry 1 kanal 10 priority 1\nmonitor entry 2 kanal 11 priority 3\n"
            "monitor entry 3 kanal 10 priority 2\n");
}

// Each channel's senders in slots of their own; only the configured servers are heard.
TEST_F(MonitorReceive, VoiceOfEveryChannelFromItsServerOnly) {
  Voice(9, 1, kNow);
  Voice(10, 2, kNow + 1000);
  Voice(11, 3, kNow + 2000);
  testing::internal::CaptureStdout();
  Voice(12, 4, kNow + 3000);             // a channel nobody listens to
  Voice(11, 5, kNow + 3000, kStranger);  // kanal 11 is monitored at 127.0.0.1 only
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(Queued(1), 1);
  EXPECT_EQ(Queued(2), 1);
  EXPECT_EQ(Queued(3), 1);
  EXPECT_EQ(Queued(4), 0);
  EXPECT_EQ(Queued(5), 0);
  EXPECT_EQ(Get(P_Prm), 1);
}

// Kanal 10 at the other relay is entry 3, priority 2: it holds entry 1 (priority 1) off.
TEST_F(MonitorReceive, TheSameKanalAtAnotherServerIsAnotherChannel) {
  Voice(10, 7, kNow, kStranger);
  Voice(10, 8, kNow + 20);
  EXPECT_EQ(Queued(7), 1);
  EXPECT_EQ(Queued(8), 0);
  EXPECT_EQ(monitors[2].playedMs.load(), kNow);
}

// While 11 (priority 3) talks, 10's frames are dropped, not queued; after
// the carrier hang they play again. The current entry outranks both.
TEST_F(MonitorReceive, HigherPriorityHoldsLowerOff) {
  Voice(11, 3, kNow);
  for (int i = 1; i <= 5; ++i) Voice(10, 2, kNow + 20 * i);
  EXPECT_EQ(Queued(2), 0);
  EXPECT_EQ(SenderSlot(2), -1);
  Voice(10, 2, kNow + 100 + kCarrierHangMs);
  EXPECT_EQ(Queued(2), 1);
  Voice(9, 1, kNow + 400 + kCarrierHangMs);
  Voice(11, 3, kNow + 420 + kCarrierHangMs);
  EXPECT_EQ(Queued(3), 1);  // only the first
  EXPECT_EQ(Queued(1), 1);
}

// The relay's member counts of a monitored channel are kept, not printed as the current one's.
TEST_F(MonitorReceive, MonitorCountIsKeptApart) {
  uint8_t count[kControlLength] = {PKT_MEMBER_COUNT, 10, 3, 0};
  testing::internal::CaptureStdout();
  HandleDatagram(count, kControlLength, {kServer, 16000}, kNow, state);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(monitors[0].members.load(), 3);
}
