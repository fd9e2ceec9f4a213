// GetSound end to end: the virtual sound card in, datagrams out through a real UDP socket.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <ostream>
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

constexpr int kBlocks = 10;       // datagrams compared per case
constexpr int kFileBlocks = 14;   // the capture file is a little longer
constexpr int kWaitMs = 5000;     // generous: the card runs at half speed

int Frames(int rate) { return rate == 16000 ? 320 : rate == 44100 ? 882 : 960; }

// A different value in every frame and channel, loud enough to reach the scales.
std::vector<int16_t> Signal(int rate, int channels) {
  const int frames = Frames(rate) * kFileBlocks;
  std::vector<int16_t> samples(static_cast<size_t>(frames * channels));
  for (int i = 0; i < frames; ++i) {
    const double t = i / static_cast<double>(rate);
    samples[static_cast<size_t>(i * channels)] = static_cast<int16_t>(
        20000 * std::sin(2 * M_PI * 440 * t) + 9000 * std::sin(2 * M_PI * 2900 * t));
    if (channels == 2) {
      samples[static_cast<size_t>(i * 2 + 1)] = static_cast<int16_t>(-(i % 5000));
    }
  }
  return samples;
}

bool EndsWithClosedLine(const std::string& printed) {
  const std::string closed = "IN  audio interface closed\n";
  return printed.size() >= closed.size() &&
         printed.compare(printed.size() - closed.size(), closed.size(), closed) == 0;
}

std::string WriteRaw(const TempDir& dir, const std::vector<int16_t>& samples) {
  const std::string path = dir.File("capture.raw");
  FILE* f = fopen(path.c_str(), "wb");
  fwrite(samples.data(), sizeof(int16_t), samples.size(), f);
  fclose(f);
  return path;
}

// Settings, destination and socket of one run of the capture thread.
class CaptureThreadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FreshCaptureState();
    ResetDirectory();
    srv_socket = opensocket(0);
    ASSERT_GE(srv_socket, 0);
  }
  void TearDown() override {
    closesocket(srv_socket);
    srv_socket = -1;
    ResetDirectory();
    FreshCaptureState();
  }

  // Starts GetSound transmitting in `format` from a card at hw:1,0 to
  // `server`, through PORT_prd + `kanal`. The card's clock runs at half
  // speed, so that a busy machine does not overrun its 640-frame buffer.
  void Transmit(VsoundDevice device, int rate, int channels, int format,
                const UdpPeer& server, int32_t kanal = 0) {
    device.name = "hw:1,0";
    device.rates = {static_cast<unsigned>(rate)};
    device.channels = {static_cast<unsigned>(channels)};
    device.speed = 0.5;
    UseVsoundConfig(WriteVsoundConfig(dir_.path(), {device}));
    std::strcpy(deviceIn, "hw:1,0");
    IN_RATE = rate;
    IN_CHANNELS = channels;
    RooT = format;
    Set(P_Prd, 1);
    IPservera = inet_addr("127.0.0.1");
    kanal_PRD = kanal;
    PORT_prd = static_cast<uint16_t>(server.port() - kanal);
    testing::internal::CaptureStdout();
    thread_ = std::thread([] { GetSound(nullptr); });
  }

  // Stops the thread and returns what it printed.
  std::string Stop() {
    Set(STOP, 1);
    thread_.join();
    return testing::internal::GetCapturedStdout();
  }

  TempDir dir_;
  std::thread thread_;
};

struct ThreadCase {
  const char* title;
  int rate;
  int channels;
  int format;
  int32_t kanal;
};

void PrintTo(const ThreadCase& c, std::ostream* os) { *os << c.title; }

class CaptureThreadFormatTest : public CaptureThreadTest,
                                public ::testing::WithParamInterface<ThreadCase> {};

