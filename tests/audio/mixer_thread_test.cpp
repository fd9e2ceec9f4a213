// SetSound without a playback device: the clock paces the cycle, slots age and P_Prm falls back.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "audio/mixer.h"
#include "audio/slots.h"
#include "config/settings.h"
#include "shared/runstate.h"
#include "tempdir.h"

namespace {

using Clock = std::chrono::steady_clock;

template <typename Done>
bool WaitFor(Done done, int timeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (Clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

}  // namespace

TEST(MixerWithoutDevice, ClockPacedCyclesAgeSlotsAndClearReception) {
  // An ALSA configuration that defines no device: every name fails to open,
  // also on a machine that has a sound card.
  TempDir dir;
  dir.Write("empty.conf", "\n");
  setenv("ALSA_CONFIG_PATH", dir.File("empty.conf").c_str(), 1);
  ResetRunState();
  ResetSettings();
  ResetSlots();
  const std::vector<Sample> frame(kFrameSamples, 1000);
  ASSERT_EQ(OutWave(7, frame.data(), kFrameBytes), kFrameBytes);
  ASSERT_EQ(OutWave(7, frame.data(), kFrameBytes), kFrameBytes);
  Set(P_Prm, 1);

  testing::internal::CaptureStdout();
  const auto start = Clock::now();
  std::thread mixer(SetSound, nullptr);
  const bool cleared = WaitFor([] { return Get(P_Prm) == 0; }, 20000);
  const auto clearedAfter = Clock::now() - start;
  const bool released = WaitFor([] { return cirbuf[0].active.load() == 0; }, 20000);
  Set(STOP, 1);
  mixer.join();
  Set(STOP, 0);
  const std::string output = testing::internal::GetCapturedStdout();

  EXPECT_NE(output.find("OUT cannot open audio device hw:1,0"), std::string::npos) << output;
  EXPECT_EQ(output.find("OUT audio interface closed"), std::string::npos) << output;
  EXPECT_TRUE(cleared);
  EXPECT_TRUE(released);
  EXPECT_EQ(GetKolPack(0), 0) << "the queued frames were taken";
  // 80 silent cycles of 160 frames at 16 kHz: not less than 0.8 s when paced.
  EXPECT_GE(clearedAfter, std::chrono::milliseconds(700));
}
