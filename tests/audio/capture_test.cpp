// Capture decisions: VOX, gain control, the transmit gate, conversion and the six formats.
#include "audio/capture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "capture_state.h"
#include "config/settings.h"
#include "dsp/codecs.h"
#include "dsp/coefficients.h"
#include "dsp/filterbank.h"
#include "dsp/ratepattern.h"
#include "dsp/scale.h"
#include "shared/runstate.h"

namespace {

// These tests drive CaptureBlock and its helpers directly, without a sound card. A block is loaded
// into a CaptureBuffer, and the call returns the datagram's length, or 0 when nothing is to be
// sent, leaving header and payload in that same buffer. ReferencePath computes the expected bytes
// with its own filters and scales, which must see the same sent blocks in the same order as the
// code under test. Settings, filters and gain are globals, so the fixtures reset them before each
// test, and loops over cases that depend on them set them again.
int Frames(int rate) { return rate == 16000 ? 320 : rate == 44100 ? 882 : 960; }

// A loud left channel (a 300 Hz square near full scale with noise: its
// filtered overshoot drives the scales down) and a quiet, different right one.
std::vector<int16_t> TestBlock(int rate, int channels, int blockIndex, uint32_t& seed) {
  const int frames = Frames(rate);
  std::vector<int16_t> block(static_cast<size_t>(frames * channels));
  for (int i = 0; i < frames; ++i) {
    // Time runs on from block to block, so the waves have no break at a block's edge that would
    // depend on the block size.
    const double t = (blockIndex * frames + i) / static_cast<double>(rate);
    seed = seed * 1664525u + 1013904223u;
    const int noise = static_cast<int>(seed >> 22) - 512;  // -512 .. 511
    const int square = std::sin(2 * M_PI * 300 * t) >= 0 ? 32000 : -32000;
    // The extremes are 32000 + 511 = 32511 and -32000 - 512 = -32512, so the sum fits 16 bits
    // without wrapping.
    block[static_cast<size_t>(i * channels)] = static_cast<int16_t>(square + noise);
    if (channels == 2) {
      block[static_cast<size_t>(i * 2 + 1)] =
          static_cast<int16_t>(1200 * std::sin(2 * M_PI * 1700 * t));
    }
  }
  return block;
}

// The conversion written out plainly, on filters and scales of its own.
struct ReferencePath {
  std::unique_ptr<FirFilter> capture = std::make_unique<FirFilter>();
  std::unique_ptr<FirFilter> band = std::make_unique<FirFilter>();
  Umnov captureSite{32767.0f, 32766};
  Umnov bandSite{32767.0f, 32766};

  ReferencePath(int rate, int format) {
    filter_setup(*capture, 3, rate == 44100 ? coef_fil_48000_5 : coef_fil_48000_8);
    filter_setup(*band, 2, coef_fil_16000_4);
    // Format 25 alone gets the higher limit on the second stage; the 48 kHz stage keeps 32766 for
    // every format.
    if (format == 25) bandSite.limit = 32767;
  }

  void Run(FirFilter& filter, Umnov& site, int16_t x, std::vector<int16_t>& out) {
    float y = 0.0f;
    // filter_run returns nonzero when an output sample is due. With a factor of 3, 960 inputs give
    // 320 outputs; the band filter's factor of 2 then turns 320 into 160.
    if (filter_run(filter, y, normalise(x)) != 0) out.push_back(ScaleOutput(site, y));
  }

  std::vector<int16_t> To16k(const std::vector<int16_t>& block, int rate, int channels) {
    std::vector<int16_t> frame;
    if (rate == 16000) {
      // At 16 kHz the left channel is copied as it is, with no filter and no scale.
      for (int i = 0; i < 320; ++i) frame.push_back(block[static_cast<size_t>(i * channels)]);
    } else if (rate == 48000) {
      for (int i = 0; i < 960; ++i) {
        Run(*capture, captureSite, block[static_cast<size_t>(i * channels)], frame);
      }
    } else {
      // Slot 0 takes sample 0; a marked slot makes the next slot take its sample again.
      int sample = 0;
      // There are 960 slots but 882 samples per channel, so at least 78 slots must reuse a sample
      // for the index to stay inside the block. The 44.1 kHz input then decimates by 3 just as 48
      // kHz does.
      for (int slot = 0; slot < 960; ++slot) {
        Run(*capture, captureSite, block[static_cast<size_t>(sample * channels)], frame);
        if (dec48_441[slot] == 0) ++sample;
      }
    }
    return frame;
  }