// The datagrams are those CaptureBlock gives for the same blocks, sent to
// PORT_prd + kanal_PRD from the client's socket.
TEST_P(CaptureThreadFormatTest, SendsEachBlockAsCaptureBlockEncodesIt) {
  const ThreadCase c = GetParam();
  const std::vector<int16_t> input = Signal(c.rate, c.channels);
  VsoundDevice device;
  device.captureFile = WriteRaw(dir_, input);
  UdpPeer server;
  Transmit(device, c.rate, c.channels, c.format, server, c.kanal);
  std::vector<std::vector<uint8_t>> sent(kBlocks);
  for (auto& datagram : sent) {
    if (!server.Receive(datagram, kWaitMs)) break;
  }
  const std::string printed = Stop();

  char start[64];
  snprintf(start, sizeof start, "START IN  hw:1,0  %d  %d\n", c.rate, c.channels);
  EXPECT_EQ(printed.rfind(start, 0), 0u) << printed;
  EXPECT_TRUE(EndsWithClosedLine(printed)) << printed;

  // The same blocks through the decision alone, from the same start state.
  FreshCaptureState();
  RooT = c.format;
  Set(P_Prd, 1);
  CaptureBuffer buffer{};
  const size_t blockSamples = static_cast<size_t>(Frames(c.rate) * c.channels);
  for (int b = 0; b < kBlocks; ++b) {
    std::memcpy(buffer.samples, input.data() + b * blockSamples, blockSamples * sizeof(int16_t));
    const int length = CaptureBlock(buffer, c.rate, c.channels);
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&buffer);
    ASSERT_EQ(sent[static_cast<size_t>(b)], std::vector<uint8_t>(bytes, bytes + length))
        << "datagram " << b;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cards, CaptureThreadFormatTest,
    ::testing::Values(ThreadCase{"Pcm16From16kStereoOnChannel13", 16000, 2, 21, 13},
                      ThreadCase{"MuLaw8kFrom48kStereo", 48000, 2, 26, 0},
                      ThreadCase{"MuLaw16kFrom44k1Mono", 44100, 1, 22, 4},
                      ThreadCase{"Lin8At8kFrom16kMono", 16000, 1, 27, 0}),
    [](const ::testing::TestParamInfo<ThreadCase>& info) { return std::string(info.param.title); });

TEST_F(CaptureThreadTest, NothingIsSentWhileHeldBack) {
  Set(P_Prm, 1);
  UdpPeer server;
  Transmit(VsoundDevice{}, 16000, 1, 21, server);
  std::vector<uint8_t> datagram;
  EXPECT_FALSE(server.Receive(datagram, 300));
  Set(P_Prm, 0);
  EXPECT_TRUE(server.Receive(datagram, kWaitMs));
  Stop();
}

// An overrun costs a block: the device is prepared again and blocks flow on.
TEST_F(CaptureThreadTest, OverrunIsRepaired) {
  VsoundDevice device;
  device.xrunAt = 320 * 3;
  UdpPeer server;
  Transmit(device, 16000, 1, 22, server);
  int received = 0;
  std::vector<uint8_t> datagram;
  while (received < 8 && server.Receive(datagram, kWaitMs)) {
    EXPECT_EQ(datagram.size(), 324u);
    ++received;
  }
  Stop();
  EXPECT_EQ(received, 8);
}

double ThreadCpuSeconds(std::thread& thread) {
  clockid_t clock;
  timespec t{};
  if (pthread_getcpuclockid(thread.native_handle(), &clock) != 0) return 0.0;
  clock_gettime(clock, &t);
  return static_cast<double>(t.tv_sec) + t.tv_nsec * 1e-9;
}

// A device that fails every read and every prepare from some point on must not
// make the thread spin; it is closed and set up again, and the thread still
// ends at STOP.
TEST_F(CaptureThreadTest, DeadDeviceDoesNotSpin) {
  VsoundDevice device;
  device.errorAt = 320 * 2;
  device.errorSticky = true;
  device.error = "ENODEV";
  UdpPeer server;
  Transmit(device, 16000, 1, 21, server);
  std::vector<uint8_t> datagram;
  while (server.Receive(datagram, 500)) {
  }
  const double before = ThreadCpuSeconds(thread_);
  usleep(1000000);
  const double used = ThreadCpuSeconds(thread_) - before;
  const std::string printed = Stop();
  EXPECT_LT(used, 0.3) << "CPU seconds in one second of failing reads";
  EXPECT_NE(printed.find("IN snd_pcm_readi failed: No such device\nIN audio interface closed\n"
                         "IN audio device down, retrying\n"),
            std::string::npos)
      << printed;
}

}  // namespace
