// Two and more real clients on the relay: what one captures, the other plays.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <set>
#include <string>

#include "rig.h"
#include "signal.h"

namespace {

// Frequencies without a short common period, so that the alignment is unique.
const std::vector<double> kTones = {437.0, 1193.0, 2671.0};
constexpr double kLead = 1.0, kTalk = 1.5;  // [s]
constexpr double kPeak = 12000.0;

struct PathCase {
  int format;
  int inRate, inChannels, outRate, outChannels;
};

std::string Name(const testing::TestParamInfo<PathCase>& info) {
  const PathCase& c = info.param;
  return "Format" + std::to_string(c.format) + "_In" + std::to_string(c.inRate) + "x" +
         std::to_string(c.inChannels) + "_Out" + std::to_string(c.outRate) + "x" + std::to_string(c.outChannels);
}

class VoicePath : public testing::TestWithParam<PathCase> {};

}  // namespace

// A talks by VOX, B listens; B's playback holds A's tones at B's rate.
TEST_P(VoicePath, WhatACapturesBPlays) {
  const PathCase& c = GetParam();
  TempDir rig;
  WriteRaw(rig.File("talk.raw"),
           Interleave(Tones(c.inRate, kLead, kTalk, kTones, kPeak), c.inChannels));
  RelayProcess relay(/*logPackets=*/true);
  ClientProcess b(rig, {.name = "b", .outRate = c.outRate, .outChannels = c.outChannels, .recordPlayback = true},
                  relay.base());
  ClientProcess a(rig, {.name = "a", .format = c.format, .inRate = c.inRate, .inChannels = c.inChannels,
                        .captureFile = rig.File("talk.raw"), .vox = true},
                  relay.base());
  EXPECT_GE(b.process().WaitForLine("Count 2", 10000), 0) << b.process().Output();
  const int prd = a.process().WaitForLine("PRD", 10000);
  ASSERT_GE(prd, 0) << a.process().Output();
  ASSERT_GE(a.process().WaitForLine("PRM", 10000, prd), 0) << a.process().Output();
  usleep(600000);  // the jitter buffer and the device buffer play out
  EXPECT_GE(relay.process().WaitForLine("type " + std::to_string(c.format), 1000), 0);
  a.Exit();
  b.Exit();
  StopRelay(relay);

  const Samples heard = FirstChannel(ReadRaw(b.PlaybackFile()), c.outChannels);
  const Samples expected = Tones(c.outRate, kLead, kTalk, kTones, kPeak);
  const Alignment alignment = Align(expected, heard, c.outRate / 40);
  ASSERT_TRUE(alignment.found) << "nothing heard";
  const long talkStart = std::lround(kLead * c.outRate), talkEnd = std::lround((kLead + kTalk) * c.outRate);
  const double similarity = MedianWindowCorrelation(expected, heard, alignment.lag, talkStart, talkEnd,
                                                    c.outRate / 20, c.outRate / 40);
  printf("similarity: median correlation %.4f over 50 ms windows (whole talk %.4f, lag %ld samples)\n",
         similarity, alignment.correlation, alignment.lag);
  // Measured 0.97 to 0.9999: the 44.1 kHz capture, which stretches its blocks by
  // sample repetition, is the lowest.
  EXPECT_GT(similarity, 0.93);
}

INSTANTIATE_TEST_SUITE_P(EveryFormatAndRate, VoicePath,
                         testing::Values(PathCase{19, 16000, 1, 16000, 1}, PathCase{21, 48000, 2, 44100, 2},
                                         PathCase{22, 44100, 1, 48000, 1}, PathCase{25, 16000, 2, 48000, 2},
                                         PathCase{26, 48000, 1, 16000, 2}, PathCase{27, 44100, 2, 44100, 1}),
                         Name);

// The relay's operator switches A's format by a command packet.
TEST(EndToEnd, FormatCommandFromTheRelay) {
  TempDir rig;
  WriteRaw(rig.File("talk.raw"), Tones(16000, 2.0, 1.0, kTones, kPeak));
  RelayProcess relay(/*logPackets=*/true);
  ClientProcess a(rig, {.name = "a", .format = 22, .captureFile = rig.File("talk.raw"), .vox = true}, relay.base());
  ClientProcess b(rig, {.name = "b"}, relay.base());
  ASSERT_GE(a.process().WaitForLine("Count 2", 10000), 0) << a.process().Output();
  relay.process().Write("9 WAV_8000_8\n");
  ASSERT_GE(relay.process().WaitForLine("command channel 9 text \"WAV_8000_8\"", 5000), 0);
  ASSERT_GE(a.process().WaitForLine("PRD", 10000), 0) << a.process().Output();
  EXPECT_GE(relay.process().WaitForLine("relay channel 9 type 27", 5000), 0) << relay.process().Output();
  EXPECT_LT(relay.process().WaitForLine("relay channel 9 type 22", 100), 0);
  a.Exit();
  b.Exit();
  StopRelay(relay);
}

