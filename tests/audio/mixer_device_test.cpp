// SetSound through libasound against the virtual sound card: played samples, recovery, failure.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../net/receive_reference.h"
#include "audio/mixer.h"
#include "audio/slots.h"
#include "config/settings.h"
#include "dsp/codecs.h"
#include "dsp/coefficients.h"
#include "dsp/filterbank.h"
#include "dsp/ratepattern.h"
#include "mixer_threads.h"
#include "shared/runstate.h"
#include "tempdir.h"
#include "vsound_config.h"

namespace {

using Samples = std::vector<Sample>;

constexpr int kFrames = 12;  // frames queued for one talker before the mixer starts [frames]

// A talker's frame f: a tone that never touches zero, different in every frame.
Samples TalkFrame(int f) {
  Samples frame(kFrameSamples);
  for (int i = 0; i < kFrameSamples; ++i) {
    const double t = f * kFrameSamples + i;
    frame[i] = static_cast<Sample>(3000 + std::lround(2500 * std::sin(t * 0.07)));
  }
  return frame;
}

// What the device must play for the talk frames at `rate`, one sample per
// frame (left = right), built from the dsp functions on a fresh 44.1 kHz filter.
Samples ExpectedPlayback(int rate) {
  static FirFilter filter;
  filter_setup(filter, 1, coef_fil_44100_5);
  Umnov scale{32767.0f, 32767};
  Samples out;
  for (int f = 0; f < kFrames; ++f) {
    const Samples frame = TalkFrame(f);
    for (int j = 0; j < kGridSlots; ++j) {
      const Sample s = frame[j / 3];
      if (rate == 16000 && j % 3 == 0) out.push_back(s);
      if (rate == 48000) out.push_back(s);
      if (rate == 44100 && playback441_emits(j)) {
        float y = 0.0f;
        filter_run(filter, y, normalise(s));
        out.push_back(ScaleOutput(scale, y));
      }
    }
  }
  return out;
}

Samples ReadRaw(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Samples samples(bytes.size() / 2);
  for (size_t i = 0; i < samples.size(); ++i)
    samples[i] = static_cast<Sample>(static_cast<uint8_t>(bytes[2 * i]) | (static_cast<uint8_t>(bytes[2 * i + 1]) << 8));
  return samples;
}

// The first channel of every frame, silence left out: underruns of a busy
// machine add silence to the recording but never change what was played.
Samples Sounding(const Samples& interleaved, int channels, size_t skip = 0) {
  Samples out;
  for (size_t i = 0; i + static_cast<size_t>(channels) <= interleaved.size(); i += static_cast<size_t>(channels)) {
    if (interleaved[i] != 0 && i / static_cast<size_t>(channels) >= skip) out.push_back(interleaved[i]);
  }
  return out;
}

class MixerDeviceTest : public testing::Test {
 protected:
  void SetUp() override {
    ResetRunState();
    ResetSettings();
    ResetSlots();
    filter_setup(filter_44100_5, 1, coef_fil_44100_5);
    umnovOut = Umnov{32767.0f, kFilterOutLimit};
    for (int f = 0; f < kFrames; ++f) {
      const Samples frame = TalkFrame(f);
      ASSERT_EQ(OutWave(3, frame.data(), kFrameBytes), kFrameBytes);
    }
    Set(P_Prm, 1);
  }

  // Runs SetSound on `device` until the queued talk has played and P_Prm has
  // fallen back; returns what it printed.
  std::string Play(VsoundDevice device) {
    device.playbackFile = dir.File("played.raw");
    UseVsoundConfig(WriteVsoundConfig(dir.path(), {device}));
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    std::thread mixer(SetSound, nullptr);
    fallenBack = WaitFor([] { return Get(P_Prm) == 0 && cirbuf[0].active.load() == 0; }, 30000);
    Set(STOP, 1);
    mixer.join();
    Set(STOP, 0);
    // With verbose on, the card reports an underrun: a machine too busy to
    // feed the device lost a block that the mixer did not lose.
    underran = testing::internal::GetCapturedStderr().find("playback xrun") != std::string::npos;
    return testing::internal::GetCapturedStdout();
  }

