// The transmitter key's time-out on the real client, with a FIFO standing in
// for its CM108 device: a playback device that stops taking sound while the
// key is on, remote audio with short pauses, and a flood of BELL commands.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../e2e/cm108_fifo.h"
#include "net/packet.h"
#include "process.h"
#include "tempdir.h"
#include "udp.h"
#include "vsound_config.h"

namespace {

using Clock = std::chrono::steady_clock;
using Ms = std::chrono::milliseconds;
using Packet = std::vector<uint8_t>;

constexpr int kKanal = 89;  // kanal_PRD of subscriber 1000123
constexpr int kWaitMs = 10000;
constexpr int64_t kNsPerMs = 1000000;
const std::vector<uint8_t> kKeyOn = {0x00, 0x00, 0x04, 0x04, 0x00};   // GPIO 3 an output, high
const std::vector<uint8_t> kKeyOff = {0x00, 0x00, 0x00, 0x04, 0x00};  // GPIO 3 an output, low

// What the key did between two moments [CLOCK_MONOTONIC ns].
struct KeyFigures {
  int keyUps = 0;
  int64_t onNs = 0;
  std::vector<int64_t> upsNs;
};

KeyFigures Figures(const std::vector<Cm108Report>& reports, int64_t fromNs, int64_t toNs) {
  KeyFigures f;
  bool on = false;
  int64_t since = fromNs;
  for (const Cm108Report& r : reports) {
    const int64_t at = std::clamp(r.arrivedNs, fromNs, toNs);
    const bool active = r.bytes == kKeyOn;
    if (active && !on) {
      since = at;
      if (r.arrivedNs >= fromNs && r.arrivedNs < toNs) f.upsNs.push_back(r.arrivedNs);
    }
    if (!active && on) f.onNs += at - since;
    on = active;
  }
  if (on) f.onNs += toNs - since;
  f.keyUps = static_cast<int>(f.upsNs.size());
  return f;
}

void Print(const char* what, const KeyFigures& f, int64_t fromNs, int64_t toNs) {
  printf("[ figures  ] %s: key on %.1f %% of %.1f s (%.2f s), %d key-ups\n", what,
         100.0 * static_cast<double>(f.onNs) / static_cast<double>(toNs - fromNs),
         static_cast<double>(toNs - fromNs) / 1e9, static_cast<double>(f.onNs) / 1e9, f.keyUps);
}

Packet Command(const std::string& text) {
  Packet p(24, 0);
  p[0] = PKT_COMMAND;
  p[1] = kKanal;
  std::copy(text.begin(), text.end(), p.begin() + kHeaderBytes);
  return p;
}

class KeyTimeoutProcess : public testing::Test {
 protected:
  // A client whose line 8 is `line8` and whose line 10 keys GPIO 3 of the
  // FIFO; its playback device stops for ever after `stallAt` frames (-1: never).
  void Start(const std::string& line8, long long stallAt) {
    clientPort = FreeUdpPort();
    fifo = dir.File("hidraw");
    key = std::make_unique<Cm108OutputReader>(fifo);
    dir.Write("init.ini", "vcap;16000;1;\nvplay;16000;1;\n" + std::to_string(clientPort) +
                              ";\n26;\n0;\n0;500;\nf40;\n" + line8 + "\n0;0;0;\n3;0;0;" + fifo + ";\n");
    dir.Write("phonebook.txt",
              "127.0.0.1:" + std::to_string(server.port() - kKanal) + ":1000123=Base\n");
    VsoundDevice microphone, loudspeaker;
    microphone.name = "vcap";
    microphone.direction = VsoundDirection::Capture;
    microphone.noOverrun = true;
    loudspeaker.name = "vplay";
    loudspeaker.direction = VsoundDirection::Playback;
    loudspeaker.stallAt = stallAt;
    for (VsoundDevice* d : {&microphone, &loudspeaker}) {
      d->rates = {16000};
      d->channels = {1};
    }
    ProcessOptions options;
    options.program = PTT_CLIENT_BIN;
    options.workdir = dir.path();
    options.env = {VsoundEnvironment(WriteVsoundConfig(dir.path(), {microphone, loudspeaker}))};
    client = std::make_unique<ChildProcess>(options);
    ASSERT_GE(client->WaitForLine("RADIO PRM " + fifo + " CM108 pin 3 button 0 active high", kWaitMs), 0)
        << client->Output();
    ASSERT_GE(client->WaitForLine("START OUT", kWaitMs), 0) << client->Output();
    ASSERT_TRUE(key->WaitForReports(1, kWaitMs)) << "no report at open";
  }

