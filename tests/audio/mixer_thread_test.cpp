// SetSound without a playback device: the clock paces the cycle, slots age and P_Prm falls back.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "audio/mixer.h"
#include "audio/slots.h"
#include "mixer_threads.h"
#include "net/packet.h"
#include "shared/runstate.h"
#include "tempdir.h"

namespace {

using Clock = std::chrono::steady_clock;

// An ALSA configuration that defines no device: every name fails to open,
// also on a machine that has a sound card.
void NoSoundCard(const TempDir& dir) {
  dir.Write("empty.conf", "\n");
  setenv("ALSA_CONFIG_PATH", dir.File("empty.conf").c_str(), 1);
}

}  // namespace

TEST(MixerWithoutDevice, ClockPacedCyclesAgeSlotsAndClearReception) {
  TempDir dir;
  NoSoundCard(dir);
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

// The receive thread fills the slots while the mixer drains them: three
// senders stream half a second of 8 kHz voice; every frame is taken, the
// slots are released and reception falls back. Under ThreadSanitizer this is
// the check of the slot hand-over between the two threads.
TEST(MixerWithoutDevice, DrainsWhatTheReceiveThreadStores) {
  TempDir dir;
  NoSoundCard(dir);
  testing::internal::CaptureStdout();
  ReceiveAndMixerThreads threads;
  std::vector<uint8_t> packet(164, 0x40);
  packet[0] = PKT_WAV_8000_G711;
  for (int block = 0; block < 25; ++block) {
    for (uint16_t sender = 1; sender <= 3; ++sender) {
      WriteLe16(packet.data() + 2, sender);
      threads.Send(packet);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const bool released = WaitFor([] {
    for (const ChannelSlot& slot : cirbuf) {
      if (slot.active.load() != 0) return false;
    }
    return Get(P_Prm) == 0;
  }, 20000);
  threads.Stop();
  testing::internal::GetCapturedStdout();

  EXPECT_TRUE(released);
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(cirbuf[k].writeIndex.load(), 25) << k;
    EXPECT_EQ(GetKolPack(k), 0) << "every frame of slot " << k << " was taken";
  }
}
