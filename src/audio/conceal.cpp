// Waveform-repetition loss concealment, one concealer per channel slot.
#include "audio/conceal.h"

#include <cstring>

Concealer concealers[kSlotCount];

namespace {

constexpr int kLimitSamples = kConcealLimitFrames * kFrameSamples;

struct Score {
  double correlation;
  double energy;
};

// Correlation of the window with the signal `lag` earlier, every `step`th sample.
Score Correlate(const Sample* history, int lag, int step) {
  const Sample* window = history + kConcealHistory - kConcealWindow;
  int64_t correlation = 0;
  int64_t energy = 0;
  for (int n = 0; n < kConcealWindow; n += step) {
    const int32_t earlier = window[n - lag];
    correlation += static_cast<int32_t>(window[n]) * earlier;
    energy += earlier * earlier;
  }
  return {static_cast<double>(correlation), static_cast<double>(energy)};
}

// Whether a is the better match: the larger correlation / sqrt(energy), positive only.
bool Better(const Score& a, const Score& b) {
  if (a.correlation <= 0) return false;
  if (b.correlation <= 0) return true;
  return a.correlation * a.correlation * b.energy > b.correlation * b.correlation * a.energy;
}

int BestLag(const Sample* history, int from, int to, int step) {
  int best = from;
  Score bestScore = Correlate(history, from, step);
  for (int lag = from + step; lag <= to; lag += step) {
    const Score s = Correlate(history, lag, step);
    if (Better(s, bestScore)) best = lag, bestScore = s;
  }
  return best;
}

// Periods repeated after `lost` samples of loss: one, two after 10 ms, three after 20 ms.
int PeriodsAt(int lost) { return lost < kConcealFullSamples ? 1 : lost < 2 * kConcealFullSamples ? 2 : 3; }

// Level after `lost` samples of loss, as a fraction of kConcealFadeSamples.
int GainAt(int lost) {
  if (lost < kConcealFullSamples) return kConcealFadeSamples;
  const int left = kConcealFadeSamples - (lost - kConcealFullSamples);
  return left > 0 ? left : 0;
}

// The repeated buffer's sample at the concealer's phase. Over the buffer's last
// quarter period it fades into the samples before the buffer's start, which its
// first sample follows, so that the repetition has no step where it wraps.
int32_t Repeated(const Concealer& c) {
  const int length = c.periods * c.pitch;
  const int start = kConcealHistory - length;
  const int overlap = c.pitch / 4;
  const int32_t here = c.history[start + c.phase];
  const int into = c.phase - (length - overlap);
  if (into < 0) return here;
  const int32_t before = c.history[start + c.phase - length];
  return (here * (overlap - into) + before * into) / overlap;
}

bool Quiet(const Sample frame[kFrameSamples]) {
  int loud = 0;
  for (int i = 0; i < kFrameSamples; ++i)
    loud |= static_cast<unsigned>(frame[i] + kConcealQuiet) > 2u * kConcealQuiet;
  return loud == 0;
}

// The kept frames in order of arrival, the newest last, as the history.
void LayOutHistory(Concealer& c) {
  Sample* end = c.history + kConcealHistory;
  int k = c.newest;
  for (int left = kConcealHistory; left > 0; left -= kFrameSamples) {
    const int n = left < kFrameSamples ? left : kFrameSamples;
    std::memcpy(end - (kConcealHistory - left) - n, c.kept[k] + kFrameSamples - n, sizeof(Sample) * n);
    k = k == 0 ? kConcealKeptFrames - 1 : k - 1;
  }
}

}  // namespace

void ConcealStart(Concealer& c) {
  std::memset(c.kept, 0, sizeof c.kept);
  c.newest = 0;
  c.lostSamples = 0;
  c.filled = 0;
}

void ConcealKeep(Concealer& c, const Sample frame[kFrameSamples]) {
  c.newest = c.newest == kConcealKeptFrames - 1 ? 0 : c.newest + 1;
  std::memcpy(c.kept[c.newest], frame, sizeof(Sample) * kFrameSamples);
  c.lostSamples = 0;
  c.filled = 0;
}

bool ConcealNext(Concealer& c) {
  c.filled = 0;
  if (c.lostSamples >= kLimitSamples) return false;
  if (c.lostSamples == 0) {
    if (Quiet(c.kept[c.newest])) return false;
    LayOutHistory(c);
    c.pitch = ConcealPitch(c.history);
    c.periods = 1;
    c.phase = 0;
  }
  for (int i = 0; i < kFrameSamples; ++i) {
    const int lost = c.lostSamples + i;
    const int periods = PeriodsAt(lost);
    // The longer buffer ends where the shorter one does: the same sample, one period further in.
    if (periods != c.periods) c.phase += (periods - c.periods) * c.pitch, c.periods = periods;
    c.frame[i] = static_cast<Sample>(Repeated(c) * GainAt(lost) / kConcealFadeSamples);
    if (++c.phase == c.periods * c.pitch) c.phase = 0;
  }
  c.lostSamples += kFrameSamples;
  c.filled = 1;
  return true;
}

int ConcealPitch(const Sample history[kConcealHistory]) {
  const int coarse = BestLag(history, kConcealMinPitch, kConcealMaxPitch, 2);
  const int from = coarse > kConcealMinPitch ? coarse - 1 : coarse;
  const int to = coarse < kConcealMaxPitch ? coarse + 1 : coarse;
  return BestLag(history, from, to, 1);
}