  // Remote voice, a packet every 20 ms for `ms`, none in the last `pausedMs` of every second.
  void SendVoice(int ms, int pausedMs) {
    Packet voice(kHeaderBytes + 320, 0x55);
    voice[0] = PKT_WAV_16000_G711;
    voice[1] = kKanal;
    voice[2] = 5;
    auto next = Clock::now();
    for (int t = 0; t < ms; t += 20) {
      if (t % 1000 < 1000 - pausedMs) server.SendTo(clientPort, voice);
      next += Ms(20);
      std::this_thread::sleep_until(next);
    }
  }

  int CountLines(const std::string& needle) {
    int count = 0;
    for (const std::string& line : client->Lines()) count += line.find(needle) != std::string::npos;
    return count;
  }

  // Ends the client; its last report must release the key.
  void Exit() {
    client->Write("exit\n");
    int status = 0;
    EXPECT_TRUE(client->WaitExit(kWaitMs, &status)) << client->Output();
    EXPECT_EQ(ExitCode(status), 0);
    EXPECT_TRUE(key->WaitClosed(kWaitMs));
    const std::vector<Cm108Report> reports = key->Reports();
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back().bytes, kKeyOff) << "the last report keeps the key";
  }

  TempDir dir;
  UdpPeer server;
  uint16_t clientPort = 0;
  std::string fifo;
  std::unique_ptr<Cm108OutputReader> key;
  std::unique_ptr<ChildProcess> client;
};

}  // namespace

// The playback device wedges (its pointer stops) 0.9 s after it opens, while
// remote audio keeps the key on: the mixer writes nothing more, and the
// radio thread ends the key at the 1 s time-out on its own, with its line,
// while the mixer is still waiting for the device (it gives the device up
// only after a second without progress), and keys nothing again while the
// sound goes on.
TEST_F(KeyTimeoutProcess, StuckMixerCannotHoldTheKey) {
  ASSERT_NO_FATAL_FAILURE(Start("0;1;", 16000 * 9 / 10));
  std::thread talk([this] { SendVoice(4000, 0); });
  const bool keyed = key->WaitForReports(2, kWaitMs);
  const bool cut = key->WaitForReports(3, kWaitMs);
  talk.join();
  ASSERT_TRUE(keyed) << client->Output();
  ASSERT_TRUE(cut) << "the key stayed on\n" << client->Output();
  const std::vector<Cm108Report> reports = key->Reports();
  ASSERT_EQ(reports[1].bytes, kKeyOn);
  ASSERT_EQ(reports[2].bytes, kKeyOff);
  const int64_t heldMs = (reports[2].arrivedNs - reports[1].arrivedNs) / kNsPerMs;
  printf("[ figures  ] key held %lld ms with a 1 s time-out and a wedged playback device\n",
         static_cast<long long>(heldMs));
  EXPECT_GE(heldMs, 900);
  EXPECT_LE(heldMs, 1000 + 1000) << "released late";
  const int released = client->WaitForLine("radio key released by the 1 s time-out", kWaitMs);
  ASSERT_GE(released, 0) << client->Output();
  // The mixer was still stuck in its wait when the key was cut.
  const int stalled = client->WaitForLine("OUT snd_pcm_writei failed: Timer expired", kWaitMs);
  EXPECT_GT(stalled, released) << client->Output();
  // The talk went on: the key stayed off for the reset time (3 s) at least.
  for (const Cm108Report& r : key->Reports()) {
    if (r.arrivedNs > reports[2].arrivedNs && r.arrivedNs < reports[2].arrivedNs + 2500 * kNsPerMs) {
      EXPECT_NE(r.bytes, kKeyOn) << "keyed again " << (r.arrivedNs - reports[2].arrivedNs) / kNsPerMs
                                 << " ms after the time-out";
    }
  }
  Exit();
}

