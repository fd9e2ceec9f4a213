// The self-limiting output scale of a filter site: starts at unity, only ever falls.
#pragma once
#include <cstdint>

#include "dsp/fir.h"

struct Umnov {
  float umnov = 32767.0f;  // scale from filter value to sample
  int32_t limit;           // largest |sample| accepted: 32766 or 32767
};

// Lowers the scale of the site by 1.0 until y fits the limit; returns the sample.
int16_t LowerScale(Umnov& site, float y);

// y * umnov truncated toward zero; while its magnitude is above the limit the
// scale falls by 1.0 and the product is formed again. Inline: it runs once per
// output sample. Audio thread: no allocation, no locks.
inline int16_t ScaleOutput(Umnov& site, float y) {
  const auto v = static_cast<int32_t>(y * site.umnov);
  if (v <= site.limit && v >= -site.limit) return static_cast<int16_t>(v);
  return LowerScale(site, y);
}

// ScaleOutput over y[0 .. count - 1] in order into out: eight at a time where
// none of the eight needs the scale lowered, else those eight one by one. The
// samples and the scale afterwards are exactly those of count ScaleOutput
// calls. Audio thread: no allocation, no locks.
void ScaleBlock(Umnov& site, const float* y, int count, int16_t* out);

// A filter site's whole path for a block: `count` normalised inputs through
// `filter`, every output through the site's scale into out[0 ..]. Returns the
// number of outputs (count / decimation, give or take the phase).
// Audio thread: no allocation, no locks.
int filter_scale_block(FirFilter& filter, Umnov& site, const float* in, int count, int16_t* out);
