// Samples into filter inputs eight at a time: the same conversion and
// the same correctly rounded division by 32767 as normalise.
#include "dsp/normalise.h"

#include "dsp/codecs.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#elif defined(__aarch64__)
#include <arm_neon.h>
#endif

namespace {

constexpr float kFullScale = 32767.0f;

#if defined(__SSE2__)
using Floats = __m128;
// Lanes holding s * 65536 (the sample in the high half, exact as int32 and as
// float): divided by 32767 * 65536, also exact in float, they give the
// correctly rounded s / 32767 of normalise, with no shift back.
Floats Divide(__m128i shifted) {
  return _mm_div_ps(_mm_cvtepi32_ps(shifted), _mm_set1_ps(kFullScale * 65536.0f));
}
// in[0 .. 3] and in[4 .. 7] normalised.
void Eight(const int16_t* in, Floats& low, Floats& high) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
  low = Divide(_mm_unpacklo_epi16(_mm_setzero_si128(), v));
  high = Divide(_mm_unpackhi_epi16(_mm_setzero_si128(), v));
}
// in[0, 2, .. 14] normalised (in[15] is read too).
void EightOfPairs(const int16_t* in, Floats& low, Floats& high) {
  low = Divide(_mm_slli_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in)), 16));
  high = Divide(_mm_slli_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 8)), 16));
}
void Store(float* out, Floats v) { _mm_storeu_ps(out, v); }
void StoreDoubled(float* out, Floats v) {
  _mm_storeu_ps(out, _mm_unpacklo_ps(v, v));
  _mm_storeu_ps(out + 4, _mm_unpackhi_ps(v, v));
}
#define PTT_NORMALISE_VECTOR 1
#elif defined(__aarch64__)
using Floats = float32x4_t;
Floats Divide(int32x4_t v) { return vdivq_f32(vcvtq_f32_s32(v), vdupq_n_f32(kFullScale)); }
void Widen(int16x8_t v, Floats& low, Floats& high) {
  low = Divide(vmovl_s16(vget_low_s16(v)));
  high = Divide(vmovl_s16(vget_high_s16(v)));
}
void Eight(const int16_t* in, Floats& low, Floats& high) { Widen(vld1q_s16(in), low, high); }
void EightOfPairs(const int16_t* in, Floats& low, Floats& high) { Widen(vld2q_s16(in).val[0], low, high); }
void Store(float* out, Floats v) { vst1q_f32(out, v); }
void StoreDoubled(float* out, Floats v) {
  vst1q_f32(out, vzip1q_f32(v, v));
  vst1q_f32(out + 4, vzip2q_f32(v, v));
}
#define PTT_NORMALISE_VECTOR 1
#endif

#if defined(PTT_NORMALISE_VECTOR)
// Eight samples at a time through Load, then the one-by-one rule for the rest.
template <void (*Load)(const int16_t*, Floats&, Floats&), int kStride>
int EightsOf(const int16_t* in, int count, float* out) {
  int i = 0;
  for (; i + 8 <= count; i += 8) {
    Floats low, high;
    Load(in + kStride * i, low, high);
    Store(out + i, low);
    Store(out + i + 4, high);
  }
  return i;
}
#endif

}  // namespace

void NormaliseBlock(const int16_t* in, int stride, int count, float* out) {
  int i = 0;
#if defined(PTT_NORMALISE_VECTOR)
  if (stride == 1) i = EightsOf<Eight, 1>(in, count, out);
  if (stride == 2) i = EightsOf<EightOfPairs, 2>(in, count, out);
#endif
  for (; i < count; ++i) out[i] = normalise(in[i * stride]);
}

void NormaliseDoubled(const int16_t* in, int count, float* out) {
  int i = 0;
#if defined(PTT_NORMALISE_VECTOR)
  for (; i + 8 <= count; i += 8) {
    Floats low, high;
    Eight(in + i, low, high);
    StoreDoubled(out + 2 * i, low);
    StoreDoubled(out + 2 * i + 8, high);
  }
#endif
  for (; i < count; ++i) out[2 * i] = out[2 * i + 1] = normalise(in[i]);
}
