// The Opus format between real clients through the real relay: heard through loss, reordering and
// duplicates, beside a G.711 talker in one listener, and on a keyed channel.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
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
constexpr int kQuiet = 100;                 // |sample| below: nothing plays
constexpr int kOpus = 28;

// Waits for one VOX spurt of the talker and for it to play out.
void TalkOnce(ClientProcess& talker) {
  const int prd = talker.process().WaitForLine("PRD", 10000);
  ASSERT_GE(prd, 0) << talker.process().Output();
  ASSERT_GE(talker.process().WaitForLine("PRM", 15000, prd), 0) << talker.process().Output();
  usleep(800000);  // held datagrams, the jitter buffer and the device buffer play out
}

// Share [%] of the heard spurt, from its first sound to its last, in silent runs of 5 ms or more.
double HoleShare(const Samples& heard) {
  const Holes h = FindHoles(heard, kQuiet, kHoleSamples);
  return h.span == 0 ? 100.0 : 100.0 * static_cast<double>(h.silent) / static_cast<double>(h.span);
}

// Ends the run once the relay has logged voice of `type`; what `listener` played.
Samples Finish(RelayProcess& relay, int type, std::vector<ClientProcess*> clients, ClientProcess& listener) {
  EXPECT_GE(relay.process().WaitForLine("relay channel 9 type " + std::to_string(type), 1000), 0);
  for (ClientProcess* c : clients) c->Exit();
  StopRelay(relay);
  return ReadRaw(listener.PlaybackFile());
}

// Median windowed correlation of the sent tones within what was heard.
double Similarity(const Samples& expected, const Samples& heard) {
  const Alignment alignment = Align(expected, heard, 400);
  if (!alignment.found) return 0.0;
  const long from = std::lround(kLead * kRate), to = from + std::lround(kTalk * kRate);
  return MedianWindowCorrelation(expected, heard, alignment.lag, from, to, kRate / 20, kRate / 40);
}

}  // namespace

// 5 % loss, 3 % sent after the next datagram, 3 % sent twice, in a fixed
// draw: the listener plays the spurt whole, the lost frames from FEC or PLC.
TEST(OpusEndToEnd, HeardWholeThroughLossReorderingAndDuplicates) {
  TempDir rig;
  const Samples sent = Tones(kRate, kLead, kTalk, kTones, kPeak);
  WriteRaw(rig.File("talk.raw"), sent);
  RelayProcess relay(/*logPackets=*/true, 16,
                     {"--loss", "5", "--reorder", "3", "--duplicate", "3", "--seed", "5"});
  ClientProcess b(rig, {.name = "b", .recordPlayback = true}, relay.base());
  ClientProcess a(rig, {.name = "a", .format = kOpus, .captureFile = rig.File("talk.raw"), .vox = true},
                  relay.base());
  EXPECT_GE(b.process().WaitForLine("Count 2", 10000), 0) << b.process().Output();
  TalkOnce(a);
  const Samples heard = Finish(relay, kOpus, {&a, &b}, b);
  const double holes = HoleShare(heard), similarity = Similarity(sent, heard);
  printf("opus through the impaired relay: holes %.2f %%, median window correlation %.3f\n", holes,
         similarity);
  EXPECT_LT(holes, 3.0);
  EXPECT_GT(similarity, 0.8);
}

// An Opus talker, then a G.711 talker: one listener hears each in its turn.
TEST(OpusEndToEnd, AnOpusAndAG711TalkerInOneListener) {
  TempDir rig;
  WriteRaw(rig.File("a.raw"), Tones(kRate, 1.0, 1.5, {437.0}, kPeak));
  WriteRaw(rig.File("c.raw"), Tones(kRate, 5.0, 1.5, {1193.0}, kPeak));
  RelayProcess relay(/*logPackets=*/true);
  ClientProcess b(rig, {.name = "b", .recordPlayback = true}, relay.base());
  ClientProcess a(rig, {.name = "a", .format = kOpus, .captureFile = rig.File("a.raw"), .vox = true},
                  relay.base());
  ClientProcess c(rig, {.name = "c", .format = 26, .captureFile = rig.File("c.raw"), .vox = true},
                  relay.base());
  EXPECT_GE(b.process().WaitForLine("Count 3", 10000), 0) << b.process().Output();
  TalkOnce(a);
  TalkOnce(c);
  const Samples heard = Finish(relay, 26, {&a, &c, &b}, b);
  const long first = Onset(heard, kQuiet);
  ASSERT_GE(first, 0) << "nothing heard";
  // Half a second of each spurt, past its onset: a loaded machine may still cut a spurt's end.
  const size_t opusFrom = static_cast<size_t>(first) + kRate / 10, opusTo = opusFrom + kRate / 2;
  const size_t after = opusTo + 2 * kRate;  // well past the Opus spurt's end
  const long second = Onset(Samples(heard.begin() + static_cast<long>(after), heard.end()), kQuiet);
  ASSERT_GE(second, 0) << "the G.711 talker was not heard";
  const size_t g711From = after + static_cast<size_t>(second) + kRate / 10;
  const size_t g711To = g711From + kRate / 2;
  printf("opus spurt: 437 Hz %.1f dB, 1193 Hz %.1f dB; G.711 spurt: 437 Hz %.1f dB, 1193 Hz %.1f dB\n",
         ToneLevel(heard, opusFrom, opusTo, 437.0, kRate), ToneLevel(heard, opusFrom, opusTo, 1193.0, kRate),
         ToneLevel(heard, g711From, g711To, 437.0, kRate), ToneLevel(heard, g711From, g711To, 1193.0, kRate));
  // The tone sent at -8.7 dBFS (a hole or two allowed), the other far below.
  EXPECT_GT(ToneLevel(heard, opusFrom, opusTo, 437.0, kRate), -15.0);
  EXPECT_LT(ToneLevel(heard, opusFrom, opusTo, 1193.0, kRate), -40.0);
  EXPECT_GT(ToneLevel(heard, g711From, g711To, 1193.0, kRate), -15.0);
  EXPECT_LT(ToneLevel(heard, g711From, g711To, 437.0, kRate), -40.0);
}

TEST(OpusEndToEnd, KeyedChannelCarriesOpus) {
  TempDir rig;
  std::string key(32, '\0');
  for (int i = 0; i < 32; ++i) key[static_cast<size_t>(i)] = static_cast<char>(i * 13 + 5);
  rig.Write("key", key);
  chmod(rig.File("key").c_str(), 0600);
  const Samples sent = Tones(kRate, kLead, kTalk, kTones, kPeak);
  WriteRaw(rig.File("talk.raw"), sent);
  RelayProcess relay(/*logPackets=*/true, 16, {"--key-file", rig.File("key")});
  ClientProcess b(rig, {.name = "b", .recordPlayback = true, .keyLine = rig.File("key") + ";encrypt;"},
                  relay.base());
  ClientProcess a(rig, {.name = "a", .format = kOpus, .captureFile = rig.File("talk.raw"), .vox = true,
                        .keyLine = rig.File("key") + ";encrypt;"},
                  relay.base());
  ASSERT_GE(b.process().WaitForLine("Count 2", 15000), 0) << b.process().Output();
  TalkOnce(a);
  const Samples heard = Finish(relay, kOpus, {&a, &b}, b);
  const double similarity = Similarity(sent, heard);
  printf("opus on a keyed channel: holes %.2f %%, median window correlation %.3f\n", HoleShare(heard),
         similarity);
  EXPECT_GT(similarity, 0.8);
}
