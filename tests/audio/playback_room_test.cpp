// The playback loop waits for room before it decides its block. After a wait
// the device has played a whole period since the buffer was last full, so a
// block decided then goes out behind at most buffer - period frames: the same
// time at every rate. Deciding before the wait (the silence block of the last
// cycle still to be written) puts another 160 frames ahead of it, 10 ms at
// 16 kHz but 3.3 ms at 48 kHz.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "audio/mixer.h"
#include "audio/stream.h"
#include "config/settings.h"
#include "shared/health.h"
#include "shared/runstate.h"
#include "tempdir.h"
#include "vsound_config.h"

namespace {

struct RoomCase {
  const char* title;
  int32_t rate;
  int32_t channels;
  int32_t bufferMs;             // the init.ini field; 0: none
  snd_pcm_sframes_t buffer;     // [frames] what the set-up leaves on the card
  snd_pcm_sframes_t period;     // [frames]
};

void PrintTo(const RoomCase& c, std::ostream* os) { *os << c.title; }

const RoomCase kRoomCases[] = {
    {"At40Ms16000", 16000, 1, 40, 640, 320},
    {"At40Ms44100", 44100, 2, 40, 1764, 882},
    {"At40Ms48000", 48000, 2, 40, 1920, 960},
    {"Default16000", 16000, 1, 0, 1280, 320},
    {"Default48000", 48000, 2, 0, 1280, 640},
};

class PlaybackRoomTest : public ::testing::TestWithParam<RoomCase> {
 protected:
  void SetUp() override {
    ResetSettings();
    Set(STOP, 0);
    VsoundDevice card;
    UseVsoundConfig(WriteVsoundConfig(dir_.path(), {card}));
  }
  void TearDown() override { ResetSettings(); }

  TempDir dir_;
};

// The mixer's silent cycles: wait for room, decide, write 160 frames. Every
// decision that followed a wait sees at most buffer - period frames queued
// (a late thread sees fewer, never more), and every decision has room for
// the silence block.
TEST_P(PlaybackRoomTest, DecisionAfterAWaitHasOnePeriodPlayed) {
  const RoomCase& c = GetParam();
  OUT_RATE = c.rate;
  OUT_CHANNELS = c.channels;
  OutBufferMs = c.bufferMs;
  AudioStream stream;
  StartStream(stream, AudioDirection::kPlayback);
  testing::internal::CaptureStdout();
  snd_pcm_t* pcm = StreamDevice(stream, 0);
  testing::internal::GetCapturedStdout();
  ASSERT_NE(pcm, nullptr);
  snd_pcm_uframes_t buffer = 0;
  snd_pcm_uframes_t period = 0;
  ASSERT_EQ(snd_pcm_get_params(pcm, &buffer, &period), 0);
  ASSERT_EQ(static_cast<snd_pcm_sframes_t>(buffer), c.buffer);
  ASSERT_EQ(static_cast<snd_pcm_sframes_t>(period), c.period);

  const std::vector<Sample> silence(static_cast<size_t>(kSilenceFrames * c.channels), 0);
  constexpr int kJudged = 6;  // waits judged, about 120 ms of the card's time
  int waits = 0, judged = 0;
  while (judged < kJudged && waits < 10 * kJudged) {
    const bool mustWait = snd_pcm_avail_update(pcm) < kSilenceFrames;
    StreamAwaitRoom(stream, kSilenceFrames);
    snd_pcm_sframes_t delay = 0;
    // An underrun of a busy machine leaves nothing queued: nothing to check.
    if (snd_pcm_delay(pcm, &delay) == 0 && delay > 0) {
      SCOPED_TRACE(waits);
      EXPECT_LE(delay, c.buffer - kSilenceFrames);
      if (mustWait) {
        EXPECT_LE(delay, c.buffer - c.period);
        ++judged;
      }
    }
    if (mustWait) ++waits;
    StreamBlock(stream, const_cast<Sample*>(silence.data()), kSilenceFrames);
  }
  EndStream(stream);
  if (judged == 0) GTEST_SKIP() << "the device underran after every one of " << waits << " waits";
}

// A device that stops playing while the loop waits for room has stalled once
// kStallMs have passed in all: the write that follows the wait counts on from
// it (one more vain step) instead of waiting kStallMs again.
TEST(PlaybackRoomStall, TheWriteCountsOnFromTheWaitForRoom) {
  ResetSettings();
  Set(STOP, 0);
  TempDir dir;
  VsoundDevice card;
  card.stallAt = 1600;  // [frames] the pointer stops after five 16 kHz blocks
  UseVsoundConfig(WriteVsoundConfig(dir.path(), {card}));
  AudioStream stream;
  StartStream(stream, AudioDirection::kPlayback);
  testing::internal::CaptureStdout();
  ASSERT_NE(StreamDevice(stream, 0), nullptr);
  const std::vector<Sample> silence(kSilenceFrames, 0);
  Sample* block = const_cast<Sample*>(silence.data());
  // Silence until a wait for room passes a whole kStallMs in vain.
  for (int cycles = 0; stream.waitedMs < kStallMs; ++cycles) {
    ASSERT_LT(cycles, 1000) << "the device never stalled";
    StreamAwaitRoom(stream, kSilenceFrames);
    if (stream.waitedMs < kStallMs) {
      ASSERT_TRUE(StreamBlock(stream, block, kSilenceFrames));
    }
  }
  const uint32_t beatsBefore = LoopBeat[kPlaybackLoop].load();
  EXPECT_FALSE(StreamBlock(stream, block, kSilenceFrames));
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(stream.pcm, nullptr) << "a stalled device is closed";
  EXPECT_LE(LoopBeat[kPlaybackLoop].load() - beatsBefore, 1u) << "the write waited kStallMs again";
  EndStream(stream);
  ResetSettings();
}

INSTANTIATE_TEST_SUITE_P(Rates, PlaybackRoomTest, ::testing::ValuesIn(kRoomCases),
                         [](const ::testing::TestParamInfo<RoomCase>& info) {
                           return std::string(info.param.title);
                         });

}  // namespace