  std::vector<uint8_t> Datagram(const std::vector<int16_t>& block, int rate, int channels,
                                int format) {
    std::vector<int16_t> frame = To16k(block, rate, channels);
    // Formats from 25 up carry 8 kHz sound, so the 16 kHz frame passes through the second filter
    // and is halved before encoding.
    if (format >= 25) {
      std::vector<int16_t> half;
      for (int16_t s : frame) Run(*band, bandSite, s, half);
      frame = half;
    }
    std::vector<uint8_t> datagram = {static_cast<uint8_t>(format), 0, 0, 0};
    for (int16_t s : frame) {
      if (format == 21 || format == 25) {
        datagram.push_back(static_cast<uint8_t>(s & 0xFF));
        datagram.push_back(static_cast<uint8_t>((s >> 8) & 0xFF));
      } else if (format == 22 || format == 26) {
        datagram.push_back(ulaw_encode(s));
      } else {
        datagram.push_back(lin8_encode(s));
      }
    }
    return datagram;
  }
};

// The bytes are read from the start of the struct, so they cover the header and the payload behind
// it. The payload overwrites the input samples, which is why each block has to be loaded afresh.
std::vector<uint8_t> Sent(const CaptureBuffer& buffer, int length) {
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&buffer);
  return std::vector<uint8_t>(bytes, bytes + length);
}

void Load(CaptureBuffer& buffer, const std::vector<int16_t>& block) {
  std::memcpy(buffer.samples, block.data(), block.size() * sizeof(int16_t));
}

// The count is in samples, not frames: a 20 ms stereo block at 16 kHz needs 640.
void Fill(CaptureBuffer& buffer, int count, int16_t value) {
  for (int i = 0; i < count; ++i) buffer.samples[i] = value;
}

class CaptureTest : public ::testing::Test {
 protected:
  void SetUp() override { FreshCaptureState(); }
  CaptureBuffer buffer{};
};

using Combination = std::tuple<int, int, int>;  // format, rate, channels

class FormatTest : public ::testing::TestWithParam<Combination> {
 protected:
  void SetUp() override { FreshCaptureState(); }
};

TEST_P(FormatTest, DatagramsMatchTheSignalPathOnTheSameInput) {
  const auto [format, rate, channels] = GetParam();
  RooT = format;
  Set(P_Prd, 1);
  // Each length is 4 header bytes plus the payload: 320 samples of two bytes give 644, 160 single
  // bytes give 164. Format 25 with 160 two-byte samples and formats 19 and 22 with 320 single
  // bytes all give 324.
  const int expectedLength = format == 21 ? 644 : (format == 26 || format == 27) ? 164 : 324;
  ReferencePath reference(rate, format);
  CaptureBuffer buffer{};
  uint32_t seed = 12345;
  // Several blocks in a row show that filter history and lowered scales carry over; a path that
  // started afresh for each block could match on the first one alone.
  for (int block = 0; block < 4; ++block) {
    const std::vector<int16_t> input = TestBlock(rate, channels, block, seed);
    Load(buffer, input);
    const int length = CaptureBlock(buffer, rate, channels);
    ASSERT_EQ(length, expectedLength) << "block " << block;
    ASSERT_EQ(Sent(buffer, length), reference.Datagram(input, rate, channels, format))
        << "block " << block;
  }
  // The loud input must have pushed the filtered paths through their scales.
  if (rate != 16000) {
    EXPECT_LT(reference.captureSite.umnov, 32767.0f);
  }
}

INSTANTIATE_TEST_SUITE_P(EveryFormatRateAndChannelCount, FormatTest,
                         ::testing::Combine(::testing::Values(19, 21, 22, 25, 26, 27),
                                            ::testing::Values(16000, 44100, 48000),
                                            ::testing::Values(1, 2)),
                         [](const ::testing::TestParamInfo<Combination>& info) {
                           // GoogleTest accepts only letters, digits and underscores here, giving
                           // names such as format26_44100Hz_2ch.
                           return "format" + std::to_string(std::get<0>(info.param)) + "_" +
                                  std::to_string(std::get<1>(info.param)) + "Hz_" +
                                  std::to_string(std::get<2>(info.param)) + "ch";
                         });