// Half duplex: B asks to talk while A is talking; B's voice reaches the relay
// only after A has stopped (and B's reception state and pause have run out).
TEST(EndToEnd, ListenerTalksOnlyAfterTheTalkerStops) {
  TempDir rig;
  WriteRaw(rig.File("a.raw"), Tones(16000, 1.0, 2.0, kTones, kPeak));
  WriteRaw(rig.File("b.raw"), Tones(16000, 0.0, 1.0, {800.0}, kPeak));
  RelayProcess relay(/*logPackets=*/true);
  // A sends type 22, B type 21: the relay's lines tell them apart.
  ClientProcess a(rig, {.name = "a", .format = 22, .captureFile = rig.File("a.raw"), .vox = true}, relay.base());
  ClientProcess b(rig, {.name = "b", .format = 21, .captureFile = rig.File("b.raw"), .loop = true, .pauseMs = 300},
                  relay.base());
  ASSERT_GE(b.process().WaitForLine("Count 2", 10000), 0) << b.process().Output();
  // A is talking and B has its voice: now B asks to talk.
  int relayed = 0;
  for (int i = 0; i < 3; ++i) {
    relayed = relay.process().WaitForLine("relay channel 9 type 22", 10000, relayed) + 1;
    ASSERT_GT(relayed, 0) << relay.process().Output();
  }
  b.process().Write("\n");
  ASSERT_GE(b.process().WaitForLine("PRD", 5000), 0);
  ASSERT_GE(a.process().WaitForLine("PRM", 10000), 0) << a.process().Output();
  const int firstOfB = relay.process().WaitForLine("relay channel 9 type 21", 10000);
  ASSERT_GE(firstOfB, 0) << "B never talked";
  int lastOfA = -1;
  const std::vector<std::string> lines = relay.process().Lines();
  for (int i = 0; i < static_cast<int>(lines.size()); ++i)
    if (lines[i].find("relay channel 9 type 22") != std::string::npos) lastOfA = i;
  EXPECT_GT(firstOfB, lastOfA) << relay.process().Output();
  a.Exit();
  b.Exit();
  StopRelay(relay);
}

// Ten members take turns at the push-to-talk; the listener counts eleven
// members and the relay carries voice from ten different senders to it.
TEST(EndToEnd, TenTalkersTakeTurns) {
  TempDir rig;
  RelayProcess relay(/*logPackets=*/true);
  ClientProcess listener(rig, {.name = "listener", .recordPlayback = true}, relay.base());
  std::vector<std::unique_ptr<ClientProcess>> talkers;
  for (int k = 0; k < 10; ++k) {
    const std::string name = "talker" + std::to_string(k);
    WriteRaw(rig.File(name + ".raw"), Tones(16000, 0.0, 1.0, {300.0 + 100 * k, 2100.0}, kPeak));
    // At 48 kHz output a talker's reception state falls back about 0.27 s
    // after the previous talker has stopped.
    talkers.push_back(std::make_unique<ClientProcess>(
        rig, ClientConfig{.name = name, .format = 26, .outRate = 48000, .captureFile = rig.File(name + ".raw"),
                          .loop = true},
        relay.base()));
  }
  // Eleven clients starting at once on a busy machine (sanitizers, parallel
  // tests) may take long to join: wait generously, and show the relay's side.
  ASSERT_GE(listener.process().WaitForLine("Count 11", 90000), 0)
      << listener.process().Output() << "\n--- relay\n" << relay.process().Output();
  for (auto& t : talkers) {
    t->process().Write("\n");
    EXPECT_GE(t->process().WaitForLine("PRD", 5000), 0);
    usleep(400000);
    t->process().Write("\n");
    EXPECT_GE(t->process().WaitForLine("PRM", 5000), 0);
    usleep(700000);
  }
  std::set<int> senders;
  for (const std::string& line : relay.process().Lines()) {
    int type, sender;
    if (sscanf(line.c_str(), "relay channel 9 type %d sender %d", &type, &sender) == 2) senders.insert(sender);
  }
  EXPECT_EQ(senders.size(), 10u);
  for (auto& t : talkers) t->Exit();
  listener.Exit();
  StopRelay(relay);
  const Samples heard = ReadRaw(listener.PlaybackFile());
  EXPECT_GE(Onset(heard, 3000), 0);
}
