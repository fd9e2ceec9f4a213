// filter_block's kernel for AVX2, chosen at run time: 8 outputs per vector.
// Multiply and add stay two instructions: nothing here may use FMA.
#if defined(__x86_64__)
#include <immintrin.h>

#include "dsp/fir_kernels.h"

// Wraps the AVX2 intrinsics in the vector type that the shared lane templates expect and exports
// one entry point. The attribute defined here lets these functions use AVX2 while the rest of the
// build stays at the baseline, so it must precede both includes, whose functions carry it. Only a
// processor with AVX2 may run them.
#define FIR_LANES_TARGET __attribute__((target("avx2")))
#include "dsp/fir_lanes.h"
#include "dsp/fir_split_sse.h"

namespace {

struct Avx2 {
  using Vec = __m256;
  static constexpr int kLanes = 8;
  FIR_LANES_TARGET static Vec Zero() { return _mm256_setzero_ps(); }
  FIR_LANES_TARGET static Vec Broadcast(float c) { return _mm256_set1_ps(c); }
  FIR_LANES_TARGET static Vec Load(const float* p) { return _mm256_loadu_ps(p); }
  FIR_LANES_TARGET static Vec Mul(Vec a, Vec b) { return _mm256_mul_ps(a, b); }
  FIR_LANES_TARGET static Vec Add(Vec a, Vec b) { return _mm256_add_ps(a, b); }
  FIR_LANES_TARGET static void Store(float* p, Vec a) { _mm256_storeu_ps(p, a); }
  // Stays at 128 bits because Split advances four inputs per phase whatever kLanes is.
  FIR_LANES_TARGET static void Split4(const float* in, float* p0, float* p1) { SplitSse(in, p0, p1); }
  FIR_LANES_TARGET static void Split4(const float* in, float* p0, float* p1, float* p2) {
    SplitSse(in, p0, p1, p2);
  }
};

}  // namespace

// With n = 20 it stores 16 outputs and returns 16; the last 4 are left unwritten.
FIR_LANES_TARGET int FirLanesAvx2(const float* coeffs, const float* window, int n, int32_t step,
                                  float* out) {
  return LaneOutputs<Avx2>(coeffs, window, n, step, out);
}
#endif
