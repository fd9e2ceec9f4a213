// The virtual sound card's pointer rules, clock arithmetic and WAV header, as functions.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tempdir.h"
#include "vsound_clock.h"
#include "vsound_faults.h"
#include "vsound_position.h"
#include "wav.h"

// Checks the sound card's arithmetic with fixed numbers instead of a running clock: where the
// pointer stands, when a transfer becomes ready, how frames convert to nanoseconds, and when a
// fault begins or ends. The functions get time and positions as arguments, so cases can sit
// exactly on an edge. Only the WAV test touches a file, in a temporary directory.
TEST(VsoundPosition, CaptureOverrunsWhenAFullBufferIsUnread) {
  struct Case {
    uint64_t elapsed, appl;
    DevicePosition want;
  };
  // The buffer is 640 frames: 639 unread still fit, 640 are an overrun. After 5000 frames with 320
  // read the pointer stops at 320 + 640 = 960.
  const Case cases[] = {
      {0, 0, {0, false}},       {639, 0, {639, false}}, {640, 0, {640, true}},
      {5000, 320, {960, true}}, {900, 320, {900, false}},
  };
  for (const Case& c : cases) {
    DevicePosition p = CapturePosition(c.elapsed, c.appl, 640, true);
    EXPECT_EQ(p.hw, c.want.hw) << c.elapsed << " " << c.appl;
    EXPECT_EQ(p.xrun, c.want.xrun) << c.elapsed << " " << c.appl;
    DevicePosition held = CapturePosition(c.elapsed, c.appl, 640, false);
    EXPECT_EQ(held.hw, c.want.hw) << c.elapsed << " " << c.appl;
    EXPECT_FALSE(held.xrun) << c.elapsed << " " << c.appl;
  }
}

TEST(VsoundPosition, PlaybackUnderrunsOnceEverythingIsPlayedUnlessDraining) {
  EXPECT_EQ(PlaybackPosition(100, 320, false).hw, 100u);
  EXPECT_FALSE(PlaybackPosition(319, 320, false).xrun);
  DevicePosition under = PlaybackPosition(400, 320, false);
  EXPECT_EQ(under.hw, 320u);  // never plays past what was written
  EXPECT_TRUE(under.xrun);
  // While draining, running out of frames is the expected end and no underrun.
  EXPECT_FALSE(PlaybackPosition(400, 320, true).xrun);
}

TEST(VsoundPosition, ReadyPositions) {
  EXPECT_EQ(CaptureReadyAt(320, 160), 480u);
  EXPECT_EQ(PlaybackReadyAt(1000, 1280, 320), 40u);  // 280 free, 40 more needed
  // Here 1180 frames are free; 100 + 320 - 1280 would wrap in unsigned arithmetic, so the result
  // has to stop at 0.
  EXPECT_EQ(PlaybackReadyAt(100, 1280, 320), 0u);   // room already
}

TEST(VsoundPosition, PointerMovesByWholePeriods) {
  EXPECT_EQ(PointerAt(0, 160), 0u);
  EXPECT_EQ(PointerAt(159, 160), 0u);
  EXPECT_EQ(PointerAt(481, 160), 480u);
  EXPECT_EQ(NextPeriodBoundary(481, 160), 640u);
  EXPECT_EQ(NextPeriodBoundary(480, 160), 480u);
}

TEST(VsoundClock, NsUntilIsTheFirstInstantOfAFrame) {
  for (double fps : {8000.0, 16000.0, 44100.0, 48000.0 * 4, 44100.0 * 0.5}) {
    for (uint64_t frames : {1ull, 882ull, 44100ull, 123456789ull}) {
      // The time has to be rounded up: at 44100 frames per second one frame lasts 22675.7 ns, so
      // 22676 gives 1 frame and 22675 still 0.
      int64_t ns = NsUntil(frames, fps);
      EXPECT_EQ(FramesAfter(ns, fps), frames) << fps << " " << frames;
      EXPECT_LT(FramesAfter(ns - 1, fps), frames) << fps << " " << frames;
    }
  }
  EXPECT_EQ(FramesAfter(-5, 16000), 0u);
  EXPECT_EQ(FramesAfter(20000000, 16000), 320u);  // 20 ms
}

TEST(VsoundWav, HeaderReadsBackAndSkipsForeignChunks) {
  TempDir dir;
  uint8_t header[kWavHeaderBytes];
  FormatWavHeader(44100, 2, 882 * 4, header);
  // A LIST chunk of odd length (padded) between "fmt " and "data".
  std::string file(reinterpret_cast<char*>(header), 36);
  // Four bytes of name, four of size (3), three of content and one of padding make 12. The length
  // is passed because the literal contains zero bytes.
  file += std::string("LIST\x03\0\0\0abc\0", 12);
  file += std::string(reinterpret_cast<char*>(header) + 36, 8) + std::string(882 * 4, '\x11');
  dir.Write("x.wav", file);
  int fd = open(dir.File("x.wav").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(LooksLikeWav(reinterpret_cast<const uint8_t*>(file.data()), file.size()));
  WavInfo info;
  ASSERT_TRUE(ReadWavInfo(fd, file.size(), &info));
  close(fd);
  EXPECT_EQ(info.rate, 44100u);
  EXPECT_EQ(info.channels, 2u);
  EXPECT_EQ(info.bitsPerSample, 16u);
  EXPECT_EQ(info.formatTag, 1);
  EXPECT_EQ(info.dataOffset, 36u + 12u + 8u);
  EXPECT_EQ(info.dataBytes, 882u * 4u);
}

TEST(VsoundFaults, SuspendHoldsForItsTimeOrForEver) {
  EXPECT_EQ(SuspendEndNs(1000, 0, false), 1000);
  EXPECT_EQ(SuspendEndNs(1000, 500, false), 1000 + 500000000);
  EXPECT_EQ(SuspendEndNs(1000, 500, true), kForever);
  // 2^44 ms are about 1.76e19 ns, more than the 9.2e18 an int64_t holds.
  EXPECT_EQ(SuspendEndNs(int64_t{1} << 50, int64_t{1} << 44, false), kForever);  // would overflow
}

TEST(VsoundFaults, PositionsCountFromTheirFrame) {
  EXPECT_FALSE(FramesReached(5000, -1));  // no fault
  EXPECT_TRUE(FramesReached(0, 0));
  EXPECT_FALSE(FramesReached(959, 960));
  // The fault is due at its frame, not one later: 960 means after three blocks of 320.
  EXPECT_TRUE(FramesReached(960, 960));
}
