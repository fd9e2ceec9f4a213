// Loss concealment through SetSound on the virtual sound card, frames withheld at chosen places.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "audio/conceal.h"
#include "audio/mixer.h"
#include "audio/slots.h"
#include "config/settings.h"
#include "dsp/coefficients.h"
#include "dsp/filterbank.h"
#include "shared/health.h"
#include "shared/runstate.h"
#include "tempdir.h"
#include "vsound_config.h"
#include "wait.h"

namespace {

using Samples = std::vector<Sample>;

constexpr int kFrames = 20;
constexpr int kSender = 6;

// A talker's frame f: a voiced sound (period 128) whose level grows a little
// from frame to frame, so that no two frames are alike.
Samples TalkFrame(int f) {
  Samples frame(kFrameSamples);
  for (int i = 0; i < kFrameSamples; ++i) {
    const int n = f * kFrameSamples + i;
    const double v = std::sin(2 * M_PI * n / 128) + 0.5 * std::sin(4 * M_PI * n / 128 + 1);
    frame[static_cast<size_t>(i)] = static_cast<Sample>(std::lround((5000 + 100 * f) * v));
  }
  return frame;
}

double Rms(const Sample* x, int n) {
  double sum = 0;
  for (int i = 0; i < n; ++i) sum += static_cast<double>(x[i]) * x[i];
  return std::sqrt(sum / n);
}

uint32_t Cycles() { return LoopBeat[kPlaybackLoop].load(); }

void Store(int f) {
  const Samples frame = TalkFrame(f);
  ASSERT_EQ(OutWave(kSender, frame.data(), kFrameBytes), kFrameBytes);
}

}  // namespace

// The talker's frames reach the slot one at a time, each once the mixer has
// taken the one before, so that nothing is in hand and a frame withheld leaves
// the slot dry: frame 4 is lost, frame 8 comes late (after its cycle, with
// frame 9), frames 12 to 16 are lost (longer than 60 ms). The card records
// every frame that came bit for bit, in order (the late one too, after its
// concealment); each withheld place sounds, no louder than the talk, for at
// most 60 ms and is silent after it; so is the end of the talk.
TEST(ConcealOnTheCard, WithheldFramesAreConcealedAndArrivedFramesPlayedUntouched) {
  ResetRunState();
  ResetSettings();
  ResetSlots();
  ResetHealth();
  filter_setup(filter_44100_5, 1, coef_fil_44100_5);
  umnovOut = Umnov{32767.0f, kFilterOutLimit};
  ConcealLoss = 1;
  TempDir dir;
  VsoundDevice device;
  device.direction = VsoundDirection::Playback;
  device.rates = {16000};
  device.channels = {1};
  device.speed = 0.25;  // 80 ms a frame: the feeding below keeps up on a busy machine
  device.playbackFile = dir.File("played.raw");
  UseVsoundConfig(WriteVsoundConfig(dir.path(), {device}));
  testing::internal::CaptureStdout();
  std::thread mixer(SetSound, nullptr);
  // Silence first, until the device buffer is full and the card paces the cycles.
  ASSERT_TRUE(WaitFor([] { return Cycles() > 12; }, 30000));

  const auto lost = [](int f) { return f == 4 || (f >= 12 && f <= 16); };
  Store(0);
  Store(1);
  for (int f = 2; f < kFrames; ++f) {
    ASSERT_TRUE(WaitFor([&] { return GetKolPack(0) == 0; }, 30000)) << f;
    if (lost(f) || f == 8) {
      // At least one whole cycle with the slot dry.
      const uint32_t dry = Cycles();
      ASSERT_TRUE(WaitFor([&] { return Cycles() >= dry + 2; }, 30000)) << f;
      continue;
    }
    if (f == 9) Store(8);
    Store(f);
    // After more than 60 ms dry the slot stopped: two frames start it again.
    if (cirbuf[0].playing.load() == 0 && f + 1 < kFrames && !lost(f + 1)) Store(++f);
  }
  ASSERT_TRUE(WaitFor([] { return GetKolPack(0) == 0; }, 30000));
  const uint32_t end = Cycles();
  ASSERT_TRUE(WaitFor([&] { return Cycles() > end + 8; }, 30000));
  Set(STOP, 1);
  mixer.join();
  Set(STOP, 0);
  ConcealLoss = 0;
  testing::internal::GetCapturedStdout();

  const Samples played = ReadRecording(dir.File("played.raw"));
  std::vector<size_t> at;  // where each frame that came starts in the recording
  std::vector<int> heard;
  for (int f = 0; f < kFrames; ++f) {
    if (lost(f)) continue;
    const Samples frame = TalkFrame(f);
    const auto found = std::search(played.begin(), played.end(), frame.begin(), frame.end());
    ASSERT_NE(found, played.end()) << "frame " << f << " not played as it came";
    at.push_back(static_cast<size_t>(found - played.begin()));
    heard.push_back(f);
  }
  ASSERT_TRUE(std::is_sorted(at.begin(), at.end())) << "frames out of order";
  const double talk = Rms(TalkFrame(kFrames - 1).data(), kFrameSamples);
  at.push_back(played.size());  // the end of the talk is judged like a loss
  for (size_t k = 0; k + 1 < at.size(); ++k) {
    const size_t from = at[k] + kFrameSamples;
    const size_t length = at[k + 1] - from;
    const int f = heard[k];
    const bool withheld = k + 1 == heard.size() || lost(f + 1) || f + 1 == 8;
    if (withheld) {
      ASSERT_GE(length, static_cast<size_t>(kFrameSamples)) << "after frame " << f;
    }
    // Concealed frames, no louder than the talk, sounding; silence after 60 ms.
    for (size_t c = 0; c < std::min<size_t>(length / kFrameSamples, kConcealLimitFrames); ++c) {
      const double level = Rms(played.data() + from + c * kFrameSamples, kFrameSamples);
      EXPECT_LE(level, talk) << "after frame " << f << ", concealed frame " << c;
      if (c == 0 && withheld) {
        EXPECT_GT(level, 0.1 * talk) << "after frame " << f << ": a gap";
      }
    }
    const size_t limit = kConcealLimitFrames * kFrameSamples;
    for (size_t i = from + std::min(length, limit); i < at[k + 1]; ++i)
      ASSERT_EQ(played[i], 0) << "after frame " << f << ": sound beyond 60 ms, sample " << i - from;
  }
}
