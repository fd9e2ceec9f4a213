// One wake-up per block: the set-up asks for a period of one 20 ms block and
// an avail_min of one period, so that one wait and one transfer move a block.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "audio/device.h"
#include "config/settings.h"
#include "tempdir.h"
#include "vsound_config.h"

namespace {

struct PeriodCase {
  const char* title;
  AudioDirection direction;
  int32_t rate;
  int32_t channels;
  int32_t bufferMs;  // the init.ini field; 0: none
  snd_pcm_uframes_t buffer;  // what the device is left with [frames]
  snd_pcm_uframes_t period;
};

void PrintTo(const PeriodCase& c, std::ostream* os) { *os << c.title; }

constexpr auto kIn = AudioDirection::kCapture;
constexpr auto kOut = AudioDirection::kPlayback;

const PeriodCase kPeriodCases[] = {
    // Without the field: 640 capture frames (at least two blocks) and 1280 playback frames.
    {"Capture16000", kIn, 16000, 1, 0, 640, 320},
    {"Capture44100", kIn, 44100, 2, 0, 1764, 882},
    {"Capture48000", kIn, 48000, 2, 0, 1920, 960},
    {"Playback16000", kOut, 16000, 1, 0, 1280, 320},
    // 1280 frames hold no two 960-frame periods: the nearest the card offers.
    {"Playback48000TakesTheNearestPeriod", kOut, 48000, 2, 0, 1280, 640},
    // The field: the same time at every rate.
    {"Capture48000At80Ms", kIn, 48000, 1, 80, 3840, 960},
    {"Playback16000At40Ms", kOut, 16000, 1, 40, 640, 320},
    {"Playback44100At40Ms", kOut, 44100, 2, 40, 1764, 882},
    {"Playback48000At60Ms", kOut, 48000, 2, 60, 2880, 960},
};

class WakeupTest : public ::testing::TestWithParam<PeriodCase> {
 protected:
  void SetUp() override {
    ResetSettings();
    VsoundDevice card;
    UseVsoundConfig(WriteVsoundConfig(dir_.path(), {card}));
  }
  void TearDown() override { ResetSettings(); }

  // Sets the card up as the audio thread does, quietly.
  snd_pcm_t* Open(const PeriodCase& c) {
    const bool capture = c.direction == kIn;
    (capture ? IN_RATE : OUT_RATE) = c.rate;
    (capture ? IN_CHANNELS : OUT_CHANNELS) = c.channels;
    (capture ? InBufferMs : OutBufferMs) = c.bufferMs;
    testing::internal::CaptureStdout();
    snd_pcm_t* pcm = SetupAudioDevice(c.direction);
    testing::internal::GetCapturedStdout();
    return pcm;
  }

  TempDir dir_;
};

TEST_P(WakeupTest, PeriodIsOneBlockAndAvailMinOnePeriod) {
  const PeriodCase& c = GetParam();
  snd_pcm_t* pcm = Open(c);
  ASSERT_NE(pcm, nullptr);
  snd_pcm_uframes_t buffer = 0;
  snd_pcm_uframes_t period = 0;
  ASSERT_EQ(snd_pcm_get_params(pcm, &buffer, &period), 0);
  EXPECT_EQ(buffer, c.buffer);
  EXPECT_EQ(period, c.period);
  snd_pcm_sw_params_t* sw = nullptr;
  ASSERT_EQ(snd_pcm_sw_params_malloc(&sw), 0);
  ASSERT_EQ(snd_pcm_sw_params_current(pcm, sw), 0);
  snd_pcm_uframes_t availMin = 0;
  snd_pcm_sw_params_get_avail_min(sw, &availMin);
  snd_pcm_sw_params_free(sw);
  EXPECT_EQ(availMin, c.period);
  snd_pcm_close(pcm);
}

INSTANTIATE_TEST_SUITE_P(Rates, WakeupTest, ::testing::ValuesIn(kPeriodCases),
                         [](const ::testing::TestParamInfo<PeriodCase>& info) {
                           return std::string(info.param.title);
                         });

// The loop's own pattern on the running card: wait for the device, then move
// one block. With a period of one block every wait is followed by a transfer
// that moves the whole block in one call: one wake-up per block.
class OneCallPerBlockTest : public WakeupTest {};

TEST_P(OneCallPerBlockTest, EveryWaitMovesAWholeBlock) {
  const PeriodCase& c = GetParam();
  snd_pcm_t* pcm = Open(c);
  ASSERT_NE(pcm, nullptr);
  const int frames = BlockFrames(c.rate);
  std::vector<int16_t> block(static_cast<size_t>(frames * c.channels));
  const bool capture = c.direction == kIn;
  if (capture) {
    ASSERT_EQ(snd_pcm_start(pcm), 0);
  } else {
    // Fill the buffer: from now on the card takes a block per period.
    while (snd_pcm_writei(pcm, block.data(), static_cast<snd_pcm_uframes_t>(frames)) > 0) {
    }
  }
  constexpr int kBlocks = 8;
  for (int i = 0; i < kBlocks; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(snd_pcm_wait(pcm, 5000), 1);
    const auto count = static_cast<snd_pcm_uframes_t>(frames);
    const snd_pcm_sframes_t moved = capture ? snd_pcm_readi(pcm, block.data(), count)
                                            : snd_pcm_writei(pcm, block.data(), count);
    ASSERT_EQ(moved, frames);
  }
  snd_pcm_close(pcm);
}

// The cases whose period is one block.
std::vector<PeriodCase> BlockPeriodCases() {
  std::vector<PeriodCase> cases;
  for (const PeriodCase& c : kPeriodCases)
    if (c.period == static_cast<snd_pcm_uframes_t>(BlockFrames(c.rate))) cases.push_back(c);
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Rates, OneCallPerBlockTest, ::testing::ValuesIn(BlockPeriodCases()),
                         [](const ::testing::TestParamInfo<PeriodCase>& info) {
                           return std::string(info.param.title);
                         });

}  // namespace
