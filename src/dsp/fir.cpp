// The 64-tap decimating FIR filter: one input per call, linear history with copy-back.
#include "dsp/fir.h"

#include <atomic>
#include <cstring>

#include "dsp/fir_kernels.h"

// The plain-loop kernel serves boards without NEON: GCC's predictive
// commoning (on at -O2) would carry its loads from tap to tap through extra
// register moves, a quarter more instructions on armhf.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC optimize("no-predictive-commoning")
#endif

int DOBROT = 64;

namespace {

constexpr unsigned kTaps = 64;

// Single precision, k in order, no fused multiply-add (the build passes
// -ffp-contract=off): every board gives the same bits. A compiler may form
// several products at once, since each is rounded on its own, but it keeps
// the additions in order.
[[gnu::always_inline]] inline float MacLoop(const float* p, const float* q, unsigned n) {
  float sum = 0.0f;
  for (unsigned k = 0; k < n; ++k) sum += p[k] * q[k];
  return sum;
}

// The kScalar path, for builds without vector instructions: four outputs at
// a time, one every kStep inputs, each summed in order as mac sums it
// (c * d equals d * c bit for bit); the four independent sums keep the
// multiplier busy and stay in registers. Returns how many of the n outputs it
// computed, a multiple of 4.
constexpr int kLanes = 4;

template <int kStep>
int MacGroupsStrided(const float* coeffs, const float* window, int n, float* out) {
  int j = 0;
  for (; j + kLanes <= n; j += kLanes) {
    const float* d = window + j * kStep;
    float s0 = 0.0f, s1 = 0.0f, s2 = 0.0f, s3 = 0.0f;
    for (unsigned k = 0; k < kTaps; ++k) {
      const float c = coeffs[k];
      s0 += c * d[k];
      s1 += c * d[k + kStep];
      s2 += c * d[k + 2 * kStep];
      s3 += c * d[k + 3 * kStep];
    }
    out[j] = s0;
    out[j + 1] = s1;
    out[j + 2] = s2;
    out[j + 3] = s3;
  }
  return j;
}

int MacGroups(const float* coeffs, const float* window, int n, int32_t step, float* out) {
  if (step == 1) return MacGroupsStrided<1>(coeffs, window, n, out);
  if (step == 2) return MacGroupsStrided<2>(coeffs, window, n, out);
  if (step == 3) return MacGroupsStrided<3>(coeffs, window, n, out);
  return 0;
}

bool KernelAvailable(FirKernel kernel) {
  switch (kernel) {
    case FirKernel::kScalar:
      return true;
#if defined(__x86_64__)
    case FirKernel::kSse2:
      return true;
    case FirKernel::kAvx2:
      __builtin_cpu_init();  // may run before the constructors that set up cpu_supports
      return __builtin_cpu_supports("avx2");
#endif
#if defined(__ARM_NEON)
    case FirKernel::kNeon:
      return true;
#endif
    default:
      return false;
  }
}

FirKernel DefaultKernel() {
  for (FirKernel kernel : {FirKernel::kAvx2, FirKernel::kSse2, FirKernel::kNeon}) {
    if (KernelAvailable(kernel)) return kernel;
  }
  return FirKernel::kScalar;
}

// Read at every stretch, written at start and by SetFirKernel.
std::atomic<FirKernel> activeKernel{DefaultKernel()};

// As many of the n outputs as the active kernel computes side by side.
int LaneOutputs(const float* coeffs, const float* window, int n, int32_t step, float* out) {
  switch (activeKernel.load(std::memory_order_relaxed)) {
#if defined(__x86_64__)
    case FirKernel::kSse2:
      return FirLanesSse2(coeffs, window, n, step, out);
    case FirKernel::kAvx2:
      return FirLanesAvx2(coeffs, window, n, step, out);
#endif
#if defined(__ARM_NEON)
    case FirKernel::kNeon:
      return FirLanesNeon(coeffs, window, n, step, out);
#endif
    default:
      return MacGroups(coeffs, window, n, step, out);
  }
}

// n outputs whose windows start at window, window + decimation, ...
void Outputs(const FirFilter& filter, const float* window, int n, float* out) {
  int j = 0;
  if (filter.taps == static_cast<int32_t>(kTaps)) {
    j = LaneOutputs(filter.coeffs, window, n, filter.decimation, out);
  }
  for (; j < n; ++j) {
    out[j] = mac(filter.coeffs, window + j * filter.decimation, static_cast<unsigned>(filter.taps));
  }
}

}  // namespace

// Every filter has 64 taps; the fixed count lets the compiler plan the loop.
float mac(const float* p, const float* q, unsigned n) {
  return n == kTaps ? MacLoop(p, q, kTaps) : MacLoop(p, q, n);
}

// The history is linear so that the window never wraps; the price is this
// copy of taps values every 4096 - taps inputs.
void filter_rewind(FirFilter& filter) {
  std::memcpy(filter.delay, filter.delay + (kFirLength - filter.taps),
              sizeof(float) * static_cast<size_t>(filter.taps));
  filter.writeIndex = filter.taps;
}

// The inputs go in up to the end of the history at a time; each output reads
// only inputs stored before it, so the outputs of a stretch follow its store.
int filter_block(FirFilter& filter, float* out, const float* in, int count) {
  int produced = 0;
  while (count > 0) {
    const int32_t w = filter.writeIndex;
    const int32_t stretch = count < kFirLength - w ? count : kFirLength - w;
    std::memcpy(filter.delay + w, in, sizeof(float) * static_cast<size_t>(stretch));
    // Input i of the stretch, stored at w + i, produces when phase + i + 1
    // reaches a multiple of decimation; its window ends just below w + i.
    const int32_t first = filter.decimation - 1 - filter.phase;
    const int32_t outputs = first < stretch ? (stretch - 1 - first) / filter.decimation + 1 : 0;
    Outputs(filter, filter.delay + (w + first - filter.taps), outputs, out + produced);
    produced += outputs;
    filter.phase = (filter.phase + stretch) % filter.decimation;
    filter.writeIndex = w + stretch;
    if (filter.writeIndex == kFirLength) filter_rewind(filter);
    in += stretch;
    count -= stretch;
  }
  return produced;
}

FirKernel ActiveFirKernel() { return activeKernel.load(std::memory_order_relaxed); }

bool SetFirKernel(FirKernel kernel) {
  if (!KernelAvailable(kernel)) return false;
  activeKernel.store(kernel, std::memory_order_relaxed);
  return true;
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
