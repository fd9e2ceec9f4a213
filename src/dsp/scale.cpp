// The self-limiting output scale: the rare path that lowers a site's scale.
#include "dsp/scale.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#elif defined(__ARM_NEON)
#include <arm_neon.h>
#endif

namespace {

// Single-precision product, truncated toward zero.
int32_t Scaled(float y, float umnov) { return static_cast<int32_t>(y * umnov); }

constexpr int kEight = 8;

// Eight samples scaled side by side; false (nothing stored) when one of them
// is beyond the limit, which ScaleOutput then handles in order. The products
// and truncations are those of Scaled; a product too large for int32 counts
// as beyond the limit on both paths.
#if defined(__SSE2__)
// |trunc(p)| <= limit exactly when |p| < limit + 1 (an integer, exact in
// float); a NaN fails the comparison too.
bool ScaleEight(const Umnov& site, const float* y, int16_t* out) {
  const __m128 umnov = _mm_set1_ps(site.umnov);
  const __m128 lo = _mm_mul_ps(_mm_loadu_ps(y), umnov);
  const __m128 hi = _mm_mul_ps(_mm_loadu_ps(y + 4), umnov);
  const __m128 sign = _mm_set1_ps(-0.0f);
  const __m128 bound = _mm_set1_ps(static_cast<float>(site.limit + 1));
  const __m128 within = _mm_and_ps(_mm_cmplt_ps(_mm_andnot_ps(sign, lo), bound),
                                   _mm_cmplt_ps(_mm_andnot_ps(sign, hi), bound));
  if (_mm_movemask_ps(within) != 0xF) return false;
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                   _mm_packs_epi32(_mm_cvttps_epi32(lo), _mm_cvttps_epi32(hi)));
  return true;
}
#elif defined(__ARM_NEON)
bool ScaleEight(const Umnov& site, const float* y, int16_t* out) {
  const int32x4_t lo = vcvtq_s32_f32(vmulq_n_f32(vld1q_f32(y), site.umnov));
  const int32x4_t hi = vcvtq_s32_f32(vmulq_n_f32(vld1q_f32(y + 4), site.umnov));
  const int32x4_t limit = vdupq_n_s32(site.limit);
  const int32x4_t least = vdupq_n_s32(-site.limit);
  const uint32x4_t over = vorrq_u32(vorrq_u32(vcgtq_s32(lo, limit), vcltq_s32(lo, least)),
                                    vorrq_u32(vcgtq_s32(hi, limit), vcltq_s32(hi, least)));
  const uint32x2_t half = vorr_u32(vget_low_u32(over), vget_high_u32(over));
  if ((vget_lane_u32(half, 0) | vget_lane_u32(half, 1)) != 0) return false;
  vst1q_s16(out, vcombine_s16(vmovn_s32(lo), vmovn_s32(hi)));
  return true;
}
#endif

}  // namespace

// A large overshoot lowers the scale step by step, once; later outputs keep
// the lowered value.
int16_t LowerScale(Umnov& site, float y) {
  int32_t v = Scaled(y, site.umnov);
  while (v > site.limit || v < -site.limit) {
    site.umnov -= 1.0f;
    v = Scaled(y, site.umnov);
  }
  return static_cast<int16_t>(v);
}

void ScaleBlock(Umnov& site, const float* y, int count, int16_t* out) {
  int i = 0;
#if defined(__SSE2__) || defined(__ARM_NEON)
  for (; i + kEight <= count; i += kEight) {
    if (ScaleEight(site, y + i, out + i)) continue;
    for (int k = i; k < i + kEight; ++k) out[k] = ScaleOutput(site, y[k]);
  }
#endif
  for (; i < count; ++i) out[i] = ScaleOutput(site, y[i]);
}

int filter_scale_block(FirFilter& filter, Umnov& site, const float* in, int count, int16_t* out) {
  constexpr int kChunk = 960;  // inputs filtered at a time [samples]
  float y[kChunk];
  int produced = 0;
  for (int done = 0; done < count; done += kChunk) {
    const int n = count - done < kChunk ? count - done : kChunk;
    const int outputs = filter_block(filter, y, in + done, n);
    ScaleBlock(site, y, outputs, out + produced);
    produced += outputs;
  }
  return produced;
}
