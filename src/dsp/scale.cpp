// The self-limiting output scale: the rare path that lowers a site's scale.
#include "dsp/scale.h"

namespace {

// Single-precision product, truncated toward zero.
int32_t Scaled(float y, float umnov) { return static_cast<int32_t>(y * umnov); }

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

int filter_scale_block(FirFilter& filter, Umnov& site, const float* in, int count, int16_t* out) {
  constexpr int kChunk = 960;  // inputs filtered at a time [samples]
  float y[kChunk];
  int produced = 0;
  for (int done = 0; done < count; done += kChunk) {
    const int n = count - done < kChunk ? count - done : kChunk;
    const int outputs = filter_block(filter, y, in + done, n);
    for (int i = 0; i < outputs; ++i) out[produced + i] = ScaleOutput(site, y[i]);
    produced += outputs;
  }
  return produced;
}
