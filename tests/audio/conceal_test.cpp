// Loss concealment: the concealer on voiced signals, and the mixer cycle with frames withheld.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "audio/conceal.h"
#include "audio/mixer.h"
#include "audio/slots.h"
#include "config/settings.h"
#include "shared/runstate.h"

namespace {

using Samples = std::vector<Sample>;

// A voiced sound: one period of four harmonics, repeated exactly, so that the
// period is the one right answer of a pitch search.
Samples Voiced(int period, double amplitude, int length) {
  Samples one(static_cast<size_t>(period));
  for (int n = 0; n < period; ++n) {
    double v = 0;
    for (int h = 1; h <= 4; ++h) v += std::sin(2 * M_PI * h * n / period + h) / h;
    one[static_cast<size_t>(n)] = static_cast<Sample>(std::lround(amplitude * v / 2.1));
  }
  Samples out(static_cast<size_t>(length));
  for (int n = 0; n < length; ++n) out[static_cast<size_t>(n)] = one[static_cast<size_t>(n % period)];
  return out;
}

double Rms(const Sample* x, int n) {
  double sum = 0;
  for (int i = 0; i < n; ++i) sum += static_cast<double>(x[i]) * x[i];
  return std::sqrt(sum / n);
}

int Peak(const Sample* x, int n) {
  int peak = 0;
  for (int i = 0; i < n; ++i) peak = std::max(peak, std::abs(static_cast<int>(x[i])));
  return peak;
}

struct Case {
  const char* name;
  int period;        // [samples at 16 kHz]
  double amplitude;  // [16-bit units]
};

// Pitches across the search range (200 Hz down to 67 Hz), loud and soft.
const Case kCases[] = {
    {"200 Hz", 80, 8000}, {"125 Hz", 128, 12000}, {"100 Hz", 160, 3000},
    {"83 Hz", 192, 20000}, {"67 Hz", 240, 6000},  {"soft 160 Hz", 100, 200},
};

constexpr int kKept = 4;  // frames that arrive before the loss

// A concealer that kept kKept frames of the case's voice; `voice` gets the
// frames and the three that were lost after them.
Concealer& Fed(const Case& c, Samples& voice) {
  static Concealer concealer;
  voice = Voiced(c.period, c.amplitude, (kKept + kConcealLimitFrames) * kFrameSamples);
  ConcealStart(concealer);
  for (int f = 0; f < kKept; ++f) ConcealKeep(concealer, voice.data() + f * kFrameSamples);
  return concealer;
}

}  // namespace

TEST(Conceal, FindsThePeriodOfAVoicedSound) {
  for (const Case& c : kCases) {
    const Samples voice = Voiced(c.period, c.amplitude, kConcealHistory);
    EXPECT_EQ(ConcealPitch(voice.data()), c.period) << c.name;
  }
}

// The first 10 ms of a loss are the voice's own continuation at full level;
// every concealed frame sounds, no louder than the voice; the level falls
// frame by frame and is all but gone at 60 ms; a fourth frame is not concealed.
TEST(Conceal, ContinuesTheVoiceThenFadesToSilenceAtTheLimit) {
  for (const Case& c : kCases) {
    Samples voice;
    Concealer& concealer = Fed(c, voice);
    const Sample* truth = voice.data() + kKept * kFrameSamples;
    double previous = 1.01;  // concealed level against the voice's own in the same 20 ms
    for (int f = 0; f < kConcealLimitFrames; ++f) {
      ASSERT_TRUE(ConcealNext(concealer)) << c.name << " frame " << f;
      if (f == 0) {
        for (int i = 0; i < kConcealFullSamples; ++i)
          ASSERT_NEAR(concealer.frame[i], truth[i], 2) << c.name << " sample " << i;
      }
      const double ratio = Rms(concealer.frame, kFrameSamples) / Rms(truth + f * kFrameSamples, kFrameSamples);
      EXPECT_GT(ratio, 0.1) << c.name << " frame " << f << ": a gap";
      EXPECT_LT(ratio, previous) << c.name << " frame " << f << ": louder than the voice, or not fading";
      previous = ratio;
    }
    // The last 1 ms of 60 ms: below 1/50 of the voice's peak; the last sample all but 0.
    const int peak = Peak(voice.data(), kFrameSamples);
    EXPECT_LE(Peak(concealer.frame + kFrameSamples - 16, 16), peak / 50 + 1) << c.name;
    EXPECT_LE(std::abs(concealer.frame[kFrameSamples - 1]), peak / 400 + 1) << c.name;
    EXPECT_FALSE(ConcealNext(concealer)) << c.name << ": concealed past 60 ms";
    // A frame that arrives starts it afresh.
    ConcealKeep(concealer, voice.data());
    EXPECT_TRUE(ConcealNext(concealer)) << c.name;
  }
}

