// De-interleaving four windows' worth of inputs into two or three phases with
// SSE2 shuffles, for the x86-64 kernels. Included after FIR_LANES_TARGET.
#pragma once
#include <emmintrin.h>

namespace {

// p0 = in[0, 2, 4, 6], p1 = in[1, 3, 5, 7].
FIR_LANES_TARGET inline void SplitSse(const float* in, float* p0, float* p1) {
  const __m128 a = _mm_loadu_ps(in);
  const __m128 b = _mm_loadu_ps(in + 4);
  _mm_storeu_ps(p0, _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)));
  _mm_storeu_ps(p1, _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1)));
}

// p0 = in[0, 3, 6, 9], p1 = in[1, 4, 7, 10], p2 = in[2, 5, 8, 11].
FIR_LANES_TARGET inline void SplitSse(const float* in, float* p0, float* p1, float* p2) {
  const __m128 a = _mm_loadu_ps(in);
  const __m128 b = _mm_loadu_ps(in + 4);
  const __m128 c = _mm_loadu_ps(in + 8);
  const __m128 b2c1 = _mm_shuffle_ps(b, c, _MM_SHUFFLE(0, 1, 0, 2));   // b2 . c1 .
  const __m128 a1b0 = _mm_shuffle_ps(a, b, _MM_SHUFFLE(0, 0, 0, 1));   // a1 . b0 .
  const __m128 b3c2 = _mm_shuffle_ps(b, c, _MM_SHUFFLE(0, 2, 0, 3));   // b3 . c2 .
  const __m128 a2b1 = _mm_shuffle_ps(a, b, _MM_SHUFFLE(0, 1, 0, 2));   // a2 . b1 .
  _mm_storeu_ps(p0, _mm_shuffle_ps(a, b2c1, _MM_SHUFFLE(2, 0, 3, 0)));
  _mm_storeu_ps(p1, _mm_shuffle_ps(a1b0, b3c2, _MM_SHUFFLE(2, 0, 2, 0)));
  _mm_storeu_ps(p2, _mm_shuffle_ps(a2b1, c, _MM_SHUFFLE(3, 0, 2, 0)));
}

}  // namespace
