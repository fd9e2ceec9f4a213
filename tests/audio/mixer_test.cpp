// Mixer cycle: start threshold, running-peak normalisation, aging, the P_Prm count, conversion, FilterOut.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "audio/mixer.h"
#include "audio/slots.h"
#include "dsp/codecs.h"
#include "dsp/coefficients.h"
#include "dsp/filterbank.h"
#include "dsp/ratepattern.h"
#include "shared/runstate.h"

namespace {

using Frame = std::vector<Sample>;

Frame Constant(Sample value) { return Frame(kFrameSamples, value); }

Frame Ramp(int start) {
  Frame f(kFrameSamples);
  for (int i = 0; i < kFrameSamples; ++i) f[i] = static_cast<Sample>(start + i);
  return f;
}

class MixerTest : public testing::Test {
 protected:
  void SetUp() override {
    ResetRunState();
    ResetSlots();
    filter_setup(filter_44100_5, 1, coef_fil_44100_5);
    umnovOut = Umnov{32767.0f, kFilterOutLimit};
  }

  static void Store(int sender, const Frame& frame) {
    ASSERT_EQ(OutWave(sender, frame.data(), kFrameBytes), kFrameBytes);
  }
  int Cycle() { return MixCycle(state, mixed); }
  Frame Mixed() const { return Frame(mixed, mixed + kFrameSamples); }

  MixerState state;
  Sample mixed[kFrameSamples];
};

}  // namespace

TEST_F(MixerTest, NothingActiveGivesSilence) {
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Cycle(), 0);
    EXPECT_EQ(Mixed(), Constant(0));
  }
}

TEST_F(MixerTest, SlotStartsAboveItsThresholdWithTheOldestFrame) {
  Store(1, Ramp(100));  // OutWave claim: threshold 1
  EXPECT_EQ(Cycle(), 0) << "exactly startThreshold frames queued: not started";
  EXPECT_EQ(cirbuf[0].playing.load(), 0);
  Store(1, Ramp(500));
  EXPECT_EQ(Cycle(), 1);
  EXPECT_EQ(Mixed(), Ramp(100));
  EXPECT_EQ(Cycle(), 1);
  EXPECT_EQ(Mixed(), Ramp(500));
  EXPECT_EQ(cirbuf[0].idleTicks, 0);
}

TEST_F(MixerTest, KtoClaimedFreshSlotStartsWithTwoFrames) {
  ASSERT_EQ(Kto(4), 0);  // threshold 1 from start-up on
  Store(4, Constant(9));
  EXPECT_EQ(Cycle(), 0) << "a frame in hand before playing";
  Store(4, Constant(8));
  EXPECT_EQ(Cycle(), 1);
  EXPECT_EQ(Mixed(), Constant(9));
}

TEST_F(MixerTest, EmptyRingStopsPlayingUntilThresholdExceededAgain) {
  Store(1, Constant(1));
  Store(1, Constant(2));
  EXPECT_EQ(Cycle(), 1);
  EXPECT_EQ(Cycle(), 1);
  EXPECT_EQ(cirbuf[0].playing.load(), 1);
  EXPECT_EQ(Cycle(), 0) << "ring empty: stops in this scan";
  EXPECT_EQ(cirbuf[0].playing.load(), 0);
  Store(1, Constant(3));
  EXPECT_EQ(Cycle(), 0) << "one frame is not above the threshold";
  Store(1, Constant(4));
  EXPECT_EQ(Cycle(), 1);
  EXPECT_EQ(Mixed(), Constant(3));
}

TEST_F(MixerTest, NormalisesOnTheRunningPeak) {
  struct Case {
    const char* name;
    std::vector<Sample> talkers;  // one sample per talker at position 0, slot order
    Sample louder;                // the talkers' own value at position 1 (0: none)
    Sample expected0;
    Sample expected1;
  };
  const Case cases[] = {
      // Peak 32768: the frame is scaled by 32767/32768.
      {"one talker at -32768", {-32768}, 32767, -32767, 32766},
      {"one talker, 1 next to -32768", {-32768}, 1, -32767, 0},
      {"opposite talkers cancel unscaled", {30000, -30000}, 0, 0, 0},
      // The running sum reaches 40000 before the third talker brings it back.
      {"running peak above the final sum", {20000, 20000, -20000}, 0, 16383, 0},
      {"below 32768 nothing scales", {16000, 16000}, 100, 32000, 200},
  };
  for (const Case& c : cases) {
    ResetSlots();
    for (size_t t = 0; t < c.talkers.size(); ++t) {
      Frame f(kFrameSamples, 0);
      f[0] = c.talkers[t];
      f[1] = c.louder;
      const int sender = static_cast<int>(t) + 1;
      Store(sender, f);
      Store(sender, f);
    }
    EXPECT_EQ(Cycle(), static_cast<int>(c.talkers.size())) << c.name;
    EXPECT_EQ(mixed[0], c.expected0) << c.name;
    EXPECT_EQ(mixed[1], c.expected1) << c.name;
  }
}