TEST_F(CaptureTest, OnlyTheLeftChannelIsSent) {
  RooT = 21;
  Set(P_Prd, 1);
  for (int i = 0; i < 320; ++i) {
    buffer.samples[2 * i] = static_cast<int16_t>(i);
    buffer.samples[2 * i + 1] = -7;
  }
  ASSERT_EQ(CaptureBlock(buffer, 16000, 2), 644);
  const uint8_t* payload = reinterpret_cast<const uint8_t*>(buffer.samples);
  // The low byte comes first: for i = 300 the bytes are 44 and 1, and 44 | 256 is 300 again. A
  // right-channel sample would show up as -7.
  for (int i = 0; i < 320; ++i) ASSERT_EQ(payload[2 * i] | (payload[2 * i + 1] << 8), i);
}

TEST_F(CaptureTest, Format26HeaderAndLength) {
  RooT = 26;
  Set(P_Prd, 1);
  Fill(buffer, 960, 1000);
  ASSERT_EQ(CaptureBlock(buffer, 48000, 1), 164);
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&buffer);
  EXPECT_EQ(bytes[0], 26);
  EXPECT_EQ(bytes[1], 0);
  EXPECT_EQ(bytes[2], 0);
  EXPECT_EQ(bytes[3], 0);
}

TEST_F(CaptureTest, UnconvertibleBlocksAreNotSent) {
  Set(P_Prd, 1);
  Fill(buffer, 1920, 1000);
  EXPECT_EQ(CaptureBlock(buffer, 22050, 1), 0);
  EXPECT_EQ(CaptureBlock(buffer, 48000, 3), 0);
  // Rate and channel count are now ones that can be converted, so the format number alone must
  // stop the block.
  RooT = 23;
  EXPECT_EQ(CaptureBlock(buffer, 16000, 1), 0);
}

// Whatever holds transmission back, nothing is sent and no filter advances:
// the next block that goes out is the one a path that never saw the held block gives.
TEST_F(CaptureTest, GateHoldsBackWithoutAdvancingFilters) {
  struct Case {
    int32_t prd, prm, pause;
  };
  // The first three cases each trip one condition: not transmitting, reception marked, pause still
  // running. The last trips two at once.
  for (const Case c : {Case{0, 0, 0}, Case{1, 1, 0}, Case{1, 0, 1}, Case{1, 80, 3001}}) {
    FreshCaptureState();
    RooT = 26;
    ReferencePath reference(48000, 26);
    uint32_t seed = 99;
    Set(P_Prd, 1);
    const std::vector<int16_t> first = TestBlock(48000, 2, 0, seed);
    Load(buffer, first);
    ASSERT_EQ(Sent(buffer, CaptureBlock(buffer, 48000, 2)),
              reference.Datagram(first, 48000, 2, 26));

    Set(P_Prd, c.prd);
    Set(P_Prm, c.prm);
    Set(TicPause, c.pause);
    // Whole copies of both filters are compared byte by byte afterwards, so a moved position or a
    // single stored sample is noticed. The reference is not given the held block either.
    const FirFilter before48 = filter_48000_8;
    const FirFilter before8 = filter_16000_4;
    Load(buffer, TestBlock(48000, 2, 1, seed));
    EXPECT_EQ(CaptureBlock(buffer, 48000, 2), 0);
    EXPECT_EQ(std::memcmp(&before48, &filter_48000_8, sizeof before48), 0);
    EXPECT_EQ(std::memcmp(&before8, &filter_16000_4, sizeof before8), 0);

    Set(P_Prd, 1);
    Set(P_Prm, 0);
    Set(TicPause, 0);
    // The held block has moved the seed and the block index on, so this input differs from it, and
    // a filter that had taken in the held block would give other bytes.
    const std::vector<int16_t> third = TestBlock(48000, 2, 2, seed);
    Load(buffer, third);
    EXPECT_EQ(Sent(buffer, CaptureBlock(buffer, 48000, 2)),
              reference.Datagram(third, 48000, 2, 26))
        << "prd " << c.prd << " prm " << c.prm << " pause " << c.pause;
  }
}