  TempDir dir;
  bool fallenBack = false;
  bool underran = false;
};

}  // namespace

TEST_F(MixerDeviceTest, PlaysTheMixAtEveryRateAndChannelCount) {
  struct Case {
    unsigned rate, channels;
  } const cases[] = {{16000, 1}, {16000, 2}, {44100, 1}, {44100, 2}, {48000, 1}, {48000, 2}};
  for (const Case& c : cases) {
    VsoundDevice device;
    device.direction = VsoundDirection::Playback;
    device.rates = {c.rate};
    device.channels = {c.channels};
    // The device clock at half speed doubles the time the 1280-frame buffer
    // covers, so that a busy machine seldom starves it (an underrun loses a
    // block); a run in which it underran all the same is played again.
    device.speed = 0.5;
    device.verbose = true;
    std::string output;
    for (int attempt = 0; attempt < 3 && (attempt == 0 || underran); ++attempt) {
      SetUp();
      OUT_RATE = static_cast<int32_t>(c.rate);
      OUT_CHANNELS = static_cast<int32_t>(c.channels);
      output = Play(device);
    }
    const std::string where = std::to_string(c.rate) + "/" + std::to_string(c.channels);
    if (underran) {
      GTEST_LOG_(WARNING) << where << ": the device underran in every run, nothing to judge";
      continue;
    }
    EXPECT_NE(output.find("START OUT hw:1,0  " + where.substr(0, where.find('/')) + "  " +
                          std::to_string(c.channels)),
              std::string::npos)
        << output;
    EXPECT_NE(output.find("OUT audio interface closed"), std::string::npos) << output;
    EXPECT_TRUE(fallenBack) << where;
    const Samples recorded = ReadRaw(dir.File("played.raw"));
    for (size_t i = 0; i + 1 < recorded.size() && c.channels == 2; i += 2)
      ASSERT_EQ(recorded[i], recorded[i + 1]) << where << " frame " << i / 2 << ": left = right";
    const Samples expected = ExpectedPlayback(static_cast<int>(c.rate));
    // The 44.1 kHz filter starts from zero history and its output may touch 0;
    // compare the sounding samples on both sides.
    EXPECT_EQ(Sounding(recorded, static_cast<int>(c.channels)), Sounding(expected, 1)) << where;
    // After the talk, silence blocks.
    EXPECT_GT(recorded.size() / c.channels, expected.size()) << where;
  }
}

TEST_F(MixerDeviceTest, RepairedWriteFailureLosesOneBlockAndGoesOn) {
  VsoundDevice device;
  device.direction = VsoundDirection::Playback;
  device.rates = {16000};
  device.channels = {1};
  device.xrunAt = 3 * kFrameSamples;  // the fourth talk block meets an xrun
  const std::string output = Play(device);
  EXPECT_EQ(output.find("failed"), std::string::npos) << output;
  EXPECT_TRUE(fallenBack);
  const Samples sounding = Sounding(ReadRaw(dir.File("played.raw")), 1);
  const Samples expected = ExpectedPlayback(16000);
  // The xrun drops the failed block and what the device buffer held; the
  // frames written after the recovery are played to the end of the talk.
  ASSERT_GE(sounding.size(), static_cast<size_t>(kFrameSamples));
  EXPECT_LT(sounding.size(), expected.size());
  EXPECT_TRUE(std::equal(sounding.end() - kFrameSamples, sounding.end(), expected.end() - kFrameSamples));
}

