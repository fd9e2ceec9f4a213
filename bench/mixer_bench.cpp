// Receive plus mixer with ten simultaneous 8 kHz mu-law talkers, played at 44.1 kHz stereo.
// One iteration is 20 ms of audio: ten type-26 datagrams, one mixer cycle and
// the conversion to the device block; the counter audio_s_per_cpu_s is how
// many seconds of audio one second of CPU time serves (its inverse is the CPU
// share of one core while ten talk).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>

#include "audio/mixer.h"
#include "audio/slots.h"
#include "directory/phonebook.h"
#include "dsp/codecs.h"
#include "dsp/coefficients.h"
#include "dsp/filterbank.h"
#include "net/packet.h"
#include "net/receive.h"

namespace {

constexpr int kTalkers = 10;
constexpr int kPacketLength = 164;        // type 26: header and 160 mu-law codes
constexpr double kSecondsPerCycle = 0.020;

uint8_t packets[kTalkers][kPacketLength];

// Each talker a different tone with a slow swell, encoded as the sender would.
void BuildPackets() {
  for (int t = 0; t < kTalkers; ++t) {
    uint8_t* p = packets[t];
    p[0] = PKT_WAV_8000_G711;
    p[1] = 0;
    WriteLe16(p + 2, static_cast<uint16_t>(100 + t));
    for (int i = 0; i < kHalfFrameSamples; ++i) {
      const double phase = 2.0 * M_PI * (220.0 + 97.0 * t) * i / 8000.0;
      const double swell = 0.5 + 0.5 * std::sin(2.0 * M_PI * i / kHalfFrameSamples);
      p[kHeaderBytes + i] = ulaw_encode(static_cast<int16_t>(6000.0 * swell * std::sin(phase)));
    }
  }
}

void Prepare() {
  ResetSlots();
  filter_load(filter_44100_5, coef_fil_44100_5);
  umnovOut = Umnov{32767.0f, kFilterOutLimit};
  IPservera = 0;  // any source
  kanal_PRD = 0;
  BuildPackets();
}

void ReceiveTalkers(ReceiveState& receive) {
  for (const uint8_t* p : packets) HandleDatagram(p, kPacketLength, {0, 0}, 0, receive);
}

void SetAudioCounter(benchmark::State& state) {
  state.counters["audio_s_per_cpu_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kSecondsPerCycle,
                         benchmark::Counter::kIsRate);
}

void BM_ReceiveAndMix_10x8k_To44100Stereo(benchmark::State& state) {
  Prepare();
  ReceiveState receive;
  MixerState mixer;
  Sample mixed[kFrameSamples];
  Sample block[kMaxBlockSamples];
  int contributing = 0;
  for (auto _ : state) {
    ReceiveTalkers(receive);
    contributing = MixCycle(mixer, mixed);
    benchmark::DoNotOptimize(BuildBlock(mixed, contributing, 44100, 2, block));
    benchmark::ClobberMemory();
  }
  SetAudioCounter(state);
  state.counters["talkers_mixed"] = contributing;  // in the last cycle: all ten
}
BENCHMARK(BM_ReceiveAndMix_10x8k_To44100Stereo)->Unit(benchmark::kMicrosecond);

// The two halves alone, to see where the time goes.
void BM_ReceiveOnly_10x8k(benchmark::State& state) {
  Prepare();
  ReceiveState receive;
  MixerState mixer;
  Sample mixed[kFrameSamples];
  for (auto _ : state) {
    ReceiveTalkers(receive);
    state.PauseTiming();
    MixCycle(mixer, mixed);  // keeps the rings from filling up
    state.ResumeTiming();
  }
  SetAudioCounter(state);
}
BENCHMARK(BM_ReceiveOnly_10x8k)->Unit(benchmark::kMicrosecond);

void BM_MixOnly_10Talkers_To44100Stereo(benchmark::State& state) {
  Prepare();
  ReceiveState receive;
  MixerState mixer;
  Sample mixed[kFrameSamples];
  Sample block[kMaxBlockSamples];
  for (auto _ : state) {
    state.PauseTiming();
    ReceiveTalkers(receive);
    state.ResumeTiming();
    const int contributing = MixCycle(mixer, mixed);
    benchmark::DoNotOptimize(BuildBlock(mixed, contributing, 44100, 2, block));
    benchmark::ClobberMemory();
  }
  SetAudioCounter(state);
}
BENCHMARK(BM_MixOnly_10Talkers_To44100Stereo)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
