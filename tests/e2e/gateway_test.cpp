// A listener that keys a transmitter (a FIFO stands in for its CM108 cable
// interface) does its duties as a gateway: after the remote speech it plays a
// courtesy tone and, at the first key-up, its call sign in Morse code, all
// inside the key; an interval later it identifies once more, alone.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "cm108_fifo.h"
#include "morse_decode.h"
#include "played_clock.h"
#include "rig.h"
#include "signal.h"

namespace {

constexpr int kRate = 16000;           // [Hz] both clients' devices
constexpr uint8_t kTalkButton = 0x02;  // button 2: bit 1 of the input report's byte 0
const std::vector<uint8_t> kKeyOn = {0x00, 0x00, 0x04, 0x04, 0x00};   // GPIO 3 an output, high
const std::vector<uint8_t> kKeyOff = {0x00, 0x00, 0x00, 0x04, 0x00};  // GPIO 3 an output, low
constexpr double kDotSamples = 60.0 * kRate / 1000;  // 20 wpm
constexpr double kIntervalS = 12.0;                  // 0.2 min
// Line 10: key on GPIO 3, call sign N0CALL at 20 wpm every 0.2 min, a 150 ms
// courtesy tone without delay.
const char kDuties[] = "N0CALL;20;0.2;150;0;";

enum class Kind { kSpeech, kCourtesy, kId };

struct Sound {
  Kind kind;
  long start, end;  // [frames of the recording]
  int64_t startNs = 0, endNs = 0;  // when they played
};

// The share of the run's energy at `hz` (1 for a pure tone of that frequency).
double Share(const Samples& s, long start, long length, double hz) {
  double re = 0, im = 0, energy = 0;
  for (long i = 0; i < length; ++i) {
    const double x = s[start + i];
    re += x * std::cos(2 * M_PI * hz * i / kRate);
    im += x * std::sin(2 * M_PI * hz * i / kRate);
    energy += x * x;
  }
  return energy == 0 ? 0 : 2 * (re * re + im * im) / (length * energy);
}

// The recording's sounds, each tone run told apart by its frequency. A dip
// of up to 10 ms inside a run belongs to it: Morse gaps are 60 ms and longer.
std::vector<Sound> Sounds(const Samples& s, const std::vector<RunStart>& clock) {
  std::vector<Sound> sounds;
  for (const ToneRun& r : ToneRuns(s.data(), static_cast<long>(s.size()), 400, 160)) {
    if (!r.tone) continue;
    Kind kind = Kind::kSpeech;
    if (Share(s, r.start, r.length, 800.0) > 0.8) kind = Kind::kId;
    if (Share(s, r.start, r.length, 1200.0) > 0.8) kind = Kind::kCourtesy;
    sounds.push_back({kind, r.start, r.start + r.length, PlayedAtNs(clock, r.start, kRate),
                      PlayedAtNs(clock, r.start + r.length, kRate)});
  }
  return sounds;
}

std::string KindsOf(const std::vector<Sound>& sounds) {
  std::string out;
  for (const Sound& s : sounds) {
    const char c = s.kind == Kind::kSpeech ? 'S' : s.kind == Kind::kCourtesy ? 'C' : 'I';
    if (s.kind == Kind::kId || out.empty() || out.back() != c) out += c;
  }
  return out;
}

// The call sign the identification runs of `sounds` spell.
std::string Decode(const Samples& s, const std::vector<Sound>& sounds) {
  std::vector<ToneRun> runs;
  for (const Sound& x : sounds) {
    if (x.kind != Kind::kId) continue;
    if (!runs.empty()) {
      const ToneRun& last = runs.back();
      runs.push_back({false, last.start + last.length, x.start - (last.start + last.length)});
    }
    runs.push_back({true, x.start, x.end - x.start});
  }
  (void)s;
  return DecodeMorse(runs, kDotSamples);
}

// The sounds that played between the key's report `on` and the next.
std::vector<Sound> Within(const std::vector<Sound>& sounds, const Cm108Report& on,
                          const Cm108Report& off) {
  std::vector<Sound> out;
  for (const Sound& s : sounds)
    if (s.startNs >= on.arrivedNs && s.endNs <= off.arrivedNs) out.push_back(s);
  return out;
}

std::string Describe(const std::vector<Cm108Report>& reports) {
  std::string out;
  for (const Cm108Report& r : reports) {
    char line[64];
    snprintf(line, sizeof line, "%02x %02x %02x at %lld ms\n", r.bytes[1], r.bytes[2], r.bytes[3],
             static_cast<long long>(r.arrivedNs / 1000000));
    out += line;
  }
  return out;
}

// A presses its talk button for `talkUs`, then lets go.
void Talk(ClientProcess& a, Cm108InputWriter& button, useconds_t talkUs, int& seen) {
  ASSERT_TRUE(button.Send(kTalkButton));
  seen = a.process().WaitForLine("PRD", 10000, seen + 1);
  ASSERT_GE(seen, 0) << a.process().Output();
  usleep(talkUs);
  ASSERT_TRUE(button.Send(0x00));
  seen = a.process().WaitForLine("PRM", 10000, seen + 1);
  ASSERT_GE(seen, 0) << a.process().Output();
}

}  // namespace