// One failed write that leaves the stream running costs its block and nothing
// more: what the device still holds is played, and the next block follows it.
TEST_F(MixerDeviceTest, TransientIoErrorLosesAtMostOneBlock) {
  VsoundDevice device;
  device.direction = VsoundDirection::Playback;
  device.rates = {16000};
  device.channels = {1};
  device.errorAt = 3 * kFrameSamples;  // the fourth talk block fails with EIO, once
  const std::string output = Play(device);
  EXPECT_EQ(output.find("failed"), std::string::npos) << output;
  EXPECT_TRUE(fallenBack);
  const Samples sounding = Sounding(ReadRaw(dir.File("played.raw")), 1);
  const Samples expected = ExpectedPlayback(16000);
  ASSERT_LE(sounding.size(), expected.size());
  const size_t head = static_cast<size_t>(
      std::mismatch(sounding.begin(), sounding.end(), expected.begin()).first - sounding.begin());
  const size_t tail = static_cast<size_t>(
      std::mismatch(sounding.rbegin(), sounding.rend(), expected.rbegin()).first - sounding.rbegin());
  // The recording is the talk with one piece of at most a block cut out.
  EXPECT_GE(std::min(head + tail, sounding.size()) + kFrameSamples, expected.size())
      << "played " << sounding.size() << " of " << expected.size() << " samples";
}

TEST_F(MixerDeviceTest, FailedWriteClosesTheDeviceAndTheClockTakesOver) {
  VsoundDevice device;
  device.direction = VsoundDirection::Playback;
  device.rates = {16000};
  device.channels = {1};
  device.errorAt = 2 * kFrameSamples;
  device.error = "ENODEV";
  device.errorSticky = true;
  const std::string output = Play(device);
  EXPECT_NE(output.find("OUT snd_pcm_writei failed: No such device\nOUT audio interface closed\n"
                        "OUT audio device down, retrying\n"),
            std::string::npos)
      << output;
  // A set-up again within the minute that fails again is not told twice.
  EXPECT_EQ(output.find("failed"), output.rfind("failed")) << output;
  EXPECT_TRUE(fallenBack) << "slots still age and P_Prm still falls without the device";
  EXPECT_EQ(GetKolPack(0), 0);
}

namespace {

// A lone talker's frame after the mix: a -32768 in it makes the peak 32768,
// and the whole frame is scaled by 32767/32768, truncated toward zero.
Samples AloneInTheMix(Samples frame) {
  if (std::find(frame.begin(), frame.end(), Sample{-32768}) == frame.end()) return frame;
  for (Sample& s : frame) s = static_cast<Sample>(s * (32767.0 / 32768.0));
  return frame;
}

}  // namespace

// Datagrams of every voice type through the receive thread, the slot and the
// mixer thread to the device: the played samples are the decoded frames.
TEST(ReceiveToPlayback, EveryVoiceTypeIsPlayedAsDecoded) {
  constexpr int kPackets = 8;
  TempDir dir;
  std::mt19937 random(5);
  const uint8_t types[] = {PKT_16000_8,     PKT_WAV_16000_16,  PKT_WAV_16000_G711,
                           PKT_WAV_8000_16, PKT_WAV_8000_G711, PKT_WAV_8000_8};
  for (uint8_t type : types) {
    VsoundDevice device;
    device.direction = VsoundDirection::Playback;
    device.rates = {16000};
    device.channels = {1};
    device.playbackFile = dir.File("played" + std::to_string(type) + ".raw");
    UseVsoundConfig(WriteVsoundConfig(dir.path(), {device}));

    testing::internal::CaptureStdout();
    ReceiveAndMixerThreads threads;
    VoiceReference reference;
    Samples expected;
    for (int n = 0; n < kPackets; ++n) {
      std::vector<uint8_t> p(static_cast<size_t>(VoicePacketLength(type)));
      for (uint8_t& b : p) b = static_cast<uint8_t>(random());
      p[0] = type;
      p[1] = 0;
      WriteLe16(p.data() + 2, 9);
      threads.Send(p);
      const Samples frame = AloneInTheMix(reference.Frame(p));
      expected.insert(expected.end(), frame.begin(), frame.end());
    }
    const bool stored = WaitFor([] { return cirbuf[0].writeIndex.load() == kPackets; }, 10000);
    const bool played = stored && WaitFor([] { return Get(P_Prm) == 0; }, 20000);
    threads.Stop();
    testing::internal::GetCapturedStdout();

    ASSERT_TRUE(played) << int(type);
    EXPECT_EQ(Sounding(ReadRaw(device.playbackFile), 1), Sounding(expected, 1)) << int(type);
  }
}
