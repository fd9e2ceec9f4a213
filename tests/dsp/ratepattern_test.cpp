// The 44.1/48 kHz slot pattern: marked slots, capture walk, playback walk.
#include "dsp/ratepattern.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(SlotPattern, MarksSeventyEightSlotsWithGapsOf12Or13) {
  std::vector<int> marked;
  for (int j = 0; j < kGridSlots; ++j) {
    ASSERT_LE(dec48_441[j], 1);
    if (dec48_441[j] == 1) marked.push_back(j);
  }
  ASSERT_EQ(marked.size(), 78u);
  for (size_t i = 0; i < marked.size(); ++i) {
    EXPECT_EQ(marked[i], 6 + static_cast<int>(160 * i / 13)) << "mark " << i;
    if (i > 0) {
      const int gap = marked[i] - marked[i - 1];
      EXPECT_TRUE(gap == 12 || gap == 13) << "mark " << i << " gap " << gap;
    }
  }
  for (int j : {6, 18, 30, 42, 55, 941, 953}) EXPECT_EQ(dec48_441[j], 1) << "slot " << j;
  for (int j : {0, 5, 7, 43, 54, 954, 959}) EXPECT_EQ(dec48_441[j], 0) << "slot " << j;
}

TEST(SlotPattern, CaptureWalkNamedSlots) {
  const struct {
    int slot;
    int sample;
  } cases[] = {{0, 0}, {5, 5}, {6, 6}, {7, 6}, {8, 7}, {954, 876}, {955, 877}, {959, 881}};
  for (const auto& c : cases) EXPECT_EQ(capture441_sample[c.slot], c.sample) << "slot " << c.slot;
}

// Every sample is taken once, and twice exactly when its slot is marked.
TEST(SlotPattern, CaptureWalkUsesEverySample) {
  std::vector<int> uses(kGridSamples, 0);
  for (int j = 0; j < kGridSlots; ++j) {
    ASSERT_LT(capture441_sample[j], kGridSamples);
    if (j > 0) {
      ASSERT_EQ(capture441_sample[j], capture441_sample[j - 1] + (dec48_441[j - 1] == 0 ? 1 : 0))
          << "slot " << j;
    }
    ++uses[capture441_sample[j]];
  }
  int doubled = 0;
  for (int s = 0; s < kGridSamples; ++s) {
    ASSERT_TRUE(uses[s] == 1 || uses[s] == 2) << "sample " << s;
    doubled += uses[s] == 2 ? 1 : 0;
  }
  EXPECT_EQ(doubled, 78);
}

// Sample i of a 16 kHz frame is offered to slots 3i .. 3i + 2.
TEST(SlotPattern, PlaybackWalkGives882Outputs) {
  std::vector<int> emitted(kGridSlots / 3, 0);
  int outputs = 0;
  for (int slot = 0; slot < kGridSlots; ++slot) {
    if (!playback441_emits(slot)) continue;
    ++emitted[slot / 3];
    ++outputs;
  }
  EXPECT_EQ(outputs, kGridSamples);
  EXPECT_EQ(emitted[0], 3);
  EXPECT_EQ(emitted[1], 3);
  EXPECT_EQ(emitted[2], 2);  // slot 6 is marked
  EXPECT_EQ(emitted[319], 3);
}

// Output by output, the playback walk holds the sample of each emitting slot in turn.
TEST(SlotPattern, PlaybackWalkByOutput) {
  int o = 0;
  for (int slot = 0; slot < kGridSlots; ++slot) {
    if (!playback441_emits(slot)) continue;
    ASSERT_EQ(playback441_sample[o], slot / 3) << "output " << o;
    ++o;
  }
  const struct {
    int output;
    int sample;
  } cases[] = {{0, 0}, {5, 1}, {6, 2}, {7, 2}, {8, 3}, {880, 319}, {881, 319}};
  for (const auto& c : cases) EXPECT_EQ(playback441_sample[c.output], c.sample) << "output " << c.output;
}

}  // namespace
