// Channel slots: ring rule, queue count, lap, claims by Kto and OutWave, the eleventh sender.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "audio/slots.h"
#include "dsp/coefficients.h"

namespace {

// Drives the slot functions on the global cirbuf: Kto finds or claims a slot for a sender, OutWave
// does the same and also stores a frame in its ring, and GetKolPack counts the frames queued
// there. ResetSlots runs before each test, so the first claim lands in slot 0, where the tests
// plant indices by hand. The two claims differ: OutWave starts an empty ring, Kto leaves the ring
// as it found it.
class SlotsTest : public testing::Test {
 protected:
  void SetUp() override { ResetSlots(); }

  // A frame whose every sample is `value`.
  static std::vector<Sample> Frame(Sample value) { return std::vector<Sample>(kFrameSamples, value); }
  // Returns OutWave's count, kFrameBytes for a stored frame and 0 for a refused one. The vector is
  // gone on return, so later Cell checks need the samples copied into the ring.
  static int Store(int sender, Sample value) {
    const auto frame = Frame(value);
    return OutWave(sender, frame.data(), kFrameBytes);
  }
  // One sample is enough to tell which frame a cell holds, since Frame fills all of them with one
  // value.
  static Sample Cell(int slot, int cell) { return cirbuf[slot].frames[cell][0]; }
};

}  // namespace

TEST(RingRule, WrapsAfter299) {
  const int cases[][2] = {{0, 1}, {1, 2}, {298, 299}, {299, 0}};
  for (const auto& c : cases) EXPECT_EQ(NextRingIndex(c[0]), c[1]) << c[0];
}

// The count is the steps from readIndex forward to writeIndex in a ring of 300: 298 to 2 passes
// 299, 0 and 1, so 4. It ranges from 0 to 299.
TEST_F(SlotsTest, QueuedFramesCountRingSteps) {
  // {readIndex, writeIndex, queued}
  const int cases[][3] = {{0, 0, 0}, {0, 1, 1}, {298, 2, 4}, {5, 4, 299}, {0, 299, 299}, {299, 0, 1}};
  for (const auto& c : cases) {
    cirbuf[3].readIndex = c[0];
    cirbuf[3].writeIndex = c[1];
    EXPECT_EQ(GetKolPack(3), c[2]) << c[0] << " " << c[1];
  }
}

TEST_F(SlotsTest, StoreAtCell299WrapsWriteIndex) {
  // This store makes the claim first; a claim after the indices are planted would reset them to 0.
  ASSERT_EQ(Store(40, 1), kFrameBytes);
  cirbuf[0].writeIndex = 299;
  cirbuf[0].readIndex = 299;
  EXPECT_EQ(Store(40, 77), kFrameBytes);
  EXPECT_EQ(Cell(0, 299), 77);
  EXPECT_EQ(cirbuf[0].writeIndex.load(), 0);
  EXPECT_EQ(GetKolPack(0), 1);
}

TEST_F(SlotsTest, WriterThatLapsTheReaderEmptiesTheRingAndOverwrites) {
  for (int i = 0; i < 299; ++i) ASSERT_EQ(Store(9, static_cast<Sample>(i + 1)), kFrameBytes);
  EXPECT_EQ(GetKolPack(0), 299);
  // The OutWave claim reset the ring: the first frame sits in cell 0.
  EXPECT_EQ(Cell(0, 0), 1);
  // The 300th frame goes into cell 299 and wraps writeIndex to 0, where readIndex still stands.
  // Equal indices mean empty, so a ring holds at most 299 frames.
  Store(9, 1000);
  EXPECT_EQ(GetKolPack(0), 0);
  EXPECT_EQ(cirbuf[0].writeIndex.load(), cirbuf[0].readIndex.load());
  Store(9, 1001);
  EXPECT_EQ(Cell(0, 0), 1001) << "the unplayed frame at the old readIndex is overwritten";
  EXPECT_EQ(Cell(0, 1), 2);
  EXPECT_EQ(GetKolPack(0), 1);
}

TEST_F(SlotsTest, OutWaveClaimStartsAnEmptyRingWithThreshold1) {
  // active stays 0 here, so the slot counts as free and the store below has to claim it.
  cirbuf[0].writeIndex = 17;
  cirbuf[0].readIndex = 9;
  cirbuf[0].playing = 1;
  cirbuf[0].idleTicks = 12;  // left by a released owner
  EXPECT_EQ(Store(5, 3), kFrameBytes);
  EXPECT_EQ(cirbuf[0].active.load(), 1);
  EXPECT_EQ(cirbuf[0].sender, 5);
  EXPECT_EQ(cirbuf[0].readIndex.load(), 0);
  EXPECT_EQ(cirbuf[0].writeIndex.load(), 1);
  EXPECT_EQ(cirbuf[0].playing.load(), 0);
  EXPECT_EQ(cirbuf[0].startThreshold.load(), 1);
  EXPECT_EQ(cirbuf[0].idleTicks, 0) << "a fresh idle count, not the released owner's";
  EXPECT_EQ(Cell(0, 0), 3);
}

