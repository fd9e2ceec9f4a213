// The radio interface between real processes, with FIFOs standing in for two
// CM108 cable interfaces: the talker's button starts and stops its
// transmission, and the listener's transmitter key covers what it plays.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "cm108_fifo.h"
#include "played_clock.h"
#include "rig.h"
#include "signal.h"

namespace {

constexpr int kRate = 16000;  // [Hz] both clients' devices
constexpr uint8_t kTalkButton = 0x02;  // button 2: bit 1 of the input report's byte 0
const std::vector<uint8_t> kKeyOn = {0x00, 0x00, 0x04, 0x04, 0x00};   // GPIO 3 an output, high
const std::vector<uint8_t> kKeyOff = {0x00, 0x00, 0x00, 0x04, 0x00};  // GPIO 3 an output, low

// The first and one past the last frame that is not silence; {-1, -1} when all is silence.
std::pair<int64_t, int64_t> SoundSpan(const Samples& s) {
  int64_t first = -1, end = -1;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == 0) continue;
    if (first < 0) first = static_cast<int64_t>(i);
    end = static_cast<int64_t>(i) + 1;
  }
  return {first, end};
}

std::string Hex(const std::vector<uint8_t>& bytes) {
  std::string out;
  char byte[4];
  for (uint8_t b : bytes) {
    snprintf(byte, sizeof byte, "%02x ", b);
    out += byte;
  }
  return out;
}

std::string Describe(const std::vector<Cm108Report>& reports) {
  std::string out;
  for (const Cm108Report& r : reports) out += Hex(r.bytes) + "at " + std::to_string(r.arrivedNs / 1000000) + " ms\n";
  return out;
}

int CountLines(ChildProcess& process, const std::string& needle) {
  int count = 0;
  for (const std::string& line : process.Lines()) count += line.find(needle) != std::string::npos;
  return count;
}

}  // namespace

// A holds the talk button of its cable interface for a while, B plays what A
// says and keys its transmitter from before the first block it plays until
// the last one has been played, without letting go in between.
TEST(RadioInterface, ButtonTalksAndTheListenersKeyCoversWhatItPlays) {
  TempDir rig;
  const std::string keyFifo = rig.File("b-cm108"), buttonFifo = rig.File("a-cm108");
  // The FIFOs exist, and B's is read, before the clients start.
  Cm108OutputReader key(keyFifo);
  Cm108InputWriter button(buttonFifo);
  WriteRaw(rig.File("talk.raw"), Tones(kRate, 0.0, 1.0, {437.0, 1193.0, 2671.0}, 12000.0));
  RelayProcess relay(/*logPackets=*/true);
  ClientProcess b(rig,
                  {.name = "b", .recordPlayback = true, .radioRx = "3;0;0;" + keyFifo + ";",
                   .card = [&rig](VsoundDevice& d) { d.clockFile = rig.File("b-clock.txt"); }},
                  relay.base());
  ClientProcess a(rig,
                  {.name = "a", .captureFile = rig.File("talk.raw"), .loop = true,
                   .radioTx = "0;2;0;" + buttonFifo + ";"},
                  relay.base());
  ASSERT_GE(b.process().WaitForLine("RADIO PRM " + keyFifo + " CM108 pin 3 button 0 active high", 10000), 0)
      << b.process().Output();
  const int opened = a.process().WaitForLine("RADIO PRD " + buttonFifo + " CM108 pin 0 button 2 active high", 10000);
  ASSERT_GE(opened, 0) << a.process().Output();
  ASSERT_GE(b.process().WaitForLine("Count 2", 10000), 0) << b.process().Output();
  ASSERT_TRUE(key.WaitForReports(1, 10000)) << "B wrote no report at open";

  // Press: A asks to talk, its voice goes through the relay, B keys.
  EXPECT_EQ(CountLines(relay.process(), "relay channel 9 type 26"), 0) << "A sent before the press";
  ASSERT_TRUE(button.Send(kTalkButton));
  const int prd = a.process().WaitForLine("PRD", 10000, opened + 1);
  ASSERT_GE(prd, 0) << a.process().Output();
  EXPECT_GE(relay.process().WaitForLine("relay channel 9 type 26", 10000), 0) << relay.process().Output();
  ASSERT_TRUE(key.WaitForReports(2, 10000)) << Describe(key.Reports());
  usleep(1500000);  // A talks

  // Release: A stops, B's key goes inactive once the tail has played.
  ASSERT_TRUE(button.Send(0x00));
  ASSERT_GE(a.process().WaitForLine("PRM", 10000, prd), 0) << a.process().Output();
  ASSERT_TRUE(key.WaitForReports(3, 10000)) << Describe(key.Reports());
  // A's microphone goes on, its voice does not: the relay passes nothing more.
  usleep(500000);
  const int relayed = CountLines(relay.process(), "relay channel 9 type 26");
  usleep(500000);
  EXPECT_EQ(CountLines(relay.process(), "relay channel 9 type 26"), relayed) << "A still sends";
  const size_t beforeExit = key.Reports().size();

  a.Exit();
  b.Exit();
  EXPECT_TRUE(key.WaitClosed(10000)) << "B did not close its device";
  StopRelay(relay);

  const std::vector<Cm108Report> reports = key.Reports();
  SCOPED_TRACE("B's output reports:\n" + Describe(reports));
  printf("[ figures  ] B's output reports: %zu while running, %zu at shutdown\n", beforeExit,
         reports.size() - beforeExit);
  EXPECT_EQ(key.TrailingBytes(), 0u);
  // Inactive at open, active once for the whole talk, inactive after it ...
  ASSERT_EQ(beforeExit, 3u);
  EXPECT_EQ(reports[0].bytes, kKeyOff);
  EXPECT_EQ(reports[1].bytes, kKeyOn);
  EXPECT_EQ(reports[2].bytes, kKeyOff);
  // ... and inactive at shutdown, written again although it already was.
  ASSERT_GT(reports.size(), beforeExit) << "no report at shutdown";
  for (size_t i = beforeExit; i < reports.size(); ++i) EXPECT_EQ(reports[i].bytes, kKeyOff) << "report " << i;

  // What B played, on the monotonic clock: the key came before the first
  // sound and went after the last.
  const Samples heard = ReadRaw(b.PlaybackFile());
  const auto [first, end] = SoundSpan(heard);
  ASSERT_GE(first, 0) << "B played nothing";
  EXPECT_GT(end - first, kRate / 2) << "B played less than half a second";
  const std::vector<RunStart> starts = ReadClockFile(rig.File("b-clock.txt"));
  ASSERT_FALSE(starts.empty());
  const int64_t soundStartNs = PlayedAtNs(starts, first, kRate), soundEndNs = PlayedAtNs(starts, end, kRate);
  printf("[ figures  ] key on %.1f ms before the first sound, off %.1f ms after the last (%.2f s of sound)\n",
         (soundStartNs - reports[1].arrivedNs) / 1e6, (reports[2].arrivedNs - soundEndNs) / 1e6,
         static_cast<double>(end - first) / kRate);
  EXPECT_LT(reports[1].arrivedNs, soundStartNs);
  EXPECT_GE(reports[2].arrivedNs, soundEndNs);
}