TEST(Gateway, CourtesyToneAndIdentificationInsideTheKey) {
  TempDir rig;
  const std::string keyFifo = rig.File("b-cm108"), buttonFifo = rig.File("a-cm108");
  Cm108OutputReader key(keyFifo);
  Cm108InputWriter button(buttonFifo);
  WriteRaw(rig.File("talk.raw"), Tones(kRate, 0.0, 1.0, {437.0, 1193.0, 2671.0}, 12000.0));
  RelayProcess relay(/*logPackets=*/false);
  ClientProcess b(rig,
                  {.name = "b", .recordPlayback = true,
                   .radioRx = "3;0;0;" + keyFifo + ";" + kDuties,
                   .card = [&rig](VsoundDevice& d) { d.clockFile = rig.File("b-clock.txt"); }},
                  relay.base());
  ClientProcess a(rig,
                  {.name = "a", .captureFile = rig.File("talk.raw"), .loop = true,
                   .radioTx = "0;2;0;" + buttonFifo + ";"},
                  relay.base());
  ASSERT_GE(b.process().WaitForLine("RADIO PRM identification N0CALL at 20 wpm every 0.2 min", 10000), 0)
      << b.process().Output();
  ASSERT_GE(b.process().WaitForLine("RADIO PRM courtesy tone 150 ms after 0 ms", 10000), 0);
  int seen = a.process().WaitForLine("RADIO PRD " + buttonFifo, 10000);
  ASSERT_GE(seen, 0) << a.process().Output();
  ASSERT_GE(b.process().WaitForLine("Count 2", 10000), 0) << b.process().Output();
  ASSERT_TRUE(key.WaitForReports(1, 10000)) << "B wrote no report at open";

  // The first spurt opens an activity period: speech, courtesy tone, call sign.
  Talk(a, button, 1500000, seen);
  ASSERT_TRUE(key.WaitForReports(3, 20000)) << Describe(key.Reports());
  // A second spurt in the same period: speech and its courtesy tone.
  Talk(a, button, 1000000, seen);
  ASSERT_TRUE(key.WaitForReports(5, 20000)) << Describe(key.Reports());
  // Speech went out since the first identification: one more, alone, an interval after it.
  ASSERT_TRUE(key.WaitForReports(7, 30000)) << Describe(key.Reports());

  a.Exit();
  b.Exit();
  EXPECT_TRUE(key.WaitClosed(10000));
  StopRelay(relay);

  const std::vector<Cm108Report> reports = key.Reports();
  SCOPED_TRACE("B's output reports:\n" + Describe(reports));
  ASSERT_GE(reports.size(), 7u);
  for (int i = 1; i < 7; ++i) EXPECT_EQ(reports[i].bytes, i % 2 == 1 ? kKeyOn : kKeyOff) << i;

  const Samples heard = ReadRaw(b.PlaybackFile());
  const std::vector<RunStart> clock = ReadClockFile(rig.File("b-clock.txt"));
  ASSERT_FALSE(clock.empty());
  const std::vector<Sound> sounds = Sounds(heard, clock);
  const std::vector<Sound> first = Within(sounds, reports[1], reports[2]);
  const std::vector<Sound> second = Within(sounds, reports[3], reports[4]);
  const std::vector<Sound> third = Within(sounds, reports[5], reports[6]);
  // Every sound played inside a key-up.
  EXPECT_EQ(first.size() + second.size() + third.size(), sounds.size()) << KindsOf(sounds);

  // Speech, then the courtesy tone, then the eleven-run call sign.
  EXPECT_EQ(KindsOf(first), "SC" + std::string(21, 'I'));
  EXPECT_EQ(Decode(heard, first), "N0CALL");
  EXPECT_EQ(KindsOf(second), "SC");
  EXPECT_EQ(KindsOf(third), std::string(21, 'I'));
  EXPECT_EQ(Decode(heard, third), "N0CALL");
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());
  ASSERT_FALSE(third.empty());

  const auto firstOf = [](const std::vector<Sound>& s, Kind kind) {
    for (const Sound& x : s)
      if (x.kind == kind) return x;
    return Sound{kind, -1, -1};
  };
  const Sound tone1 = firstOf(first, Kind::kCourtesy), tone2 = firstOf(second, Kind::kCourtesy);
  for (const Sound& tone : {tone1, tone2}) {
    ASSERT_GE(tone.start, 0);
    EXPECT_NEAR((tone.end - tone.start) * 1000.0 / kRate, 150.0, 10.0);
  }
  // The tone after the last speech: the spurt's end is made sure of for 60 ms.
  EXPECT_GE(tone2.start - second.front().end, 40 * kRate / 1000);
  const Sound id1 = firstOf(first, Kind::kId), id3 = firstOf(third, Kind::kId);
  const double idSeconds = (first.back().end - id1.start) / static_cast<double>(kRate);
  const double intervalS = (id3.startNs - id1.startNs) / 1e9;
  const double holdAfterIdMs = (reports[2].arrivedNs - first.back().endNs) / 1e6;
  const double holdAfterToneMs = (reports[4].arrivedNs - tone2.endNs) / 1e6;
  printf("[ figures  ] N0CALL at 20 wpm: %.2f s from the first dash to the last dot; identified again %.2f s "
         "later (interval %.0f s)\n",
         idSeconds, intervalS, kIntervalS);
  printf("[ figures  ] key released %.1f ms after the identification, %.1f ms after the courtesy tone "
         "alone; key up %.1f ms before the closing identification\n",
         holdAfterIdMs, holdAfterToneMs, (id3.startNs - reports[5].arrivedNs) / 1e6);
  // 73 dots of N0CALL at 60 ms, less the shaped edges below the threshold.
  EXPECT_NEAR(idSeconds, 73 * 0.060, 0.02);
  EXPECT_GE(intervalS, kIntervalS - 0.1);
  EXPECT_LT(intervalS, kIntervalS + 3.0);
  EXPECT_GE(holdAfterIdMs, 0.0);
  EXPECT_GE(holdAfterToneMs, 0.0);
}