TEST_F(SlotsTest, KtoClaimKeepsTheRingThePreviousOwnerLeft) {
  cirbuf[0].writeIndex = 17;
  cirbuf[0].readIndex = 9;
  cirbuf[0].startThreshold = 4;
  cirbuf[0].idleTicks = 11;
  EXPECT_EQ(Kto(300), 0);
  // The second call must find the claim of the first instead of taking slot 1.
  EXPECT_EQ(Kto(300), 0);
  EXPECT_EQ(cirbuf[0].active.load(), 1);
  // OutWave finds the Kto claim and appends at the old writeIndex.
  EXPECT_EQ(Store(300, 8), kFrameBytes);
  EXPECT_EQ(Cell(0, 17), 8);
  EXPECT_EQ(cirbuf[0].writeIndex.load(), 18);
  EXPECT_EQ(cirbuf[0].readIndex.load(), 9);
  EXPECT_EQ(cirbuf[0].startThreshold.load(), 4);
  EXPECT_EQ(cirbuf[0].idleTicks, 0) << "a fresh idle count, not the released owner's";
}

TEST_F(SlotsTest, FreshSlotClaimedByKtoHasThreshold1) {
  EXPECT_EQ(Kto(1), 0);
  EXPECT_EQ(cirbuf[0].startThreshold.load(), 1) << "one frame in hand from start-up on";
}

TEST_F(SlotsTest, EleventhSenderFindsNoSlotAndChangesNothing) {
  for (int s = 0; s < kSlotCount; ++s) ASSERT_EQ(Store(100 + s, 1), kFrameBytes);
  EXPECT_EQ(Kto(555), -1);
  EXPECT_EQ(Store(555, 2), 0);
  for (int k = 0; k < kSlotCount; ++k) {
    EXPECT_EQ(cirbuf[k].sender, 100 + k);
    EXPECT_EQ(cirbuf[k].writeIndex.load(), 1);
    EXPECT_EQ(Cell(k, 1), 0);
  }
  // Once one slot is released the same sender gets it.
  cirbuf[6].active = 0;
  EXPECT_EQ(Kto(555), 6);
}

TEST_F(SlotsTest, SenderIdsAreSixteenBitAndZeroIsOrdinary) {
  EXPECT_EQ(Kto(0), 0);   // free slots hold sender 0 too, but only active ones match
  EXPECT_EQ(Kto(7), 1);
  EXPECT_EQ(Kto(0), 0);
  // 65543 cut to 16 bits is 7, so this finds slot 1 again and leaves slot 2 for sender 65535.
  EXPECT_EQ(Kto(65536 + 7), 1);
  EXPECT_EQ(Kto(65535), 2);
}

TEST_F(SlotsTest, OutWaveLengthRule) {
  ASSERT_EQ(Store(1, 5), kFrameBytes);
  const Sample shortFrame[2] = {9, 9};
  // Two samples are 4 bytes, and the result is that length. A short frame still uses up a whole
  // cell, which is why writeIndex is 2 below.
  EXPECT_EQ(OutWave(1, shortFrame, 4), 4);
  EXPECT_EQ(cirbuf[0].frames[1][1], 9);
  EXPECT_EQ(cirbuf[0].frames[1][2], 0) << "the rest of the cell is left as it was";
  const std::vector<Sample> longFrame(kFrameSamples + 1, 3);
  EXPECT_EQ(OutWave(1, longFrame.data(), kFrameBytes + 2), 0);
  EXPECT_EQ(OutWave(2, longFrame.data(), kFrameBytes + 2), 0);
  EXPECT_EQ(cirbuf[0].writeIndex.load(), 2);
  EXPECT_EQ(cirbuf[1].active.load(), 0) << "a refused frame claims no slot";
}

TEST_F(SlotsTest, InitSetsUpEverySlotFilter) {
  for (const ChannelSlot& slot : cirbuf) {
    EXPECT_EQ(slot.filter.taps, 64);
    EXPECT_EQ(slot.filter.decimation, 1);
    EXPECT_EQ(slot.filter.writeIndex, 64);
    EXPECT_EQ(slot.filter.phase, 0);
    EXPECT_EQ(std::memcmp(slot.filter.coeffs, coef_fil_16000_4_1, sizeof(float) * 64), 0);
    // The 64 taps fill entries 0 to 63; the entry after them must be zero.
    EXPECT_EQ(slot.filter.coeffs[64], 0.0f);
    EXPECT_EQ(slot.active.load(), 0);
    EXPECT_EQ(slot.startThreshold.load(), 1);
  }
}
