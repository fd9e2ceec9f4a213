// The pause after reception, on the real client: push-to-talk held, a tone on
// the virtual microphone, a server on 127.0.0.1 that talks for half a second.
// The client's own voice stops while it listens and comes back only after the
// silence count and the pause, in one piece.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/packet.h"
#include "process.h"
#include "tempdir.h"
#include "udp.h"
#include "vsound_config.h"

namespace {

using Clock = std::chrono::steady_clock;
using Ms = std::chrono::milliseconds;
using Packet = std::vector<uint8_t>;

constexpr int kKanal = 89;          // kanal_PRD of subscriber 1000123
constexpr int kHeardPackets = 25;   // half a second of remote voice
// 80 silent cycles of 160 frames at 16 kHz playback.
constexpr Ms kSilenceCount{800};
// The pause runs on the timer's 100 ms ticks: it may end up to a tick early.
constexpr Ms kTick{100};
// The device buffer may take a few silence blocks at once.
constexpr Ms kSlack{50};

std::string ToneFile(const TempDir& dir) {
  std::string bytes;
  for (int i = 0; i < 16000; ++i) {
    const auto s = static_cast<int16_t>(8000 * std::sin(i * 0.2));
    bytes.push_back(static_cast<char>(s & 0xff));
    bytes.push_back(static_cast<char>((s >> 8) & 0xff));
  }
  dir.Write("tone.raw", bytes);
  return dir.File("tone.raw");
}

Packet RemoteVoice() {
  Packet p(kHeaderBytes + 320, 0x55);
  p[0] = PKT_WAV_16000_G711;
  p[1] = kKanal;
  p[2] = 5;  // sender 5
  p[3] = 0;
  return p;
}

bool OwnVoice(const Packet& p) { return p.size() > kHeaderBytes && p[0] == PKT_WAV_8000_G711; }

struct Arrival {
  Clock::time_point at;
  bool voice;
};

}  // namespace

TEST(PauseAfterReception, NoOwnBlockBeforeTheSilenceCountAndThePause) {
  for (const int pauseMs : {0, 300}) {
    SCOPED_TRACE(pauseMs);
    TempDir dir;
    UdpPeer server;
    const uint16_t clientPort = FreeUdpPort();
    dir.Write("init.ini", "hw:1,0;16000;1;\nhw:1,0;16000;1;\n" + std::to_string(clientPort) +
                              ";\n26;\n0;\n0;500;\nf40;\n" + std::to_string(pauseMs) + ";\n");
    dir.Write("phonebook.txt",
              "127.0.0.1:" + std::to_string(server.port() - kKanal) + ":1000123=Base\n");
    VsoundDevice card;
    card.captureFile = ToneFile(dir);
    card.loop = true;
    card.rates = {16000};
    card.channels = {1};
    card.noOverrun = true;
    ProcessOptions options;
    options.program = PTT_CLIENT_BIN;
    options.workdir = dir.path();
    options.env = {VsoundEnvironment(WriteVsoundConfig(dir.path(), {card}))};
    ChildProcess client(options);
    ASSERT_GE(client.WaitForLine("START OUT", 10000), 0) << client.Output();
    client.Write("\n");  // push to talk, held from here on

    Packet packet;
    bool talking = false;
    for (int i = 0; i < 200 && !talking; ++i)
      talking = server.Receive(packet, 5000) && OwnVoice(packet);
    ASSERT_TRUE(talking) << client.Output();

    // The remote member talks; the client listens.
    Clock::time_point lastHeard;
    std::thread remote([&] {
      for (int i = 0; i < kHeardPackets; ++i) {
        server.SendTo(clientPort, RemoteVoice());
        lastHeard = Clock::now();
        std::this_thread::sleep_for(Ms(20));
      }
    });
    std::vector<Arrival> arrivals;
    const auto end = Clock::now() + Ms(kHeardPackets * 20) + kSilenceCount + Ms(pauseMs) + Ms(4000);
    while (Clock::now() < end) {
      if (server.Receive(packet, 100)) arrivals.push_back({Clock::now(), OwnVoice(packet)});
    }
    remote.join();
    client.Write("exit\n");
    int status = 0;
    EXPECT_TRUE(client.WaitExit(5000, &status));
    EXPECT_EQ(ExitCode(status), 0) << client.Output();

    // Own voice after the last remote packet: not before the silence count
    // and the pause, then every block without a break.
    std::vector<Clock::time_point> resumed;
    for (const Arrival& a : arrivals)
      if (a.voice && a.at > lastHeard) resumed.push_back(a.at);
    ASSERT_GE(resumed.size(), 20u) << "the held push-to-talk transmits again";
    const Ms pause(pauseMs);
    const Ms hold = pause > kTick ? pause - kTick : Ms(0);
    EXPECT_GE(resumed.front() - lastHeard, kSilenceCount + hold - kSlack);
    for (size_t i = 1; i < 20; ++i) {
      EXPECT_LT(resumed[i] - resumed[i - 1], Ms(150))
          << "block " << i << " after a break: a fragment left before the pause";
    }
  }
}