TEST(Conceal, SilenceIsNotContinued) {
  Concealer concealer;
  ConcealStart(concealer);
  EXPECT_FALSE(ConcealNext(concealer)) << "nothing kept yet";
  Samples voice = Voiced(128, 10000, kFrameSamples);
  ConcealKeep(concealer, voice.data());
  const Samples hush = Voiced(128, kConcealQuiet, kFrameSamples);
  ConcealKeep(concealer, hush.data());
  EXPECT_FALSE(ConcealNext(concealer)) << "a spurt that ended in silence gets no tail";
}

namespace {

// The mixer cycle with concealment on, one talker (sender 4) in slot 0.
class ConcealMixTest : public testing::Test {
 protected:
  void SetUp() override {
    ResetRunState();
    ResetSettings();
    ResetSlots();
    ConcealLoss = 1;
    voice = Voiced(128, 9000, kFrames * kFrameSamples);
    // Every frame a little louder than the last, so that no two are equal.
    for (size_t i = 0; i < voice.size(); ++i) voice[i] = static_cast<Sample>(voice[i] * (1.0 + i / 20000.0));
  }
  void TearDown() override { ConcealLoss = 0; }

  const Sample* Frame(int f) const { return voice.data() + f * kFrameSamples; }
  void Store(int f) { ASSERT_EQ(OutWave(4, Frame(f), kFrameBytes), kFrameBytes); }
  Samples Cycle() {
    Sample mixed[kFrameSamples];
    contributing = MixCycle(state, mixed);
    return Samples(mixed, mixed + kFrameSamples);
  }
  bool Is(const Samples& played, int f) const { return std::equal(played.begin(), played.end(), Frame(f)); }

  static constexpr int kFrames = 12;
  Samples voice;
  MixerState state;
  int contributing = 0;
};

}  // namespace

// Frames 0 .. 11 as the receive thread would store them, with frames withheld
// at chosen places: lost (never stored) or late (stored after the cycle that
// missed them). Every frame that is stored is played bit for bit, in order and
// never dropped: a late frame is played after its concealment, one frame later.
TEST_F(ConcealMixTest, ConcealsWithheldFramesAndPlaysEveryArrivedFrameUntouched) {
  struct Withheld {
    const char* name;
    int from, count;  // frames withheld
    bool late;        // stored afterwards
  } const cases[] = {
      {"one lost", 5, 1, false},   {"two lost", 4, 2, false},      {"three lost", 6, 3, false},
      {"one late", 5, 1, true},    {"two late", 4, 2, true},       {"five lost", 4, 5, false},
  };
  for (const Withheld& w : cases) {
    SetUp();
    // Two frames start the slot; both played, nothing is left in hand, so
    // that from here on every frame that misses its cycle leaves it dry.
    Store(0);
    Store(1);
    std::vector<Samples> played{Cycle(), Cycle()};
    for (int next = 2; next < kFrames || GetKolPack(0) > 0; ++next) {
      const bool withheld = next >= w.from && next < w.from + w.count;
      if (w.late && next == w.from + w.count) {
        for (int f = w.from; f < next; ++f) Store(f);
      }
      if (next < kFrames && !withheld) Store(next);
      played.push_back(Cycle());
      ASSERT_LT(next, 40) << w.name;
    }
    // What was played, frame by frame: the stored frames in order, a
    // concealed frame (sounding, no louder than the voice) for each missed
    // cycle up to three, then silence until the slot starts again.
    std::vector<int> order;
    int concealedRun = 0;
    for (const Samples& p : played) {
      int which = -2;
      for (int f = 0; f < kFrames; ++f) {
        if (Is(p, f)) which = f;
      }
      if (which == -2 && Peak(p.data(), kFrameSamples) > 0) which = -1;
      concealedRun = which == -1 ? concealedRun + 1 : 0;
      if (which == -1) {
        EXPECT_LE(Rms(p.data(), kFrameSamples), 1.01 * Rms(Frame(kFrames - 1), kFrameSamples)) << w.name;
        EXPECT_GT(Rms(p.data(), kFrameSamples), 0.1 * Rms(Frame(0), kFrameSamples)) << w.name;
        EXPECT_LE(concealedRun, kConcealLimitFrames) << w.name;
      }
      order.push_back(which);
    }
    std::vector<int> stored;
    for (int f = 0; f < kFrames; ++f) {
      if (w.late || f < w.from || f >= w.from + w.count) stored.push_back(f);
    }
    std::vector<int> heard;
    for (int which : order) {
      if (which >= 0) heard.push_back(which);
    }
    EXPECT_EQ(heard, stored) << w.name;
    const int concealed = static_cast<int>(std::count(order.begin(), order.end(), -1));
    EXPECT_EQ(concealed, std::min(w.count, kConcealLimitFrames)) << w.name;
  }
}

// With nothing lost, concealment on plays exactly what it plays off.
TEST_F(ConcealMixTest, ACleanSpurtIsPlayedAsWithoutConcealment) {
  std::vector<Samples> on, off;
  for (int pass = 0; pass < 2; ++pass) {
    SetUp();
    ConcealLoss = pass == 0;
    Store(0);
    for (int f = 1; f < kFrames; ++f) {
      Store(f);
      (pass == 0 ? on : off).push_back(Cycle());
    }
  }
  EXPECT_EQ(on, off);
}