TEST(BlockPeakTest, MagnitudeOverBothChannels) {
  const int16_t samples[] = {3, -9, 4, 7};
  EXPECT_EQ(BlockPeak(samples, 4), 9);
  const int16_t lowest[] = {32767, -32768};
  // The magnitude of -32768 does not fit int16_t, so the peak has to be returned in a wider type.
  EXPECT_EQ(BlockPeak(lowest, 2), 32768);
  EXPECT_EQ(BlockPeak(samples, 0), 0);
}

TEST_F(CaptureTest, VoxSwitchesEachBlockOnItsOwnPeak) {
  struct Case {
    int32_t prdBefore;
    int16_t peak;       // written into the right channel of frame 5, negative
    int32_t visible;
    int32_t prdAfter;
    const char* printed;
    bool sent;
  };
  // A peak equal to the threshold of 500 counts as speech and 499 does not. PRD or PRM is printed
  // when the state changes, not on each block, and the visible peak comes before it.
  const Case cases[] = {
      {1, 499, 0, 0, "PRM\n", false},
      {0, 500, 0, 1, "PRD\n", true},
      {1, 500, 0, 1, "", true},
      {0, 499, 0, 0, "", false},
      {0, 500, 1, 1, " = 500\nPRD\n", true},
      {1, 0, 1, 0, " = 0\nPRM\n", false},
  };
  for (const Case& c : cases) {
    FreshCaptureState();
    VOX = 1;
    IN_POROG = 500;
    RooT = 22;
    Set(P_Prd, c.prdBefore);
    VISIBLE_MAX = c.visible;
    Fill(buffer, 640, 0);
    // Index 11 is 2 * 5 + 1, the right channel of frame 5. The switch thus listens to both
    // channels and to negative samples, although the payload is taken from the left.
    buffer.samples[11] = static_cast<int16_t>(-c.peak);
    testing::internal::CaptureStdout();
    const int length = CaptureBlock(buffer, 16000, 2);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed) << "peak " << c.peak;
    EXPECT_EQ(Get(P_Prd), c.prdAfter) << "peak " << c.peak;
    EXPECT_EQ(length > 0, c.sent) << "peak " << c.peak;
  }
}

