// The 64-tap decimating FIR filter: one input per call, linear history with copy-back.
#include "dsp/fir.h"

#include <cstring>

int DOBROT = 64;

// Single precision, k in order, no fused multiply-add (the build passes
// -ffp-contract=off): every board gives the same bits.
float mac(const float* p, const float* q, unsigned n) {
  float sum = 0.0f;
  for (unsigned k = 0; k < n; ++k) sum += p[k] * q[k];
  return sum;
}

// Audio thread: no allocation, no locks.
int filter_run(FirFilter& filter, float& out, float x) {
  const int32_t w = filter.writeIndex;
  filter.delay[w] = x;
  filter.writeIndex = w + 1;
  ++filter.phase;
  const bool produces = filter.phase == filter.decimation;
  // The window is the taps inputs before x; x counts from the next output on.
  if (produces) {
    out = mac(filter.coeffs, filter.delay + (w - filter.taps),
              static_cast<unsigned>(filter.taps));
  }
  // The history is linear so that the window never wraps; once it is full the
  // newest taps inputs (x included) move to the front.
  if (filter.writeIndex == kFirLength) {
    std::memcpy(filter.delay, filter.delay + (kFirLength - filter.taps),
                sizeof(float) * static_cast<size_t>(filter.taps));
    filter.writeIndex = filter.taps;
  }
  if (!produces) return 0;
  filter.phase = 0;
  return 1;
}

void filter_load(FirFilter& filter, const float* set) {
  std::memset(filter.coeffs, 0, sizeof filter.coeffs);
  std::memset(filter.delay, 0, sizeof filter.delay);
  std::memcpy(filter.coeffs, set, sizeof(float) * static_cast<size_t>(DOBROT));
}

void filter_setup(FirFilter& filter, int32_t decimation, const float* set) {
  filter.taps = DOBROT;
  filter.decimation = decimation;
  filter.writeIndex = DOBROT;
  filter.phase = 0;
  filter_load(filter, set);
}
