// GetSound on the virtual card with the voice switch's hang time and the transmit time-out.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "audio/capture.h"
#include "capture_state.h"
#include "config/settings.h"
#include "directory/phonebook.h"
#include "net/socket.h"
#include "shared/runstate.h"
#include "tempdir.h"
#include "udp.h"
#include "vsound_config.h"

namespace {

constexpr int kRate = 16000;
constexpr int kBlockFrames = 320;

// The microphone as runs of 20 ms blocks: "L10 q5" is 200 ms of speech (a
// 300 Hz tone at 6000) and 100 ms of background (a hum at 150).
std::vector<int16_t> Microphone(const std::string& spec) {
  std::vector<int16_t> samples;
  std::istringstream in(spec);
  for (std::string run; in >> run;) {
    const int level = run[0] == 'L' ? 6000 : 150;
    const size_t frames = std::stoul(run.substr(1)) * kBlockFrames;
    for (size_t i = 0; i < frames; ++i) {
      const double t = static_cast<double>(samples.size()) / kRate;
      samples.push_back(static_cast<int16_t>(std::lround(level * std::sin(2 * M_PI * 300 * t))));
    }
  }
  return samples;
}

struct CardRun {
  const char* name;
  const char* microphone;
  int32_t hangMs;
  int32_t timeoutS;
  int datagrams;
  const char* printed;  // between the start line and the closed line
};

}  // namespace

TEST(KeyingThread, HangAndTimeoutOnTheVirtualCard) {
  const CardRun runs[] = {
      {"hang 600: a sentence with short gaps is one transmission",
       "q5 L10 q5 L15 q10 L20 q15 L10 q5 L12 q8 L20 q50", 600, 0, 160, "PRD\nPRM\n"},
      {"time-out 2 s: ends after 2 s, nothing while still loud, again after a quiet block",
       "L150 q5 L25 q10", 0, 2, 125,
       "PRD\nPRM\ntransmission ended by the 2 s time-out\nPRD\nPRM\n"},
  };
  for (const CardRun& run : runs) {
    SCOPED_TRACE(run.name);
    FreshCaptureState();
    ResetDirectory();
    TempDir dir;
    const std::vector<int16_t> input = Microphone(run.microphone);
    const std::string path = dir.File("microphone.raw");
    FILE* f = fopen(path.c_str(), "wb");
    fwrite(input.data(), sizeof(int16_t), input.size(), f);
    fclose(f);
    VsoundDevice device;
    device.direction = VsoundDirection::Capture;
    device.captureFile = path;
    device.rates = {kRate};
    device.channels = {1};
    device.noOverrun = true;  // a late reader on a busy machine still gets every block
    UseVsoundConfig(WriteVsoundConfig(dir.path(), {device}));

    UdpPeer server;
    srv_socket = opensocket(0);
    ASSERT_GE(srv_socket, 0);
    IPservera = inet_addr("127.0.0.1");
    kanal_PRD = 0;
    PORT_prd = server.port();
    std::strcpy(deviceIn, "hw:1,0");
    VOX = 1;
    IN_POROG = 500;
    VoxHang = run.hangMs;
    TransmitTimeout = run.timeoutS;
    RooT = 22;
    testing::internal::CaptureStdout();
    std::thread capture(GetSound, nullptr);
    int datagrams = 0;
    std::vector<uint8_t> datagram;
    // The file ends in silence, after which nothing more is sent.
    while (server.Receive(datagram, 3000)) ++datagrams;
    Set(STOP, 1);
    capture.join();
    const std::string printed = testing::internal::GetCapturedStdout();
    closesocket(srv_socket);
    srv_socket = -1;

    EXPECT_EQ(datagrams, run.datagrams);
    const std::string start = "START IN  hw:1,0  16000  1\n";
    const std::string closed = "IN  audio interface closed\n";
    EXPECT_EQ(printed, start + run.printed + closed);
  }
  FreshCaptureState();
  ResetDirectory();
}
