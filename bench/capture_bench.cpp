// CPU time of the capture decision per second of audio: 48 kHz stereo blocks into 8 kHz mu-law.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>

#include "audio/capture.h"
#include "config/settings.h"
#include "dsp/filterbank.h"
#include "shared/runstate.h"

namespace {

constexpr int kBlocksPerSecond = 50;  // 20 ms blocks
constexpr int kRate = 48000;          // [Hz]
constexpr int kChannels = 2;

// One second of a speech-band test signal, as the device would deliver it.
struct Second {
  int16_t blocks[kBlocksPerSecond][kMaxBlockSamples];
  Second() {
    for (int b = 0; b < kBlocksPerSecond; ++b) {
      for (int i = 0; i < kBlockFrames48000; ++i) {
        const double t = (b * kBlockFrames48000 + i) / static_cast<double>(kRate);
        const double v = 9000 * std::sin(2 * M_PI * 220 * t) + 5000 * std::sin(2 * M_PI * 1330 * t) +
                         2000 * std::sin(2 * M_PI * 3100 * t);
        blocks[b][2 * i] = static_cast<int16_t>(v);
        blocks[b][2 * i + 1] = static_cast<int16_t>(-v / 2);
      }
    }
  }
};

// One iteration is one second of audio: its time is the CPU cost per second.
// Each block is first copied into the buffer, as the device read would.
void RunSecond(benchmark::State& state, bool gainControl) {
  static Second input;
  ResetSettings();
  ResetRunState();
  RooT = 21;  // no band filter line from the preparation
  PrepareFilterBank();
  RooT = 26;
  onUsilMic = gainControl ? 1 : 0;
  MicUsildouble = 4.0;
  maxMic = 4.0;
  Set(P_Prd, 1);
  CaptureBuffer buffer{};
  int sent = 0;
  for (auto _ : state) {
    for (const auto& block : input.blocks) {
      std::memcpy(buffer.samples, block, sizeof block);
      sent += CaptureBlock(buffer, kRate, kChannels);
    }
    benchmark::DoNotOptimize(buffer);
  }
  state.counters["bytes_per_s"] = sent / static_cast<double>(state.iterations());
}

void BM_Capture48kStereoToMuLaw8k(benchmark::State& state) { RunSecond(state, true); }
void BM_Capture48kStereoToMuLaw8kGainOff(benchmark::State& state) { RunSecond(state, false); }

BENCHMARK(BM_Capture48kStereoToMuLaw8k)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Capture48kStereoToMuLaw8kGainOff)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
