// The 64-tap decimating FIR filter, run one input sample at a time.
#pragma once
#include <cstdint>

constexpr int kFirLength = 4096;  // coefficient and history arrays [values]
extern int DOBROT;                // tap count of every filter: 64

struct FirFilter {
  int32_t taps;        // coefficients used and window length
  int32_t decimation;  // one output per this many inputs: 1, 2 or 3
  int32_t writeIndex;  // where the next input goes; taps .. 4095 between calls
  int32_t phase;       // inputs since the last output; 0 .. decimation - 1 between calls
  float coeffs[kFirLength];
  float delay[kFirLength];  // linear history: the taps values below writeIndex are the newest
};

// Sum of p[k] * q[k] for k = 0 .. n - 1, in that order, in single precision.
float mac(const float* p, const float* q, unsigned n);
// Takes one input; returns 1 and stores an output into `out` on every
// decimation-th call, else returns 0 and leaves `out` alone. The output is
// computed over the taps inputs before x.
int filter_run(FirFilter& filter, float& out, float x);
// Clears coefficients and history, then copies DOBROT coefficients from `set`.
void filter_load(FirFilter& filter, const float* set);
// Sets the header (taps DOBROT, the decimation, writeIndex DOBROT, phase 0)
// and loads `set`: the set-up of a filter that has no static initial values.
void filter_setup(FirFilter& filter, int32_t decimation, const float* set);
