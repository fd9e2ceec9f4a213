// The adaptive jitter buffer: arrival jitter, the start threshold it asks for, the trim of a queue
// that a spike left too long, and both through the receive handler and the mixer cycle.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <vector>

#include "audio/jitter.h"
#include "audio/mixer.h"
#include "audio/slots.h"
#include "config/settings.h"
#include "directory/phonebook.h"
#include "net/packet.h"
#include "net/receive.h"
#include "shared/runstate.h"

namespace {

// The estimate after arrivals at the given spacings [ms] (the first frame at 0).
ArrivalJitter After(const std::vector<int>& spacings, uint16_t sender = 5) {
  ArrivalJitter a;
  int64_t now = 1000;
  NoteArrival(a, sender, now);
  for (int s : spacings) NoteArrival(a, sender, now += s);
  return a;
}

std::vector<int> Repeated(const std::vector<int>& pattern, int times) {
  std::vector<int> out;
  for (int i = 0; i < times; ++i) out.insert(out.end(), pattern.begin(), pattern.end());
  return out;
}

TEST(ArrivalJitter, FollowsTheDeviationOfTheSpacingFromTwentyMs) {
  struct Case {
    const char* name;
    std::vector<int> spacings;
    int lowMs, highMs;  // JitterMs within
  } cases[] = {
      {"steady", Repeated({20}, 200), 0, 0},
      {"one sample of |D| 16 moves J by 1", {36}, 1, 1},
      {"early by 16 counts as late by 16", {4}, 1, 1},
      {"alternating 10 / 30 settles at 10", Repeated({10, 30}, 200), 9, 10},
      {"alternating 0 / 40 settles at 20", Repeated({0, 40}, 200), 19, 20},
      {"a pause between spurts is no sample", {2000, 20, 20}, 0, 0},
      {"a clock that went back is no sample", {-50, 20}, 0, 0},
  };
  for (const Case& c : cases) {
    const int j = JitterMs(After(c.spacings));
    EXPECT_GE(j, c.lowMs) << c.name;
    EXPECT_LE(j, c.highMs) << c.name;
  }
}

TEST(ArrivalJitter, CarriesOverAPauseButNotToAnotherSender) {
  ArrivalJitter a = After(Repeated({0, 40}, 100));
  const int32_t before = a.jitter16;
  NoteArrival(a, 5, a.lastMs + 5000);  // the next spurt of the same sender
  EXPECT_EQ(a.jitter16, before);
  NoteArrival(a, 6, a.lastMs + 20);  // the slot now holds another sender
  EXPECT_EQ(a.jitter16, 0);
  EXPECT_EQ(a.sender, 6);
}

TEST(StartThreshold, CoversThreeTimesTheJitterWithinTheBounds) {
  struct Case {
    int32_t jitter16;
    int32_t threshold;
  } cases[] = {
      {0, 1},                  // a clean link keeps the fixed buffer's one frame
      {16 * 6, 1},             // 18 ms are covered by one frame
      {16 * 6 + 11, 2},        // 20.06 ms are not
      {16 * 13, 2},            // 39 ms
      {16 * 14, 3},            // 42 ms
      {16 * 40, 6},            // 120 ms
      {16 * 1000, kMaxStartThreshold},
      {1 << 24, kMaxStartThreshold},
  };
  for (const Case& c : cases) EXPECT_EQ(StartThresholdFor(c.jitter16), c.threshold) << c.jitter16;
}

// Excess frames left after the queue depths `queued` (one per cycle) at threshold `th`.
int32_t ExcessAfter(const std::vector<int>& queued, int th) {
  QueueTrim t;
  for (int q : queued) WatchQueue(t, q, th);
  return t.excess;
}

std::vector<int> Depths(int depth, int cycles) { return std::vector<int>(static_cast<size_t>(cycles), depth); }

std::vector<int> Join(std::vector<int> a, const std::vector<int>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(QueueTrim, OnlyAWholeWindowAboveTheStartLevelLeavesFramesToDrop) {
  const int w = kTrimWindowCycles;
  struct Case {
    const char* name;
    std::vector<int> queued;
    int threshold;
    int32_t excess;
  } cases[] = {
      {"clean, frame before the scan", Depths(2, 3 * w), 1, 0},
      {"clean, frame after the scan", Depths(1, 3 * w), 1, 0},
      {"one frame above the start level", Depths(3, w), 1, 1},
      {"two above", Depths(5, w), 2, 2},
      {"a window not yet full", Depths(4, w - 1), 1, 0},
      {"one dip in the window", Join(Depths(4, w - 1), {2}), 1, 0},
      {"a brief surge", Join(Depths(2, w - 3), Depths(6, 3)), 1, 0},
      {"a spike after a clean window", Join(Depths(2, w), Depths(4, w)), 1, 2},
  };
  for (const Case& c : cases) EXPECT_EQ(ExcessAfter(c.queued, c.threshold), c.excess) << c.name;
}

TEST(QueueTrim, DropsAQuietFrameOrTheNextAfterTheWait) {
  struct Case {
    const char* name;
    int32_t level, following;
    int waitedBefore;
    bool drop;
  } cases[] = {
      {"silence", kQuietLevel, 8000, 0, true},
      {"6 dB below what follows", 4000, 8000, 0, true},
      {"less than 6 dB below", 4001, 8000, 0, false},
      {"as loud as what follows", 8000, 8000, 0, false},
      {"loud, the wait is over", 8000, 8000, kTrimWaitCycles - 1, true},
  };
  for (const Case& c : cases) {
    QueueTrim t;
    t.excess = 1;
    t.waited = c.waitedBefore;
    EXPECT_EQ(DropQuietFrame(t, c.level, c.following), c.drop) << c.name;
    EXPECT_EQ(t.excess, c.drop ? 0 : 1) << c.name;
  }
  QueueTrim none;
  EXPECT_FALSE(DropQuietFrame(none, 0, 8000));  // nothing to drop
}

TEST(QueueTrim, FrameLevelIsTheMeanMagnitude) {
  Sample frame[kFrameSamples];
  for (int i = 0; i < kFrameSamples; ++i) frame[i] = static_cast<Sample>(i % 2 ? -300 : 100);
  EXPECT_EQ(FrameLevel(frame), 200);
  for (Sample& s : frame) s = -32768;
  EXPECT_EQ(FrameLevel(frame), 32768);
}

// The mixer cycle with the trim: frames carry their number in every sample, so
// what played shows which were dropped. Frames whose number is a multiple of
// kQuietEvery are quiet, the others loud.
class MixerTrim : public testing::Test {
 protected:
  static constexpr int kQuietEvery = 5;
  static constexpr int kSender = 9;

  void SetUp() override {
    ResetRunState();
    ResetSettings();
    ResetSlots();
  }
  static Sample Value(int n) { return static_cast<Sample>(n % kQuietEvery == 0 ? n / kQuietEvery : 1000 + n); }
  void Store() {
    Sample frame[kFrameSamples];
    for (Sample& s : frame) s = Value(stored);
    ++stored;
    ASSERT_EQ(OutWave(kSender, frame, kFrameBytes), kFrameBytes);
  }
  // One cycle; the number of the frame played, -1 for none.
  int Cycle() {
    Sample mixed[kFrameSamples];
    if (MixCycle(state, mixed) == 0) return -1;
    for (int n = 0; n < stored; ++n)
      if (Value(n) == mixed[0]) return n;
    return -2;
  }
  // `cycles` cycles with one frame stored before each; adds the numbers played to `played`.
  void Steady(int cycles) {
    for (int i = 0; i < cycles; ++i) {
      Store();
      played.push_back(Cycle());
    }
  }

  MixerState state;
  int stored = 0;
  std::vector<int> played;
};

TEST_F(MixerTrim, ACleanLinkPlaysEveryFrameAsWithoutAdaptation) {
  std::vector<int> runs[2];
  for (int adapt = 0; adapt < 2; ++adapt) {
    SetUp();
    state = MixerState{};
    stored = 0;
    played.clear();
    JitterAdapt = adapt;
    Store();
    Steady(200);
    runs[adapt] = played;
  }
  EXPECT_EQ(runs[1], runs[0]);
  for (int i = 0; i < 200; ++i) ASSERT_EQ(runs[1][static_cast<size_t>(i)], i);
}

TEST_F(MixerTrim, ASpikeIsTrimmedWithinOneSecondByQuietFrames) {
  JitterAdapt = 1;
  Store();
  Steady(40);
  // What a spike leaves behind: two frames more in hand for the rest of the spurt.
  Store();
  Store();
  int cycles = 0;
  while (GetKolPack(0) > 1 && cycles < 200) {
    Steady(1);
    ++cycles;
  }
  EXPECT_LE(cycles, 50) << "back at the start level only after " << cycles << " cycles";
  Steady(100);
  EXPECT_EQ(GetKolPack(0), 1);  // and it stays there: nothing more is dropped
  // Every frame played in order but two, and those two were quiet.
  std::vector<int> dropped;
  for (size_t i = 1; i < played.size(); ++i) {
    ASSERT_GT(played[i], played[i - 1]);
    for (int n = played[i - 1] + 1; n < played[i]; ++n) dropped.push_back(n);
  }
  ASSERT_EQ(dropped.size(), 2u);
  for (int n : dropped) EXPECT_EQ(n % kQuietEvery, 0) << n;
}

TEST_F(MixerTrim, WithoutAdaptationASpikeKeepsTheSlotLate) {
  Store();
  Steady(40);
  Store();
  Store();
  Steady(100);
  EXPECT_EQ(GetKolPack(0), 3);
}

// Voice datagrams of one sender through the receive handler at the given
// spacings [ms]; the slot's start threshold afterwards.
int32_t ThresholdAfterReceiving(const std::vector<int>& spacings, int adapt) {
  ResetRunState();
  ResetSettings();
  ResetSlots();
  IPservera = inet_addr("127.0.0.1");
  JitterAdapt = adapt;
  ReceiveState state;
  std::vector<uint8_t> p(static_cast<size_t>(VoicePacketLength(PKT_WAV_16000_16)), 0);
  p[0] = PKT_WAV_16000_16;
  WriteLe16(p.data() + 2, 77);
  int64_t now = 5000;
  HandleDatagram(p.data(), static_cast<int>(p.size()), {inet_addr("127.0.0.1"), 16000}, now, state);
  for (int s : spacings)
    HandleDatagram(p.data(), static_cast<int>(p.size()), {inet_addr("127.0.0.1"), 16000}, now += s, state);
  const int k = SenderSlot(77);
  return k < 0 ? -1 : cirbuf[k].startThreshold.load();
}

TEST(JitterThroughReceive, EachStoredFrameSetsTheSendersThreshold) {
  struct Case {
    const char* name;
    std::vector<int> spacings;
    int adapt;
    int32_t threshold;
  } cases[] = {
      {"steady link", Repeated({20}, 100), 1, 1},
      {"+-10 ms", Repeated({10, 30}, 100), 1, 2},
      {"+-20 ms", Repeated({0, 40}, 100), 1, 3},
      {"+-20 ms, adaptation off", Repeated({0, 40}, 100), 0, 1},
  };
  for (const Case& c : cases) EXPECT_EQ(ThresholdAfterReceiving(c.spacings, c.adapt), c.threshold) << c.name;
}

}  // namespace
