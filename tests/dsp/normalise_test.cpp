// Block conversion of samples into filter inputs against normalise, every 16-bit value.
#include "dsp/normalise.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "dsp/codecs.h"

namespace {

// Every sample value once, in an order that puts each value in every lane
// position somewhere: -32768 .. 32767.
std::vector<int16_t> EverySample() {
  std::vector<int16_t> all(65536);
  for (int v = 0; v < 65536; ++v) all[static_cast<size_t>(v)] = static_cast<int16_t>(v - 32768);
  return all;
}

bool SameBits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST(NormaliseBlock, EqualsNormaliseForEveryValueStrideAndTail) {
  const std::vector<int16_t> all = EverySample();
  for (int stride : {1, 2, 3}) {
    for (int offset : {0, 1, 5}) {  // counts that end inside a group of four
      const int count = (65536 - offset) / stride - offset;
      std::vector<float> out(static_cast<size_t>(count) + 1, -9.0f);
      NormaliseBlock(all.data() + offset, stride, count, out.data());
      for (int i = 0; i < count; ++i) {
        ASSERT_TRUE(SameBits(out[i], normalise(all[offset + i * stride])))
            << "stride " << stride << " offset " << offset << " index " << i;
      }
      EXPECT_EQ(out[count], -9.0f) << "wrote past the block";
    }
  }
}

TEST(NormaliseDoubled, EverySampleTwiceInOrder) {
  const std::vector<int16_t> all = EverySample();
  for (int count : {65536, 65535, 3, 0}) {
    std::vector<float> out(2 * static_cast<size_t>(count) + 1, -9.0f);
    NormaliseDoubled(all.data(), count, out.data());
    for (int i = 0; i < count; ++i) {
      ASSERT_TRUE(SameBits(out[2 * i], normalise(all[i]))) << "count " << count << " index " << i;
      ASSERT_TRUE(SameBits(out[2 * i + 1], normalise(all[i]))) << "count " << count << " index " << i;
    }
    EXPECT_EQ(out[2 * static_cast<size_t>(count)], -9.0f) << "wrote past the block";
  }
}

}  // namespace