TEST_F(MixerTest, QuietSlotIsReleased110To120CyclesAfterItsLastFrame) {
  // Each phase of the aging counter at the moment the last frame is taken.
  for (int phase = 0; phase <= 10; ++phase) {
    ResetSlots();
    state = MixerState{};
    for (int i = 0; i < phase; ++i) Cycle();
    Store(1, Constant(1));
    Store(1, Constant(2));
    ASSERT_EQ(Cycle(), 1);
    ASSERT_EQ(Cycle(), 1);  // the last frame is taken in this cycle
    int cycles = 0;
    while (cirbuf[0].active.load() != 0 && cycles < 200) {
      Cycle();
      ++cycles;
    }
    EXPECT_GE(cycles, 110) << "phase " << phase;
    EXPECT_LE(cycles, 120) << "phase " << phase;
  }
}

TEST_F(MixerTest, FramesKeepAPlayingSlotAlive) {
  Store(1, Constant(1));
  for (int cycle = 0; cycle < 300; ++cycle) {
    Store(1, Constant(2));
    ASSERT_EQ(Cycle(), 1) << cycle;
  }
  EXPECT_EQ(cirbuf[0].active.load(), 1);
}

TEST_F(MixerTest, ReleasedSlotIsClaimedAgainWithAFreshIdleCount) {
  Store(1, Constant(1));
  Store(1, Constant(1));
  Cycle();
  Cycle();
  while (cirbuf[0].active.load() != 0) Cycle();
  EXPECT_GT(cirbuf[0].idleTicks, 10);
  // The claim starts counting anew: an aging pass before its first frame is
  // taken leaves it, and the spurt plays from its first frame.
  Store(2, Constant(5));
  EXPECT_EQ(cirbuf[0].idleTicks, 0);
  for (int i = 0; i < 11; ++i) ASSERT_EQ(Cycle(), 0) << "one frame queued: still filling";
  EXPECT_EQ(cirbuf[0].active.load(), 1);
  Store(2, Constant(6));
  EXPECT_EQ(Cycle(), 1);
  EXPECT_EQ(GetKolPack(0), 1) << "the first frame of the spurt was played";
}

TEST_F(MixerTest, ReceptionFallsBackAfter80SilentCycles) {
  Set(P_Prm, 1);
  for (int cycle = 1; cycle <= 80; ++cycle) {
    ASSERT_EQ(Cycle(), 0);
    CountSilentCycle();
    if (cycle < 80) {
      ASSERT_NE(Get(P_Prm), 0) << cycle;
    }
  }
  EXPECT_EQ(Get(P_Prm), 0);
  CountSilentCycle();
  EXPECT_EQ(Get(P_Prm), 0) << "a clear P_Prm is not counted";
}

namespace {

// The 44.1 kHz walk as the slot pattern defines it: flag j is 1 exactly for
// j = 6 + floor(160 i / 13), i = 0 .. 77; sample j / 3 is emitted at unmarked slots.
std::vector<int> EmittedSamples441() {
  std::vector<bool> marked(kGridSlots, false);
  for (int i = 0; i < 78; ++i) marked[6 + 160 * i / 13] = true;
  std::vector<int> samples;
  for (int j = 0; j < kGridSlots; ++j) {
    if (!marked[j]) samples.push_back(j / 3);
  }
  return samples;
}

// An independent FilterOut: a fresh filter_44100_5 and scale.
std::vector<Sample> Reference441(const Frame& frame) {
  static FirFilter filter;
  filter_setup(filter, 1, coef_fil_44100_5);
  Umnov scale{32767.0f, 32767};
  std::vector<Sample> out;
  for (int s : EmittedSamples441()) {
    float y = 0.0f;
    filter_run(filter, y, normalise(frame[s]));
    out.push_back(ScaleOutput(scale, y));
  }
  return out;
}

}  // namespace

