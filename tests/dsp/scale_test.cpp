// The self-limiting output scale: unity at start, lowered once just far enough, never raised.
#include "dsp/scale.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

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

// Runs of outputs with overshoots at every position of the groups of eight and
// in the tail, some needing many steps, some exactly at the limit.
struct BlockCase {
  int32_t limit;
  int count;
  float spikeChance;
  float spikeSize;  // largest |y| of a spike; ordinary outputs stay within 1
};

TEST(ScaleBlock, EqualsScaleOutputInOrder) {
  const BlockCase cases[] = {
      {32766, 0, 0.0f, 0.0f},     {32767, 7, 0.3f, 2.0f},     {32766, 8, 0.2f, 1.2f},
      {32766, 17, 0.2f, 3.0f},    {32767, 1000, 0.0f, 0.0f},  {32766, 1000, 0.01f, 1.05f},
      {32767, 1000, 0.05f, 40.0f}, {32766, 961, 0.002f, 8.0f},
  };
  std::mt19937 random(5);
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  std::uniform_real_distribution<float> chance(0.0f, 1.0f);
  for (const BlockCase& c : cases) {
    for (int round = 0; round < 20; ++round) {
      std::vector<float> y(static_cast<size_t>(c.count));
      for (float& v : y) {
        v = chance(random) < c.spikeChance ? c.spikeSize * uniform(random) : uniform(random);
        if (chance(random) < 0.01f) v = static_cast<float>(c.limit) / 32767.0f;  // exactly at the limit
      }
      Umnov oneByOne{32767.0f, c.limit};
      Umnov block{32767.0f, c.limit};
      std::vector<int16_t> expected(y.size());
      std::vector<int16_t> got(y.size() + 1, 12345);
      for (size_t i = 0; i < y.size(); ++i) expected[i] = ScaleOutput(oneByOne, y[i]);
      ScaleBlock(block, y.data(), c.count, got.data());
      for (size_t i = 0; i < y.size(); ++i) {
        ASSERT_EQ(got[i], expected[i]) << "count " << c.count << " round " << round << " sample " << i;
      }
      EXPECT_EQ(got[y.size()], 12345) << "wrote past the block";
      EXPECT_EQ(block.umnov, oneByOne.umnov) << "count " << c.count << " round " << round;
    }
  }
}

}  // namespace
