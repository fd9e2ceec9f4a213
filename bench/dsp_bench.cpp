// Cost of the heaviest capture block and of an 8 kHz receive frame, each beside
// a plain loop doing only the multiply-adds of the same outputs.
//
//   bench_dsp [Google Benchmark options]   wall-clock times
//   bench_dsp --blocks N                   runs each path N times, for callgrind
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "dsp/codecs.h"
#include "dsp/coefficients.h"
#include "dsp/filterbank.h"
#include "dsp/fir.h"
#include "dsp/scale.h"

namespace {

constexpr int kTaps = 64;
constexpr int kCaptureFrames = 960;     // 20 ms at 48 kHz [frames]
constexpr int kCaptureChannels = 2;
constexpr int kFrame16k = 320;          // 20 ms at 16 kHz [samples]
constexpr int kFrame8k = 160;           // 20 ms at 8 kHz [samples]

// 48 kHz stereo speech-like input: a few partials with a slow swell.
int16_t captureBlock[kCaptureFrames * kCaptureChannels];
int16_t receiveSamples[kFrame8k];
// The same signals as filter values, behind a zero history, for the plain loops.
float plain48k[kTaps + kCaptureFrames];
float plain16k[kTaps + kFrame16k];

FirFilter slotFilter;
Umnov captureScale{32767.0f, 32766};  // capture at 48 kHz, two channels
Umnov format26Scale{32767.0f, 32766}; // transmit format 26
Umnov receiveScale{32767.0f, 32767};  // receive, packet type 26

uint8_t payload[kFrame8k];
int16_t receivedFrame[kFrame16k];
float plainOut[kFrame16k + kFrame8k];

void MakeSignals() {
  for (int i = 0; i < kCaptureFrames; ++i) {
    const double t = i / 48000.0;
    const double v = 0.45 * std::sin(2 * M_PI * 220 * t) + 0.25 * std::sin(2 * M_PI * 1330 * t) +
                     0.12 * std::sin(2 * M_PI * 3100 * t) + 0.06 * std::sin(2 * M_PI * 9000 * t);
    const auto s = static_cast<int16_t>(32767.0 * v * (0.6 + 0.4 * std::sin(2 * M_PI * 25 * t)));
    captureBlock[kCaptureChannels * i] = s;
    captureBlock[kCaptureChannels * i + 1] = static_cast<int16_t>(s / 2);
    plain48k[kTaps + i] = normalise(s);
  }
  for (int i = 0; i < kFrame16k; ++i) plain16k[kTaps + i] = plain48k[kTaps + 3 * i];
  for (int i = 0; i < kFrame8k; ++i) receiveSamples[i] = captureBlock[kCaptureChannels * 6 * i];
  PrepareFilterBank();
  filter_setup(slotFilter, 1, coef_fil_16000_4_1);
}

// 48 kHz stereo -> 8 kHz mu-law: the left channel through filter_48000_8 and
// its scale, the 16 kHz frame through filter_16000_4 and its scale, 160 encodes.
[[gnu::noinline]] void CaptureBlock(const int16_t* block, uint8_t* out) {
  int16_t frame[kFrame16k];
  int produced = 0;
  float y = 0.0f;
  for (int i = 0; i < kCaptureFrames; ++i) {
    if (filter_run(filter_48000_8, y, normalise(block[kCaptureChannels * i])) != 0) {
      frame[produced++] = ScaleOutput(captureScale, y);
    }
  }
  int coded = 0;
  for (int i = 0; i < kFrame16k; ++i) {
    if (filter_run(filter_16000_4, y, normalise(frame[i])) != 0) {
      out[coded++] = ulaw_encode(ScaleOutput(format26Scale, y));
    }
  }
}

// One 8 kHz frame doubled to 16 kHz through a slot filter and its scale.
[[gnu::noinline]] void ReceiveFrame(const int16_t* samples, int16_t* frame) {
  int produced = 0;
  float y = 0.0f;
  for (int i = 0; i < kFrame8k; ++i) {
    const float x = normalise(samples[i]);
    for (int copy = 0; copy < 2; ++copy) {
      if (filter_run(slotFilter, y, x) != 0) frame[produced++] = ScaleOutput(receiveScale, y);
    }
  }
}

// The same capture block a stretch at a time: normalise, filter_block, scale.
[[gnu::noinline]] void CaptureBlockBatched(const int16_t* block, uint8_t* out) {
  float values[kCaptureFrames];
  float filtered[kFrame16k + 1];
  for (int i = 0; i < kCaptureFrames; ++i) values[i] = normalise(block[kCaptureChannels * i]);
  int produced = filter_block(filter_48000_8, filtered, values, kCaptureFrames);
  for (int i = 0; i < produced; ++i) values[i] = normalise(ScaleOutput(captureScale, filtered[i]));
  produced = filter_block(filter_16000_4, filtered, values, produced);
  for (int i = 0; i < produced; ++i) out[i] = ulaw_encode(ScaleOutput(format26Scale, filtered[i]));
}

// The same receive frame a stretch at a time.
[[gnu::noinline]] void ReceiveFrameBatched(const int16_t* samples, int16_t* frame) {
  float values[kFrame16k];
  float filtered[kFrame16k + 1];
  for (int i = 0; i < kFrame8k; ++i) values[2 * i] = values[2 * i + 1] = normalise(samples[i]);
  const int produced = filter_block(slotFilter, filtered, values, kFrame16k);
  for (int i = 0; i < produced; ++i) frame[i] = ScaleOutput(receiveScale, filtered[i]);
}

// The bare multiply-adds of `outputs` outputs, one every `step` inputs.
void PlainMacs(const float* coeffs, const float* in, int outputs, int step, float* out) {
  for (int o = 0; o < outputs; ++o) {
    const float* window = in + step * o;
    float sum = 0.0f;
    for (int k = 0; k < kTaps; ++k) sum += coeffs[k] * window[k];
    out[o] = sum;
  }
}

[[gnu::noinline]] void PlainCaptureLoop() {
  PlainMacs(coef_fil_48000_8, plain48k + 2, kFrame16k, 3, plainOut);
  PlainMacs(coef_fil_16000_4, plain16k + 1, kFrame8k, 2, plainOut + kFrame16k);
}

[[gnu::noinline]] void PlainReceiveLoop() { PlainMacs(coef_fil_16000_4_1, plain16k, kFrame16k, 1, plainOut); }

// Each path's function on the same globals; the filters run on from one block to the next.
void CaptureFilterRun() { CaptureBlock(captureBlock, payload); }
void CaptureFilterBlock() { CaptureBlockBatched(captureBlock, payload); }
void ReceiveFilterRun() { ReceiveFrame(receiveSamples, receivedFrame); }
void ReceiveFilterBlock() { ReceiveFrameBatched(receiveSamples, receivedFrame); }

void BM_Block(benchmark::State& state, void (*block)()) {
  for (auto _ : state) {
    block();
    benchmark::ClobberMemory();
  }
}
BENCHMARK_CAPTURE(BM_Block, capture_filter_run, CaptureFilterRun);
BENCHMARK_CAPTURE(BM_Block, capture_filter_block, CaptureFilterBlock);
BENCHMARK_CAPTURE(BM_Block, capture_plain_loop, PlainCaptureLoop);
BENCHMARK_CAPTURE(BM_Block, receive_filter_run, ReceiveFilterRun);
BENCHMARK_CAPTURE(BM_Block, receive_filter_block, ReceiveFilterBlock);
BENCHMARK_CAPTURE(BM_Block, receive_plain_loop, PlainReceiveLoop);

// Fixed work for an instruction count: callgrind collects inside one of the
// six functions above and the script divides by the block count.
void RunBlocks(int blocks) {
  for (int b = 0; b < blocks; ++b) {
    for (void (*block)() : {CaptureFilterRun, CaptureFilterBlock, PlainCaptureLoop, ReceiveFilterRun,
                            ReceiveFilterBlock, PlainReceiveLoop}) {
      block();
    }
  }
  benchmark::DoNotOptimize(payload);
  benchmark::DoNotOptimize(receivedFrame);
  benchmark::DoNotOptimize(plainOut);
}

}  // namespace

int main(int argc, char** argv) {
  MakeSignals();
  if (argc == 3 && std::strcmp(argv[1], "--blocks") == 0) {
    RunBlocks(std::atoi(argv[2]));
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
