// Device frames from samples, eight samples at a time where the build has vectors.
#include "dsp/repeat.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#elif defined(__ARM_NEON)
#include <arm_neon.h>
#endif

namespace {

#if defined(__SSE2__) || defined(__ARM_NEON)
constexpr int kEight = 8;
#endif

#if defined(__SSE2__)
using Eight = __m128i;
Eight Load(const int16_t* in) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(in)); }
void Store(int16_t* out, Eight v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(out), v); }

// s0 s0 s1 s1 .. s7 s7.
void Doubled(const int16_t* in, int16_t* out) {
  const Eight v = Load(in);
  Store(out, _mm_unpacklo_epi16(v, v));
  Store(out + 8, _mm_unpackhi_epi16(v, v));
}

// s0 s0 s0 s1 s1 s1 .. s7 s7 s7: each half-vector shuffle picks four of
// s0..s3 or s4..s7, in turn from a copy of the low half, from both halves,
// and from a copy of the high half.
void Tripled(const int16_t* in, int16_t* out) {
  const Eight v = Load(in);
  const Eight low = _mm_unpacklo_epi64(v, v);
  const Eight high = _mm_unpackhi_epi64(v, v);
  Store(out, _mm_shufflehi_epi16(_mm_shufflelo_epi16(low, _MM_SHUFFLE(1, 0, 0, 0)),
                                 _MM_SHUFFLE(2, 2, 1, 1)));
  Store(out + 8, _mm_shufflehi_epi16(_mm_shufflelo_epi16(v, _MM_SHUFFLE(3, 3, 3, 2)),
                                     _MM_SHUFFLE(1, 0, 0, 0)));
  Store(out + 16, _mm_shufflehi_epi16(_mm_shufflelo_epi16(high, _MM_SHUFFLE(2, 2, 1, 1)),
                                      _MM_SHUFFLE(3, 3, 3, 2)));
}

// Four stereo frames p0..p3 (32 bits each) as p0 p0 p0 p1 p1 p1 p2 p2 p2 p3 p3 p3.
void TripledPairs(Eight pairs, int16_t* out) {
  Store(out, _mm_shuffle_epi32(pairs, _MM_SHUFFLE(1, 0, 0, 0)));
  Store(out + 8, _mm_shuffle_epi32(pairs, _MM_SHUFFLE(2, 2, 1, 1)));
  Store(out + 16, _mm_shuffle_epi32(pairs, _MM_SHUFFLE(3, 3, 3, 2)));
}

// Each sample six times: three stereo frames.
void TripledStereo(const int16_t* in, int16_t* out) {
  const Eight v = Load(in);
  TripledPairs(_mm_unpacklo_epi16(v, v), out);
  TripledPairs(_mm_unpackhi_epi16(v, v), out + 24);
}
#define PTT_REPEAT_VECTOR 1
#elif defined(__ARM_NEON)
void Doubled(const int16_t* in, int16_t* out) {
  const int16x8_t v = vld1q_s16(in);
  vst2q_s16(out, int16x8x2_t{{v, v}});
}

void Tripled(const int16_t* in, int16_t* out) {
  const int16x8_t v = vld1q_s16(in);
  vst3q_s16(out, int16x8x3_t{{v, v, v}});
}

// Each sample doubled, then each of those tripled: six in a row.
void TripledStereo(const int16_t* in, int16_t* out) {
  const int16x8_t v = vld1q_s16(in);
  const int16x8x2_t pairs = vzipq_s16(v, v);
  vst3q_s16(out, int16x8x3_t{{pairs.val[0], pairs.val[0], pairs.val[0]}});
  vst3q_s16(out + 24, int16x8x3_t{{pairs.val[1], pairs.val[1], pairs.val[1]}});
}
#define PTT_REPEAT_VECTOR 1
#endif

#if defined(PTT_REPEAT_VECTOR)
// Eight samples at a time through Step, which writes kWidth values per
// sample; returns how many samples it took.
template <void (*Step)(const int16_t*, int16_t*), int kWidth>
int EightsOf(const int16_t* in, int count, int16_t* out) {
  int i = 0;
  for (; i + kEight <= count; i += kEight) Step(in + i, out + i * kWidth);
  return i;
}
#endif

}  // namespace

void RepeatFrames(const int16_t* in, int count, int times, int channels, int16_t* out) {
  if (times == 1 && channels == 1) {
    std::memcpy(out, in, sizeof(int16_t) * static_cast<size_t>(count > 0 ? count : 0));
    return;
  }
  const int width = times * channels;
  int i = 0;
#if defined(PTT_REPEAT_VECTOR)
  if (times == 1 && channels == 2) i = EightsOf<Doubled, 2>(in, count, out);
  if (times == 3 && channels == 1) i = EightsOf<Tripled, 3>(in, count, out);
  if (times == 3 && channels == 2) i = EightsOf<TripledStereo, 6>(in, count, out);
#endif
  for (; i < count; ++i) {
    for (int k = 0; k < width; ++k) out[i * width + k] = in[i];
  }
}