TEST_F(MixerTest, ConversionForEveryRateAndChannelCount) {
  Frame frame(kFrameSamples);
  for (int i = 0; i < kFrameSamples; ++i)
    frame[i] = static_cast<Sample>(std::lround(12000 * std::sin(i * 0.3)));
  const std::vector<Sample> at441 = Reference441(frame);
  ASSERT_EQ(at441.size(), 882u);
  const int rates[] = {16000, 44100, 48000};
  for (int rate : rates) {
    for (int channels = 1; channels <= 2; ++channels) {
      filter_setup(filter_44100_5, 1, coef_fil_44100_5);
      Sample block[kMaxBlockSamples];
      const int frames = BuildBlock(frame.data(), 1, rate, channels, block);
      ASSERT_EQ(frames, rate == 16000 ? 320 : rate == 48000 ? 960 : 882) << rate << "/" << channels;
      for (int f = 0; f < frames; ++f) {
        Sample expected = 0;
        if (rate == 16000) expected = frame[f];
        if (rate == 48000) expected = frame[f / 3];
        if (rate == 44100) expected = at441[f];
        for (int c = 0; c < channels; ++c)
          ASSERT_EQ(block[f * channels + c], expected) << rate << "/" << channels << " frame " << f;
      }
    }
  }
}

TEST_F(MixerTest, At44100SampleRepeatsFollowThePattern) {
  const std::vector<int> emitted = EmittedSamples441();
  std::vector<int> times(kFrameSamples, 0);
  for (int s : emitted) ++times[s];
  EXPECT_EQ(times[0], 3);
  EXPECT_EQ(times[2], 2);  // slot 6 is marked
  int twice = 0;
  for (int t : times) twice += t == 2 ? 1 : 0;
  EXPECT_EQ(twice, 78);
  // The filter is run once per written frame, mono and stereo alike.
  for (int channels = 1; channels <= 2; ++channels) {
    const int32_t before = filter_44100_5.writeIndex;
    Sample block[kMaxBlockSamples];
    const Frame frame = Constant(1000);
    BuildBlock(frame.data(), 1, 44100, channels, block);
    EXPECT_EQ(filter_44100_5.writeIndex - before, 882) << channels;
  }
}

TEST_F(MixerTest, SilenceIs160ZeroFramesAtEveryRateWithoutFilter) {
  const Frame loud = Constant(1234);
  const int rates[] = {16000, 44100, 48000};
  for (int rate : rates) {
    for (int channels = 1; channels <= 2; ++channels) {
      Sample block[kMaxBlockSamples];
      for (Sample& s : block) s = 77;
      const int32_t before = filter_44100_5.writeIndex;
      ASSERT_EQ(BuildBlock(loud.data(), 0, rate, channels, block), kSilenceFrames);
      for (int i = 0; i < kSilenceFrames * channels; ++i) ASSERT_EQ(block[i], 0);
      EXPECT_EQ(block[kSilenceFrames * channels], 77) << "nothing past the block";
      EXPECT_EQ(filter_44100_5.writeIndex, before) << "silence keeps the filter history";
    }
  }
}

TEST_F(MixerTest, FilterOutImpulseResponseAndFallingScale) {
  // Fresh filter: the first output sees only zero history.
  EXPECT_EQ(FilterOut(32767), 0);
  // Then the impulse walks out through the coefficients, last one first.
  for (int k = 63; k >= 60; --k)
    EXPECT_EQ(FilterOut(0), static_cast<Sample>(coef_fil_44100_5[k] * 1.0f * 32767.0f)) << k;
  EXPECT_EQ(umnovOut.umnov, 32767.0f);
  // A full-scale DC input settles at the set's gain of 1.0014: the scale falls
  // so that no output leaves the 16-bit range, and stays lowered.
  Sample last = 0;
  for (int i = 0; i < 200; ++i) {
    last = FilterOut(32767);
    ASSERT_LE(std::abs(last), 32767);
  }
  EXPECT_LT(umnovOut.umnov, 32767.0f);
  // The step rings above its final value; settled, the output is the set's gain times the scale.
  EXPECT_NEAR(last, 1.0014 * umnovOut.umnov, 20);
  const float lowered = umnovOut.umnov;
  for (int i = 0; i < 200; ++i) FilterOut(0);
  EXPECT_EQ(umnovOut.umnov, lowered);
}
