// Talk spurts through the channel slots: the receive and mixer threads against
// the virtual sound card, a server on 127.0.0.1 sending marked frames. Every
// frame of a spurt after a slot release is played, and late packets leave no
// silence inside a spurt.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "../net/receive_support.h"
#include "audio/mixer.h"
#include "audio/slots.h"
#include "config/settings.h"
#include "dsp/coefficients.h"
#include "dsp/filterbank.h"
#include "net/packet.h"
#include "shared/runstate.h"
#include "tempdir.h"
#include "vsound_config.h"

namespace {

constexpr int kSpurts = 10;         // enough that an aging pass often meets a fresh claim
constexpr int kFramesPerSpurt = 4;  // 80 ms of talk
constexpr uint16_t kSender = 77;
constexpr double kSpeed = 0.5;     // device clock against real time
constexpr int kFilterSettle = 64;  // output samples the 44.1 kHz filter may need from rest

// Frame f of spurt s: a constant level, unique per frame, that every format
// carries.
std::vector<uint8_t> MarkedPacket(int format, int spurt, int f) {
  const int samples = VoicePacketSamples(static_cast<uint8_t>(format));
  std::vector<uint8_t> packet(kHeaderBytes + 2 * samples, 0);
  packet[0] = static_cast<uint8_t>(format);
  WriteLe16(packet.data() + 2, kSender);
  const uint16_t level = static_cast<uint16_t>(6000 + 100 * (spurt * kFramesPerSpurt + f));
  for (int i = 0; i < samples; ++i) WriteLe16(packet.data() + kHeaderBytes + 2 * i, level);
  return packet;
}

// Real time between two aging passes while the mixer writes silence blocks.
std::chrono::duration<double> AgingPeriod(int rate, double speed) {
  return std::chrono::duration<double>((kAgingCycles + 1.0) * kSilenceFrames / (rate * speed));
}

std::vector<Sample> ReadSamples(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<Sample> samples(bytes.size() / 2);
  for (size_t i = 0; i < samples.size(); ++i)
    samples[i] = static_cast<Sample>(static_cast<uint8_t>(bytes[2 * i]) |
                                     (static_cast<uint8_t>(bytes[2 * i + 1]) << 8));
  return samples;
}

size_t SoundingSamples(const std::string& path) {
  const std::vector<Sample> samples = ReadSamples(path);
  return static_cast<size_t>(
      std::count_if(samples.begin(), samples.end(), [](Sample x) { return x != 0; }));
}

bool SlotFree() {
  for (const ChannelSlot& slot : cirbuf) {
    if (slot.active.load() != 0) return false;
  }
  return true;
}

// The receive thread and the mixer on a virtual card at `rate` (clock at
// `speed`), while `talk` sends from the server; returns the recording, or an
// empty name when the device underran: a busy machine that starves the
// device loses a block that the slots did not lose.
std::string PlayThroughThreads(const TempDir& dir, int rate, double speed,
                               const std::function<void(ReceiveThread&)>& talk) {
  VsoundDevice device;
  device.direction = VsoundDirection::Playback;
  device.rates = {static_cast<unsigned>(rate)};
  device.channels = {1};
  device.playbackFile = dir.File("played.raw");
  device.speed = speed;
  device.verbose = true;
  UseVsoundConfig(WriteVsoundConfig(dir.path(), {device}));
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  {
    ReceiveThread receive;  // resets the settings: the rate comes after
    OUT_RATE = rate;
    OUT_CHANNELS = 1;
    filter_setup(filter_44100_5, 1, coef_fil_44100_5);
    umnovOut = Umnov{32767.0f, kFilterOutLimit};
    std::thread mixer(SetSound, nullptr);
    talk(receive);
    Set(STOP, 1);
    mixer.join();
    receive.Stop();
  }
  testing::internal::GetCapturedStdout();
  const bool underrun =
      testing::internal::GetCapturedStderr().find("playback xrun") != std::string::npos;
  return underrun ? std::string() : dir.File("played.raw");
}

struct SpurtCase {
  const char* title;
  int rate, format, blockFrames;
};

void PrintTo(const SpurtCase& c, std::ostream* os) { *os << c.title; }

class SpurtsAfterARelease : public testing::TestWithParam<SpurtCase> {};

}  // namespace

