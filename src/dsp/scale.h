// The self-limiting output scale of a filter site: starts at unity, only ever falls.
#pragma once
#include <cstdint>

struct Umnov {
  float umnov = 32767.0f;  // scale from filter value to sample
  int32_t limit;           // largest |sample| accepted: 32766 or 32767
};

// y * umnov truncated toward zero; while its magnitude is above the limit the
// scale falls by 1.0 and the product is formed again.
int16_t ScaleOutput(Umnov& site, float y);
