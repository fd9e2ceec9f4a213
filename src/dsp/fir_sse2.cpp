// filter_block's kernel for SSE2, the x86-64 baseline: 4 outputs per vector.
#if defined(__x86_64__)
#include <emmintrin.h>

#include "dsp/fir_kernels.h"

#define FIR_LANES_TARGET
#include "dsp/fir_lanes.h"
#include "dsp/fir_split_sse.h"

namespace {

// Supplies the four-lane operations from which LaneOutputs builds filter outputs, with SplitSse
// separating the inputs for steps 2 and 3. Loads and stores are unaligned, since windows start at
// arbitrary floats.
struct Sse2 {
  using Vec = __m128;
  static constexpr int kLanes = 4;
  static Vec Zero() { return _mm_setzero_ps(); }
  static Vec Broadcast(float c) { return _mm_set1_ps(c); }
  static Vec Load(const float* p) { return _mm_loadu_ps(p); }
  static Vec Mul(Vec a, Vec b) { return _mm_mul_ps(a, b); }
  static Vec Add(Vec a, Vec b) { return _mm_add_ps(a, b); }
  static void Store(float* p, Vec a) { _mm_storeu_ps(p, a); }
  static void Split4(const float* in, float* p0, float* p1) { SplitSse(in, p0, p1); }
  static void Split4(const float* in, float* p0, float* p1, float* p2) {
    SplitSse(in, p0, p1, p2);
  }
};

}  // namespace

// With n = 39 one group of 32 outputs and one vector of 4 are stored, and 36 is returned.
int FirLanesSse2(const float* coeffs, const float* window, int n, int32_t step, float* out) {
  return LaneOutputs<Sse2>(coeffs, window, n, step, out);
}
#endif
