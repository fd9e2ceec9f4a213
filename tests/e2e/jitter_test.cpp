// Real clients through a relay that jitters the voice: the listener's jitter buffer adapts and
// plays the talk spurt with few holes.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "rig.h"
#include "signal.h"

namespace {

const std::vector<double> kTones = {437.0, 1193.0, 2671.0};
constexpr double kLead = 1.0, kTalk = 3.0;  // [s]
constexpr double kPeak = 12000.0;
constexpr int kRate = 16000;                // [Hz] capture and playback
constexpr int kHoleSamples = kRate / 200;   // 5 ms: the tones never stay this long near zero
constexpr int kQuiet = 100;                 // |sample| below: nothing plays (-50 dB under the tones)

}  // namespace

// Each voice datagram held back 0 to 80 ms (+-40 ms around 40 ms), in a fixed
// draw: with adaptation on (init.ini line 2 field 5) the listener plays the
// whole spurt with few holes. The figure itself (about 1 %, reordering in
// the relay's draw makes most of it) belongs to bench/network_quality.py; on
// a loaded machine a client may lose a block of its own, so the bound here
// only catches a buffer that drops or starves speech (5 %).
TEST(JitterEndToEnd, AListenerThatAdaptsPlaysAJitteredSpurtWithFewHoles) {
  TempDir rig;
  WriteRaw(rig.File("talk.raw"), Tones(kRate, kLead, kTalk, kTones, kPeak));
  RelayProcess relay(/*logPackets=*/false, 16, {"--jitter", "80", "--seed", "7"});
  ClientProcess b(rig, {.name = "b", .playbackFields = ";1;", .recordPlayback = true}, relay.base());
  ClientProcess a(rig, {.name = "a", .format = 21, .captureFile = rig.File("talk.raw"), .vox = true},
                  relay.base());
  EXPECT_GE(b.process().WaitForLine("Count 2", 10000), 0) << b.process().Output();
  const int prd = a.process().WaitForLine("PRD", 10000);
  ASSERT_GE(prd, 0) << a.process().Output();
  ASSERT_GE(a.process().WaitForLine("PRM", 15000, prd), 0) << a.process().Output();
  usleep(800000);  // the held datagrams, the jitter buffer and the device buffer play out
  a.Exit();
  b.Exit();
  StopRelay(relay);

  const Holes holes = FindHoles(ReadRaw(b.PlaybackFile()), kQuiet, kHoleSamples);
  ASSERT_GT(holes.span, kTalk * kRate * 9 / 10) << "the spurt was not heard";
  const double share = 100.0 * static_cast<double>(holes.silent) / static_cast<double>(holes.span);
  printf("holes: %.1f ms in %.0f ms of the spurt (%.2f %%)\n", holes.silent * 1000.0 / kRate,
         holes.span * 1000.0 / kRate, share);
  EXPECT_LT(share, 5.0);
}
