// Device frames from samples: every repeat and channel count, vector steps and tails.
#include "dsp/repeat.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Counts around the eight samples of a vector step, and a whole 16 kHz frame.
TEST(RepeatFrames, EachSampleTimesFramesOfEqualChannels) {
  std::vector<int16_t> in(321);
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<int16_t>(i * 2477 - 32768);
  for (int times : {1, 2, 3}) {
    for (int channels : {1, 2}) {
      for (int count : {0, 1, 7, 8, 9, 15, 16, 17, 320, 321}) {
        const int width = times * channels;
        std::vector<int16_t> out(static_cast<size_t>(count * width) + 1, 99);
        RepeatFrames(in.data() + 0, count, times, channels, out.data());
        for (int i = 0; i < count; ++i) {
          for (int k = 0; k < width; ++k)
            ASSERT_EQ(out[i * width + k], in[i]) << times << "x" << channels << " count " << count
                                                 << " sample " << i << " copy " << k;
        }
        EXPECT_EQ(out.back(), 99) << times << "x" << channels << " count " << count;
      }
    }
  }
}

}  // namespace
