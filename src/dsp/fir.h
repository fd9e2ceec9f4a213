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
// Once the history is full: moves its newest taps values (the last input
// included) to the front and sets writeIndex to taps.
void filter_rewind(FirFilter& filter);

// Takes one input; returns 1 and stores an output into `out` on every
// decimation-th call, else returns 0 and leaves `out` alone. The output is
// computed over the taps inputs before x. Inline: it runs once per sample.
// Audio thread: no allocation, no locks.
inline int filter_run(FirFilter& filter, float& out, float x) {
  const int32_t w = filter.writeIndex;
  filter.delay[w] = x;
  filter.writeIndex = w + 1;
  const bool produces = ++filter.phase == filter.decimation;
  // The window is the taps inputs before x; x counts from the next output on.
  if (produces) {
    out = mac(filter.coeffs, filter.delay + (w - filter.taps), static_cast<unsigned>(filter.taps));
  }
  if (w + 1 == kFirLength) filter_rewind(filter);
  if (!produces) return 0;
  filter.phase = 0;
  return 1;
}

// Runs filter_run over in[0 .. count - 1] in order and stores the outputs it
// produces into out[0 ..]; returns their number (at most count / decimation
// + 1). The outputs and the filter afterwards are exactly those of count
// filter_run calls: a block computes one output per vector lane, each lane
// summing its products in mac's order (see FirKernel).
// Audio thread: no allocation, no locks.
int filter_block(FirFilter& filter, float* out, const float* in, int count);
// How filter_block computes its outputs: plain loops, or 4 (SSE2, NEON) or
// 8 (AVX2) outputs side by side. Every kernel gives the same bits.
enum class FirKernel { kScalar, kSse2, kAvx2, kNeon };
// Chosen once at start: AVX2 where the processor has it, else SSE2 on x86-64,
// NEON where the build has it, else plain loops.
FirKernel ActiveFirKernel();
// Makes filter_block use `kernel` from now on; false (nothing changed) when
// this build or processor cannot run it. For tests and benchmarks.
bool SetFirKernel(FirKernel kernel);
// Clears coefficients and history, then copies DOBROT coefficients from `set`.
void filter_load(FirFilter& filter, const float* set);
// Sets the header (taps DOBROT, the decimation, writeIndex DOBROT, phase 0)
// and loads `set`: the set-up of a filter that has no static initial values.
void filter_setup(FirFilter& filter, int32_t decimation, const float* set);
