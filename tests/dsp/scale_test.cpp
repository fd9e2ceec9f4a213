// The self-limiting output scale: unity at start, lowered once just far enough, never raised.
#include "dsp/scale.h"

#include <gtest/gtest.h>

namespace {

struct ScaleCase {
  int32_t limit;
  float y;
  int16_t sample;
  float umnovAfter;
};

TEST(ScaleOutput, FirstOutputAtAFreshSite) {
  const ScaleCase cases[] = {
      {32766, 1.5f, 32766, 21844.0f},   {32767, 1.5f, 32767, 21845.0f},
      {32766, -1.5f, -32766, 21844.0f}, {32767, -1.5f, -32767, 21845.0f},
      {32766, 0.5f, 16383, 32767.0f},   {32767, 0.5f, 16383, 32767.0f},
      {32766, 1.0f, 32766, 32766.0f},   {32767, 1.0f, 32767, 32767.0f},
      {32766, 0.0f, 0, 32767.0f},       {32767, -0.99999f, -32766, 32767.0f},
  };
  for (const ScaleCase& c : cases) {
    Umnov site{32767.0f, c.limit};
    EXPECT_EQ(ScaleOutput(site, c.y), c.sample) << "limit " << c.limit << " y " << c.y;
    EXPECT_EQ(site.umnov, c.umnovAfter) << "limit " << c.limit << " y " << c.y;
  }
}

TEST(ScaleOutput, LaterOutputsKeepTheLoweredScale) {
  Umnov site{32767.0f, 32766};
  ScaleOutput(site, 1.5f);
  EXPECT_EQ(ScaleOutput(site, 0.5f), 10922);  // 0.5 * 21844
  EXPECT_EQ(ScaleOutput(site, -0.25f), -5461);
  EXPECT_EQ(site.umnov, 21844.0f);
  // A smaller overshoot than before needs no further step.
  EXPECT_EQ(ScaleOutput(site, 1.4f), static_cast<int16_t>(1.4f * 21844.0f));
  EXPECT_EQ(site.umnov, 21844.0f);
}

TEST(ScaleOutput, SitesAreIndependent) {
  Umnov a{32767.0f, 32766};
  Umnov b{32767.0f, 32766};
  ScaleOutput(a, 2.0f);
  EXPECT_EQ(a.umnov, 16383.0f);
  EXPECT_EQ(ScaleOutput(b, 0.5f), 16383);
  EXPECT_EQ(b.umnov, 32767.0f);
}

}  // namespace
