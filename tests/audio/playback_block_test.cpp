// Device blocks: 44.1 kHz filtered a block at a time against FilterOut on each
// output in turn, on every filter kernel; 16 and 48 kHz against their layout.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

#include "audio/mixer.h"
#include "dsp/coefficients.h"
#include "dsp/filterbank.h"
#include "dsp/fir.h"
#include "dsp/ratepattern.h"
#include "fir_kernels.h"

namespace {

constexpr int kBlocks = 500;  // per signal: the history wraps about a hundred times

enum class Signal { kSpeech, kSquare, kSilence, kRandom };

struct SignalCase {
  Signal signal;
  const char* name;
};

const SignalCase kSignals[] = {
    {Signal::kSpeech, "speech-like"},
    {Signal::kSquare, "full-scale square"},
    {Signal::kSilence, "silence"},
    {Signal::kRandom, "random"},
};

// Mixed frame b of a signal. Speech: partials under a syllable-rate swell,
// peaks near full scale. Square: +-full scale, 74 samples a period; the
// filter's overshoot lowers the scale.
void MakeFrame(Signal signal, int b, std::mt19937& random, Sample frame[kFrameSamples]) {
  std::uniform_int_distribution<int> any(-32768, 32767);
  for (int i = 0; i < kFrameSamples; ++i) {
    const double t = (b * kFrameSamples + i) / 16000.0;
    double v = 0.0;
    if (signal == Signal::kSpeech) {
      v = (0.5 * std::sin(2 * M_PI * 190 * t) + 0.3 * std::sin(2 * M_PI * 1210 * t) +
           0.15 * std::sin(2 * M_PI * 2870 * t) + 0.05 * std::sin(2 * M_PI * 6300 * t)) *
          (0.55 + 0.45 * std::sin(2 * M_PI * 4 * t));
    }
    if (signal == Signal::kSquare) v = ((b * kFrameSamples + i) / 37) % 2 == 0 ? 1.0 : -1.0;
    frame[i] = signal == Signal::kRandom ? static_cast<Sample>(any(random))
                                         : static_cast<Sample>(std::lround(32767 * v));
  }
}

// The 44.1 kHz block as the mixer built it sample by sample: FilterOut on the
// sample of each emitting slot, the same value in every channel.
int ReferenceTo44100(const Sample mixed[kFrameSamples], int channels, Sample* block) {
  int frame = 0;
  for (int slot = 0; slot < kGridSlots; ++slot) {
    if (!playback441_emits(slot)) continue;
    const Sample s = FilterOut(mixed[slot / 3]);
    for (int c = 0; c < channels; ++c) block[frame * channels + c] = s;
    ++frame;
  }
  return frame;
}

// The kernel fixture of the filter tests, under this file's own name.
class PlaybackBlockTest : public KernelTest {};

// Static storage: a FirFilter is 32 KiB.
FirFilter start;
FirFilter blockWise;

// Mono and stereo blocks alternate: the filter runs on across both.
TEST_P(PlaybackBlockTest, At44100EqualsFilterOutPerSampleForEverySignal) {
  for (const SignalCase& signal : kSignals) {
    SCOPED_TRACE(signal.name);
    std::mt19937 random(22);
    filter_setup(filter_44100_5, 1, coef_fil_44100_5);
    umnovOut = Umnov{32767.0f, kFilterOutLimit};
    for (int b = 0; b < kBlocks; ++b) {
      const int channels = 1 + b % 2;
      Sample mixed[kFrameSamples];
      MakeFrame(signal.signal, b, random, mixed);
      start = filter_44100_5;
      const Umnov startScale = umnovOut;
      Sample got[kMaxBlockSamples];
      ASSERT_EQ(BuildBlock(mixed, 1, 44100, channels, got), kBlockFrames44100);
      blockWise = filter_44100_5;
      const Umnov blockScale = umnovOut;
      filter_44100_5 = start;
      umnovOut = startScale;
      Sample expected[kMaxBlockSamples];
      ASSERT_EQ(ReferenceTo44100(mixed, channels, expected), kBlockFrames44100);
      for (int i = 0; i < kBlockFrames44100 * channels; ++i)
        ASSERT_EQ(got[i], expected[i]) << "block " << b << " value " << i;
      ASSERT_EQ(blockScale.umnov, umnovOut.umnov) << "block " << b;
      ASSERT_EQ(std::memcmp(&blockWise, &filter_44100_5, sizeof blockWise), 0)
          << "filter record after block " << b;
    }
    if (signal.signal == Signal::kSquare) {
      EXPECT_LT(umnovOut.umnov, 32767.0f) << "the overshoot lowers the scale";
    }
    if (signal.signal == Signal::kSilence) {
      EXPECT_EQ(umnovOut.umnov, 32767.0f);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(EveryKernel, PlaybackBlockTest, ::testing::ValuesIn(kKernels),
                         KernelName);

// 16 and 48 kHz: sample s in frames s .. s or 3s .. 3s + 2, every channel alike.
TEST(PlaybackBlock, At16000And48000EverySampleInItsFrames) {
  std::mt19937 random(5);
  for (const SignalCase& signal : kSignals) {
    Sample mixed[kFrameSamples];
    MakeFrame(signal.signal, 3, random, mixed);
    for (int rate : {16000, 48000}) {
      const int times = rate / 16000;
      for (int channels = 1; channels <= 2; ++channels) {
        Sample block[kMaxBlockSamples + 1];
        block[kFrameSamples * times * channels] = 77;
        ASSERT_EQ(BuildBlock(mixed, 1, rate, channels, block), kFrameSamples * times);
        for (int f = 0; f < kFrameSamples * times; ++f) {
          for (int c = 0; c < channels; ++c)
            ASSERT_EQ(block[f * channels + c], mixed[f / times])
                << signal.name << " " << rate << "/" << channels << " frame " << f;
        }
        EXPECT_EQ(block[kFrameSamples * times * channels], 77) << "nothing past the block";
      }
    }
  }
}

}  // namespace