// A claim of a released slot gets a fresh idle count, so the next aging pass
// does not release it again and empty its ring before it plays. The 8 kHz
// format (claimed through Kto, ring kept) loses nothing either.
TEST_P(SpurtsAfterARelease, LoseNoFrame) {
  const SpurtCase& c = GetParam();
  TempDir dir;
  // Half speed: the 1280-frame buffer covers twice the time, so that a busy
  // machine seldom starves it; a run with an underrun is played again.
  std::string played;
  for (int attempt = 0; attempt < 3 && played.empty(); ++attempt)
    played = PlayThroughThreads(dir, c.rate, kSpeed, [&](ReceiveThread& receive) {
      for (int s = 0; s < kSpurts; ++s) {
        for (int f = 0; f < kFramesPerSpurt; ++f) {
          receive.Send(MarkedPacket(c.format, s, f));
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // The slot is released 110 to 120 mixer cycles after its last
        // frame.
        EXPECT_TRUE(WaitFor(SlotFree, 20000)) << "spurt " << s;
        // The next spurt starts at a phase of its own within the aging
        // period, so that some claim meets an aging pass before its first
        // frame plays.
        std::this_thread::sleep_for(AgingPeriod(c.rate, kSpeed) * (s + 0.5) / kSpurts);
      }
    });
  if (played.empty()) GTEST_SKIP() << "the device underran in every run, nothing to judge";
  const size_t expected = static_cast<size_t>(kSpurts * kFramesPerSpurt * c.blockFrames);
  const size_t sounding = SoundingSamples(played);
  // A lost frame would take a whole block; the filter of the 44.1 kHz path
  // may round a few samples of its first output to 0.
  EXPECT_LE(sounding, expected);
  EXPECT_GE(sounding + kFilterSettle, expected);
}

INSTANTIATE_TEST_SUITE_P(SlotRelease, SpurtsAfterARelease,
                         testing::Values(SpurtCase{"At16000", 16000, PKT_WAV_16000_16, 320},
                                         SpurtCase{"At44100", 44100, PKT_WAV_16000_16, 882},
                                         SpurtCase{"At48000", 48000, PKT_WAV_16000_16, 960},
                                         SpurtCase{"At48000From8000", 48000, PKT_WAV_8000_16, 960}),
                         [](const testing::TestParamInfo<SpurtCase>& info) {
                           return std::string(info.param.title);
                         });

// Packets that come up to half a frame late keep the delay of a talk spurt:
// the slot has a frame in hand, so the ring never runs empty and no silence
// is played inside the spurt. The 8 kHz format is the one claimed through Kto.
TEST(SlotRelease, LatePacketsLeaveNoSilenceInsideASpurt) {
  constexpr int kFrames = 60;
  constexpr auto kLate = std::chrono::milliseconds(10);
  TempDir dir;
  std::string played;
  for (int attempt = 0; attempt < 3 && played.empty(); ++attempt)
    played = PlayThroughThreads(dir, 16000, 1.0, [&](ReceiveThread& receive) {
      auto due = std::chrono::steady_clock::now();
      for (int f = 0; f < kFrames; ++f) {
        // Every sixth packet comes late, the next ones on time again.
        std::this_thread::sleep_until(due + (f % 6 == 5 ? kLate : std::chrono::milliseconds(0)));
        receive.Send(MarkedPacket(PKT_WAV_8000_16, 0, f));
        due += std::chrono::milliseconds(20);
      }
      EXPECT_TRUE(WaitFor(SlotFree, 20000));
    });
  if (played.empty()) GTEST_SKIP() << "the device underran in every run, nothing to judge";
  const std::vector<Sample> samples = ReadSamples(played);
  const auto first = std::find_if(samples.begin(), samples.end(), [](Sample x) { return x != 0; });
  const auto last =
      std::find_if(samples.rbegin(), samples.rend(), [](Sample x) { return x != 0; }).base();
  ASSERT_LT(first, last);
  size_t run = 0, longest = 0;
  for (auto it = first; it != last; ++it) {
    run = *it == 0 ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  EXPECT_LT(longest, static_cast<size_t>(kSilenceFrames)) << "a silence block inside the spurt";
  // The first sample of the fresh 8 kHz filter may round to 0.
  EXPECT_GE(static_cast<size_t>(last - first) + kFilterSettle,
            static_cast<size_t>(kFrames * kFrameSamples));
}
