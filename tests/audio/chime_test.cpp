// The BELL chime: its sound, its place in the mix, and a BELL from the server played at every output rate.
#include "audio/chime.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "config/settings.h"
#include "dsp/filterbank.h"
#include "mixer_threads.h"
#include "net/packet.h"
#include "shared/runstate.h"
#include "tempdir.h"
#include "vsound_config.h"

namespace {

using Samples = std::vector<Sample>;

// Power of `samples` at `hz` (Goertzel), normalised by the length.
double PowerAt(const Samples& samples, double hz, double rate) {
  const double k = 2.0 * std::cos(2.0 * M_PI * hz / rate);
  double s1 = 0.0, s2 = 0.0;
  for (Sample x : samples) {
    const double s0 = x + k * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  const double n = static_cast<double>(samples.size());
  return (s1 * s1 + s2 * s2 - k * s1 * s2) / (n * n);
}

int Peak(const Samples& samples) {
  int peak = 0;
  for (Sample s : samples) peak = std::max(peak, std::abs(static_cast<int>(s)));
  return peak;
}

// A soft, short two-tone sound: the partials carry it, nothing near full scale.
void ExpectChimeSound(const Samples& sound, double rate, const std::string& where) {
  const int peak = Peak(sound);
  EXPECT_GT(peak, 2000) << where << ": audible";
  EXPECT_LT(peak, 12000) << where << ": well below full scale";
  const double low = PowerAt(sound, 880.0, rate);
  const double high = PowerAt(sound, 1320.0, rate);
  for (double other : {300.0, 600.0, 2200.0, 3500.0}) {
    EXPECT_GT(low, 20 * PowerAt(sound, other, rate)) << where << " at " << other << " Hz";
    EXPECT_GT(high, 5 * PowerAt(sound, other, rate)) << where << " at " << other << " Hz";
  }
}

Samples ChimeCopy() { return Samples(ChimeSamples(), ChimeSamples() + kChimeSamples); }

}  // namespace

TEST(Chime, TwoSoftPartialsThatStartAndEndInSilence) {
  const Samples chime = ChimeCopy();
  ExpectChimeSound(chime, 16000.0, "chime");
  EXPECT_LE(std::abs(chime.front()), 50);
  EXPECT_LE(std::abs(chime.back()), 50);
  // The smooth envelope: no sample jumps by more than the partials' own slope.
  for (size_t i = 1; i < chime.size(); ++i)
    ASSERT_LT(std::abs(chime[i] - chime[i - 1]), 4000) << i;
}

TEST(Chime, ARingPlaysTheTenFramesOnceAndARingDuringItIsDropped) {
  ResetBell();
  ChimeState state;
  Sample mixed[kFrameSamples] = {};
  EXPECT_EQ(MixChime(state, mixed), 0) << "no ring, no chime";
  EXPECT_EQ(Peak(Samples(mixed, mixed + kFrameSamples)), 0);
  RingBell();
  Samples played;
  for (int cycle = 0; cycle < 3 * kChimeFrames; ++cycle) {
    if (cycle == 4) RingBell();
    std::memset(mixed, 0, sizeof mixed);
    if (MixChime(state, mixed) == 1) played.insert(played.end(), mixed, mixed + kFrameSamples);
  }
  EXPECT_EQ(played, ChimeCopy());
}

TEST(Chime, MixedWithALoudTalkerTheFrameIsScaledNotWrapped) {
  ResetBell();
  ChimeState state;
  RingBell();
  const Samples chime = ChimeCopy();
  for (int f = 0; f < kChimeFrames; ++f) {
    Sample mixed[kFrameSamples];
    std::fill(mixed, mixed + kFrameSamples, Sample{30000});
    ASSERT_EQ(MixChime(state, mixed), 1);
    int32_t peak = 0;
    for (int i = 0; i < kFrameSamples; ++i) peak = std::max(peak, 30000 + chime[f * kFrameSamples + i]);
    for (int i = 0; i < kFrameSamples; ++i) {
      const int32_t sum = 30000 + chime[f * kFrameSamples + i];
      const Sample expected = peak < 32768 ? static_cast<Sample>(sum) : static_cast<Sample>(sum * (32767.0 / peak));
      ASSERT_EQ(mixed[i], expected) << "frame " << f << " sample " << i;
      ASSERT_GT(mixed[i], 0) << "frame " << f << " sample " << i;
    }
  }
}

namespace {

Samples ReadRaw(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Samples samples(bytes.size() / 2);
  if (!samples.empty()) std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
  return samples;
}

// From the first to the last sounding sample.
Samples Sounding(const Samples& recorded) {
  const auto first = std::find_if(recorded.begin(), recorded.end(), [](Sample s) { return s != 0; });
  const auto last = std::find_if(recorded.rbegin(), recorded.rend(), [](Sample s) { return s != 0; });
  if (first == recorded.end()) return {};
  return Samples(first, last.base());
}

std::vector<uint8_t> BellCommand() {
  std::vector<uint8_t> packet(kCommandLength, 0);
  packet[0] = PKT_COMMAND;
  std::memcpy(packet.data() + kHeaderBytes, "BELL", 4);
  return packet;
}

}  // namespace

// A BELL from the server through the receive thread and the mixer thread to
// the virtual card: the chime is in the played file at each output rate, and
// neither reception nor the pause after it is set.
TEST(Chime, BellFromTheServerIsPlayedAtEveryRateWithoutMarkingReception) {
  PrepareFilterBank();  // the 44.1 kHz output filter, as at start
  for (unsigned rate : {16000u, 44100u, 48000u}) {
    const std::string where = std::to_string(rate) + " Hz";
    TempDir dir;
    VsoundDevice device;
    device.direction = VsoundDirection::Playback;
    device.rates = {rate};
    device.channels = {1};
    device.speed = 0.5;  // a busy machine does not starve the device
    device.playbackFile = dir.File("played.raw");
    UseVsoundConfig(WriteVsoundConfig(dir.path(), {device}));
    ResetBell();
    testing::internal::CaptureStdout();
    bool receptionMarked = false;
    Samples sound;
    {
      ReceiveAndMixerThreads threads;
      PauseAfterTransmission = 300;
      threads.Send(BellCommand());
      // The chime is recorded once the sounding span stops growing at its full length.
      const size_t full = static_cast<size_t>(0.19 * rate);
      WaitFor(
          [&] {
            receptionMarked = receptionMarked || Get(P_Prm) != 0 || Get(TicPause) != 0;
            return Sounding(ReadRaw(device.playbackFile)).size() >= full;
          },
          20000);
      WaitFor([] { return false; }, 300);  // the rest of the chime and some silence after it
      receptionMarked = receptionMarked || Get(P_Prm) != 0 || Get(TicPause) != 0;
      threads.Stop();
    }
    const std::string printed = testing::internal::GetCapturedStdout();
    sound = Sounding(ReadRaw(device.playbackFile));
    EXPECT_FALSE(receptionMarked) << where;
    EXPECT_NE(printed.find("START OUT hw:1,0  " + std::to_string(rate)), std::string::npos) << printed;
    // 200 ms, give or take the near-silent ends of the envelope.
    EXPECT_GE(sound.size(), static_cast<size_t>(0.19 * rate)) << where;
    EXPECT_LE(sound.size(), static_cast<size_t>(0.21 * rate)) << where;
    ExpectChimeSound(sound, rate, where);
    if (rate == 16000) {
      EXPECT_EQ(sound, Sounding(ChimeCopy())) << "played as computed";
    }
  }
}
