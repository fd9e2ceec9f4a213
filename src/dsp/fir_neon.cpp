// filter_block's kernel for NEON (arm64, and armhf builds with NEON): 4
// outputs per vector. Multiply and add stay two instructions (vmulq, vaddq),
// never vmla/vfma. ARMv7 NEON flushes subnormals to zero where VFP keeps them;
// filter values from 16-bit samples and these coefficient sets never come near
// them, so the armhf results match too.
#if defined(__ARM_NEON)
#include <arm_neon.h>

#include "dsp/fir_kernels.h"

// GCC's predictive commoning (on at -O2) sees that vector v at tap k + 4 is
// vector v + 1 at tap k and carries the loads from tap to tap in sixteen more
// registers: a move for every load it saves, and spilled accumulators. The
// kernel is planned for loads that stay in place.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC optimize("no-predictive-commoning")
#endif

#define FIR_LANES_TARGET
#include "dsp/fir_lanes.h"

namespace {

struct Neon {
  using Vec = float32x4_t;
  static constexpr int kLanes = 4;
  static Vec Zero() { return vdupq_n_f32(0.0f); }
  static Vec Broadcast(float c) { return vdupq_n_f32(c); }
  static Vec Load(const float* p) { return vld1q_f32(p); }
  static Vec Mul(Vec a, Vec b) { return vmulq_f32(a, b); }
  static Vec Add(Vec a, Vec b) { return vaddq_f32(a, b); }
  static void Store(float* p, Vec a) { vst1q_f32(p, a); }
  static void Split4(const float* in, float* p0, float* p1) {
    const float32x4x2_t v = vld2q_f32(in);
    vst1q_f32(p0, v.val[0]);
    vst1q_f32(p1, v.val[1]);
  }
  static void Split4(const float* in, float* p0, float* p1, float* p2) {
    const float32x4x3_t v = vld3q_f32(in);
    vst1q_f32(p0, v.val[0]);
    vst1q_f32(p1, v.val[1]);
    vst1q_f32(p2, v.val[2]);
  }
};

}  // namespace

int FirLanesNeon(const float* coeffs, const float* window, int n, int32_t step, float* out) {
  return LaneOutputs<Neon>(coeffs, window, n, step, out);
}
#endif