// Remote audio with a 100 ms pause every second: the pauses do not restart
// the time-out's timer, so the key is let go after 2 s on air and stays off
// while the talk goes on; quiet shorter than the reset time (3 s) keeps it
// off, quiet that long keys again.
TEST_F(KeyTimeoutProcess, PausesDoNotRestartTheTimeOut) {
  ASSERT_NO_FATAL_FAILURE(Start("0;2;", -1));
  const int64_t fromNs = MonotonicNs();
  SendVoice(12000, 100);
  const int64_t toNs = MonotonicNs();
  const KeyFigures talk = Figures(key->Reports(), fromNs, toNs);
  Print("12 s of remote audio with 100 ms pauses, 2 s time-out", talk, fromNs, toNs);
  EXPECT_EQ(CountLines("radio key released by the 2 s time-out"), 1) << client->Output();
  EXPECT_GE(talk.onNs, 1900 * kNsPerMs);
  EXPECT_LE(talk.onNs, 2500 * kNsPerMs) << "more than the time-out on air";
  EXPECT_LE(talk.keyUps, 3) << "a key-up per pause";
  ASSERT_FALSE(key->Reports().empty());
  EXPECT_EQ(key->Reports().back().bytes, kKeyOff);

  // Quiet for 1 s, then more: still off.
  const size_t before = key->Reports().size();
  std::this_thread::sleep_for(Ms(1000));
  SendVoice(500, 0);
  std::this_thread::sleep_for(Ms(300));
  EXPECT_EQ(key->Reports().size(), before) << "keyed after less than the reset time of quiet";
  // Quiet for longer than the reset time: a new transmission.
  std::this_thread::sleep_for(Ms(3500));
  SendVoice(500, 0);
  ASSERT_TRUE(key->WaitForReports(before + 2, kWaitMs)) << client->Output();
  EXPECT_EQ(key->Reports()[before].bytes, kKeyOn);
  EXPECT_EQ(key->Reports()[before + 1].bytes, kKeyOff);
  Exit();
}

// BELL commands every 150 ms for 6 s: each rings the chime (200 ms, rings
// while it plays are dropped), but the chime alone raises the key at most
// once per reset time: no chatter.
TEST_F(KeyTimeoutProcess, BellFloodDoesNotChatterTheKey) {
  ASSERT_NO_FATAL_FAILURE(Start("0;2;", -1));
  const int64_t fromNs = MonotonicNs();
  auto next = Clock::now();
  for (int i = 0; i < 40; ++i) {
    server.SendTo(clientPort, Command("BELL"));
    next += Ms(150);
    std::this_thread::sleep_until(next);
  }
  const int64_t toNs = MonotonicNs();
  std::this_thread::sleep_for(Ms(500));  // the last chime plays out
  const KeyFigures bells = Figures(key->Reports(), fromNs, toNs);
  Print("BELL every 150 ms for 6 s", bells, fromNs, toNs);
  EXPECT_GE(bells.keyUps, 1) << "the first ring keys";
  EXPECT_LE(bells.keyUps, 3);
  for (size_t k = 1; k < bells.upsNs.size(); ++k)
    EXPECT_GE((bells.upsNs[k] - bells.upsNs[k - 1]) / kNsPerMs, 2000) << "key-up " << k;
  EXPECT_LE(bells.onNs, 1500 * kNsPerMs);
  Exit();
}
