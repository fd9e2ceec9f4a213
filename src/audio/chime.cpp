// The BELL chime: two soft sine partials under a smooth envelope, played once per ring.
#include "audio/chime.h"

#include <cmath>
#include <cstdlib>

namespace {

constexpr double kRate = 16000.0;          // [Hz]
constexpr double kLowHz = 880.0;           // the two partials, a fifth apart
constexpr double kHighHz = 1320.0;
constexpr double kLowLevel = 5000.0;       // [16-bit units]: together about -13 dB of full scale
constexpr double kHighLevel = 2500.0;
constexpr double kLowDecay = 0.090;        // [s] exponential decay time of each partial
constexpr double kHighDecay = 0.050;
constexpr double kAttack = 0.008;          // [s] raised-cosine rise
constexpr double kRelease = 0.030;         // [s] raised-cosine fall to silence at the end

std::atomic<int32_t> bellRung{0};
Sample chime[kChimeSamples];

// Rises 0 -> 1 over [0, width] along half a cosine.
double RaisedCosine(double t, double width) {
  return t >= width ? 1.0 : 0.5 - 0.5 * std::cos(M_PI * t / width);
}

void FillChime() {
  const double length = kChimeSamples / kRate;
  for (int i = 0; i < kChimeSamples; ++i) {
    const double t = i / kRate;
    const double envelope = RaisedCosine(t, kAttack) * RaisedCosine(length - t, kRelease);
    const double low = kLowLevel * std::exp(-t / kLowDecay) * std::sin(2 * M_PI * kLowHz * t);
    const double high = kHighLevel * std::exp(-t / kHighDecay) * std::sin(2 * M_PI * kHighHz * t);
    chime[i] = static_cast<Sample>(std::lround(envelope * (low + high)));
  }
}

const bool kChimeFilled = (FillChime(), true);

}  // namespace

const Sample* ChimeSamples() { return chime; }

void RingBell() { bellRung.store(1, std::memory_order_relaxed); }

int MixChime(ChimeState& state, Sample mixed[kFrameSamples]) {
  if (bellRung.exchange(0, std::memory_order_relaxed) != 0 && state.frame >= kChimeFrames)
    state.frame = 0;
  if (state.frame >= kChimeFrames) return 0;
  MixSound(mixed, chime + state.frame * kFrameSamples, 1.0);
  ++state.frame;
  return 1;
}

void MixSound(Sample mixed[kFrameSamples], const Sample part[kFrameSamples], double level) {
  int32_t sum[kFrameSamples];
  int32_t peak = 0;
  for (int i = 0; i < kFrameSamples; ++i) {
    sum[i] = mixed[i] + static_cast<int32_t>(part[i] * level);
    const int32_t magnitude = std::abs(sum[i]);
    if (magnitude > peak) peak = magnitude;
  }
  const double gain = peak < 32768 ? 1.0 : 32767.0 / peak;
  for (int i = 0; i < kFrameSamples; ++i) mixed[i] = static_cast<Sample>(sum[i] * gain);
}

void ResetBell() { bellRung.store(0, std::memory_order_relaxed); }