// Voice of a monitored channel keys the transmitter and gets its courtesy tone
// as the current channel's does: B is on kanal 9 and monitors kanal 10, where A talks.
TEST(Gateway, MonitoredChannelKeysTheTransmitter) {
  TempDir rig;
  const std::string keyFifo = rig.File("b-cm108");
  Cm108OutputReader key(keyFifo);
  WriteRaw(rig.File("talk.raw"), Tones(kRate, 0.0, 1.0, {437.0, 1193.0, 2671.0}, 12000.0));
  RelayProcess relay(/*logPackets=*/false);
  ClientProcess b(rig,
                  {.name = "b", .recordPlayback = true, .radioRx = "3;0;0;" + keyFifo + ";;20;10;150;0;",
                   .monitorLine = "1:1;", .phonebookMore = "2000001=ten\n",
                   .card = [&rig](VsoundDevice& d) { d.clockFile = rig.File("b-clock.txt"); }},
                  relay.base());
  ClientProcess a(rig, {.name = "a", .captureFile = rig.File("talk.raw"), .loop = true, .number = "2000001"},
                  relay.base());
  ASSERT_GE(b.process().WaitForLine("monitor entry 1 kanal 10 priority 1", 10000), 0) << b.process().Output();
  ASSERT_GE(a.process().WaitForLine("Count 2", 15000), 0) << a.process().Output();
  ASSERT_TRUE(key.WaitForReports(1, 10000)) << "B wrote no report at open";
  a.process().Write("\n");
  int seen = a.process().WaitForLine("PRD", 10000);
  ASSERT_GE(seen, 0) << a.process().Output();
  usleep(1500000);
  a.process().Write("\n");
  ASSERT_GE(a.process().WaitForLine("PRM", 10000, seen + 1), 0) << a.process().Output();
  ASSERT_TRUE(key.WaitForReports(3, 20000)) << Describe(key.Reports());
  a.Exit();
  b.Exit();
  EXPECT_TRUE(key.WaitClosed(10000));
  StopRelay(relay);

  const std::vector<Cm108Report> reports = key.Reports();
  SCOPED_TRACE("B's output reports:\n" + Describe(reports));
  ASSERT_GE(reports.size(), 3u);
  EXPECT_EQ(reports[1].bytes, kKeyOn);
  EXPECT_EQ(reports[2].bytes, kKeyOff);
  const Samples heard = ReadRaw(b.PlaybackFile());
  const std::vector<RunStart> clock = ReadClockFile(rig.File("b-clock.txt"));
  ASSERT_FALSE(clock.empty());
  const std::vector<Sound> sounds = Sounds(heard, clock);
  EXPECT_EQ(KindsOf(Within(sounds, reports[1], reports[2])), "SC");
  EXPECT_EQ(KindsOf(sounds), "SC");
}