TEST_F(CaptureTest, PeakDisplayNeedsVox) {
  VOX = 0;
  VISIBLE_MAX = 1;
  Set(P_Prd, 1);
  Fill(buffer, 320, 4000);
  testing::internal::CaptureStdout();
  CaptureBlock(buffer, 16000, 1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(Get(P_Prd), 1);
}

// MicUsildouble is the target gain and maxMic the gain in use, which carries over between blocks.
// Both start at 4.0, so the gain can drop but has nowhere to climb.
class GainTest : public CaptureTest {
 protected:
  void SetUp() override {
    CaptureTest::SetUp();
    onUsilMic = 1;
    MicUsildouble = 4.0;
    maxMic = 4.0;
    Set(P_Prd, 1);
  }
};

TEST_F(GainTest, DropsToFullScaleThenClimbsBackIn21Blocks) {
  Fill(buffer, 640, 100);
  buffer.samples[3] = 16384;
  RunGainControl(buffer.samples, 640, BlockPeak(buffer.samples, 640));
  // The peak 16384 times 4.0 would pass full scale, so the gain falls to 32767 / 16384 within the
  // same block.
  EXPECT_EQ(maxMic, 1.99993896484375);
  EXPECT_EQ(BlockPeak(buffer.samples, 640), 32767);
  EXPECT_EQ(buffer.samples[0], 199);  // 100 x 1.9999..., truncated

  // Each block adds 0.1 before it is amplified. Twenty steps reach 3.99994, still under the
  // target; the 21st would pass it and is held at 4.0. The input -8191 gives -32764 at that gain,
  // just within range, so the limiter does not interfere with the climb.
  for (int block = 1; block <= 21; ++block) {
    EXPECT_LT(maxMic, 4.0) << "before block " << block;
    Fill(buffer, 640, -8191);
    RunGainControl(buffer.samples, 640, BlockPeak(buffer.samples, 640));
  }
  EXPECT_EQ(maxMic, 4.0);
  EXPECT_EQ(buffer.samples[0], -32764);
}

TEST_F(GainTest, ClimbsWhileHeldBackButNotWhileOff) {
  maxMic = 1.0;
  Set(P_Prm, 1);
  Fill(buffer, 320, 10);
  // Reception blocks the sending but not the gain step: the gain goes from 1.0 to 1.1 and the
  // buffer is amplified in place, 10 to 11. With P_Prd at 0, below, both stay untouched.
  CaptureBlock(buffer, 16000, 1);
  EXPECT_DOUBLE_EQ(maxMic, 1.1);
  EXPECT_EQ(buffer.samples[0], 11);

  Set(P_Prd, 0);
  Fill(buffer, 320, 10);
  CaptureBlock(buffer, 16000, 1);
  EXPECT_DOUBLE_EQ(maxMic, 1.1);
  EXPECT_EQ(buffer.samples[0], 10);
}

TEST_F(GainTest, SilentBlockKeepsTheGainAndStaysSilent) {
  maxMic = 2.5;
  Fill(buffer, 640, 0);
  RunGainControl(buffer.samples, 640, BlockPeak(buffer.samples, 640));
  // Silence still climbs one step, from 2.5 to 2.6; a zero peak must not be used as a divisor for
  // a new gain.
  EXPECT_DOUBLE_EQ(maxMic, 2.6);
  EXPECT_EQ(BlockPeak(buffer.samples, 640), 0);
}

// A negative target counts by its magnitude: the signal is amplified, never inverted.
TEST_F(GainTest, NegativeTargetAmplifiesWithoutInverting) {
  MicUsildouble = -4.0;
  maxMic = -4.0;
  Fill(buffer, 320, 1000);
  buffer.samples[7] = -1000;
  RunGainControl(buffer.samples, 320, BlockPeak(buffer.samples, 320));
  EXPECT_EQ(maxMic, 4.0);
  EXPECT_EQ(buffer.samples[0], 4000);
  EXPECT_EQ(buffer.samples[7], -4000);
}

// Non-finite targets from the configuration never reach a float-to-int conversion.
TEST_F(GainTest, NonFiniteTargetsStaySafe) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double target;
    int16_t in;
    int16_t out;
  };
  // An infinite target is "as loud as possible": every block to full scale.
  // Without a numeric target the block passes as it is.
  for (const Case c : {Case{inf, 1024, 32767}, Case{inf, 0, 0}, Case{-inf, -4, -32767},
                       Case{nan, 1000, 1000}, Case{-nan, -5, -5}}) {
    MicUsildouble = c.target;
    maxMic = c.target;
    // maxMic is kept between blocks, so the repeats check that a non-finite start value does not
    // spoil the later ones.
    for (int block = 0; block < 3; ++block) {
      Fill(buffer, 320, c.in);
      RunGainControl(buffer.samples, 320, BlockPeak(buffer.samples, 320));
      ASSERT_EQ(buffer.samples[0], c.out) << "target " << c.target << " in " << c.in;
    }
  }
}

TEST(DelimTest, LowersOnlyAboveFullScaleGain) {
  struct Case {
    double gainIn;
    int16_t sample;
    double gainOut;
    int16_t result;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The limit is on peak times gain, so even a gain of 1.0 is lowered for -32768, whose magnitude
  // is one above 32767. A negative gain counts by its magnitude, a NaN gain is replaced by the
  // full-scale one, and -1.5 truncates toward zero to -1. The divisors are powers of two, so the
  // quotients are exact and can be compared with ==.
  const Case cases[] = {
      {2.0, 1000, 2.0, 2000},
      {2.0, -32768, 32767.0 / 32768, -32767},
      {1.0, -32768, 32767.0 / 32768, -32767},
      {-3.0, 100, 3.0, 300},
      {nan, 128, 32767.0 / 128, 32767},
      {0.5, -3, 0.5, -1},
  };
  for (const Case& c : cases) {
    int16_t samples[2] = {c.sample, 0};
    double gain = c.gainIn;
    Delim_ili_Compress(samples, 2, gain);
    EXPECT_EQ(gain, c.gainOut) << "gain " << c.gainIn << " sample " << c.sample;
    EXPECT_EQ(samples[0], c.result) << "gain " << c.gainIn << " sample " << c.sample;
  }
}

TEST(CaptureFramesTest, TwentyMillisecondsByRate) {
  EXPECT_EQ(CaptureFrames(16000), 320);
  EXPECT_EQ(CaptureFrames(44100), 882);
  EXPECT_EQ(CaptureFrames(48000), 960);
  // An unsupported rate gives 0, whereas this file's own Frames would answer 960, so that helper
  // must be given just the three known rates.
  EXPECT_EQ(CaptureFrames(8000), 0);
}

}  // namespace
