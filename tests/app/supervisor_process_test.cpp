// The real pttclient under a stand-in service manager: a datagram socket as
// NOTIFY_SOCKET receives READY=1, the status line and the watchdog pings; and
// the exit when the client cannot have its port.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "notify_listener.h"
#include "process.h"
#include "tempdir.h"
#include "udp.h"
#include "vsound_config.h"

namespace {

constexpr int kWatchdogMs = 1000;  // WATCHDOG_USEC given to the client: pings every 500 ms

// The server: a voice frame from each of two senders every 20 ms, as a relay
// would pass on two members who talk at once.
class TwoTalkers {
 public:
  explicit TwoTalkers(uint16_t clientPort) : thread_([this, clientPort] { Run(clientPort); }) {}
  ~TwoTalkers() {
    stop_ = true;
    thread_.join();
  }

 private:
  void Run(uint16_t clientPort) {
    std::vector<uint8_t> packet(644, 0);  // WAV_16000_16, kanal_PRD 9
    packet[0] = 21;
    packet[1] = 9;
    while (!stop_) {
      for (uint8_t sender : {1, 2}) {
        packet[2] = sender;
        server_.SendTo(clientPort, packet);
      }
      usleep(20000);
    }
  }

  UdpPeer server_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class SupervisedClient : public testing::Test {
 protected:
  void SetUp() override {
    // Only what a test gives the child counts.
    unsetenv("NOTIFY_SOCKET");
    unsetenv("WATCHDOG_USEC");
    unsetenv("WATCHDOG_PID");
  }

  // init.ini with the receive port `port`, the microphone hw:1,0 and the loudspeaker hw:2,0.
  void WriteInit(uint16_t port) {
    dir.Write("init.ini", "hw:1,0;16000;1;\nhw:2,0;16000;1;\n" + std::to_string(port) + ";\n26;\n");
  }

  void Start(const std::vector<VsoundDevice>& devices) {
    ProcessOptions options;
    options.program = PTT_CLIENT_BIN;
    options.workdir = dir.path();
    options.env = {VsoundEnvironment(WriteVsoundConfig(dir.path(), devices)),
                   "NOTIFY_SOCKET=" + notify.path(),
                   "WATCHDOG_USEC=" + std::to_string(kWatchdogMs * 1000)};
    client = std::make_unique<ChildProcess>(options);
  }

  void StopWithSignal() {
    client->Signal(SIGTERM);
    int status = 0;
    ASSERT_TRUE(client->WaitExit(10000, &status)) << client->Output();
    EXPECT_EQ(ExitCode(status), 0) << client->Output();
    EXPECT_NE(notify.WaitFor("STOPPING=1", 5000), "");
  }

  // A microphone that hears silence and cannot overrun on a busy machine.
  static VsoundDevice Microphone() {
    VsoundDevice card;
    card.direction = VsoundDirection::Capture;
    card.noOverrun = true;
    return card;
  }
  static VsoundDevice Loudspeaker() {
    VsoundDevice card;
    card.name = "hw:2,0";
    card.direction = VsoundDirection::Playback;
    return card;
  }

  TempDir dir;
  NotifyListener notify{dir.File("notify")};
  std::unique_ptr<ChildProcess> client;
};

}  // namespace

TEST_F(SupervisedClient, ReadyStatusAndPings) {
  const uint16_t port = FreeUdpPort();
  WriteInit(port);
  Start({Microphone(), Loudspeaker()});
  const std::string ready = notify.WaitFor("READY=1", 10000);
  ASSERT_NE(ready, "") << client->Output();
  EXPECT_NE(ready.find("\nSTATUS=channel 1 (kanal 9), listening, "), std::string::npos) << ready;
  EXPECT_NE(notify.WaitFor("WATCHDOG=1", 10 * kWatchdogMs), "");
  EXPECT_NE(notify.WaitForStatus(
                "STATUS=channel 1 (kanal 9), listening, 0 senders heard, IN up, OUT up", 10000),
            "");
  {
    TwoTalkers talkers(port);
    EXPECT_NE(notify.WaitForStatus(
                  "STATUS=channel 1 (kanal 9), listening, 2 senders heard, IN up, OUT up", 10000),
              "");
  }
  client->Write("\n");  // push-to-talk
  EXPECT_NE(notify.WaitForStatus(", talking, ", 10000), "");
  EXPECT_NE(notify.WaitFor("WATCHDOG=1", 10 * kWatchdogMs), "");
  StopWithSignal();
}

TEST_F(SupervisedClient, ConsoleCommandPrintsTheStatusLine) {
  WriteInit(FreeUdpPort());
  Start({Microphone(), Loudspeaker()});
  ASSERT_NE(notify.WaitForStatus("IN up, OUT up", 10000), "") << client->Output();
  client->Write("s\n");
  EXPECT_GE(client->WaitForLine("STATUS channel 1 (kanal 9), listening, 0 senders heard, IN up, "
                                "OUT up",
                                10000),
            0)
      << client->Output();
  StopWithSignal();
}

TEST_F(SupervisedClient, StuckCaptureStopsThePings) {
  WriteInit(FreeUdpPort());
  const std::string present = dir.File("present"), sound = dir.File("microphone.raw");
  dir.Write("present", "");
  dir.Write("microphone.raw", std::string(32000, '\0'));
  VsoundDevice microphone = Microphone();
  microphone.presentFile = present;
  microphone.captureFile = sound;
  microphone.loop = true;
  Start({microphone, Loudspeaker()});
  ASSERT_NE(notify.WaitFor("READY=1", 10000), "") << client->Output();
  ASSERT_NE(notify.WaitForStatus("IN up", 10000), "") << client->Output();
  ASSERT_NE(notify.WaitFor("WATCHDOG=1", 10 * kWatchdogMs), "");
  // The microphone is unplugged and comes back with a driver whose open never
  // returns: its capture file is now a FIFO that nobody writes.
  ASSERT_EQ(unlink(present.c_str()), 0);
  ASSERT_NE(notify.WaitForStatus("IN retrying", 10000), "") << client->Output();
  ASSERT_EQ(unlink(sound.c_str()), 0);
  ASSERT_EQ(mkfifo(sound.c_str(), 0600), 0);
  dir.Write("present", "");
  ASSERT_NE(notify.WaitForStatus(", stuck: capture", 30000), "") << client->Output();
  EXPECT_GE(client->WaitForLine("capture loop stuck", 5000), 0) << client->Output();
  // A stall does not end by itself: the last ping, if any, came before the
  // status told of it, and none follows.
  EXPECT_EQ(notify.WaitFor("WATCHDOG=1", 3 * kWatchdogMs), "");
  StopWithSignal();
}

TEST_F(SupervisedClient, PortHeldByAnotherProgram) {
  // Bound without SO_REUSEADDR, as most programs do: the client's bind fails
  // although it asks for address reuse.
  uint16_t port = 0;
  const int holder = HoldUdpPort(&port);
  WriteInit(port);
  Start({Microphone(), Loudspeaker()});
  int status = 0;
  ASSERT_TRUE(client->WaitExit(10000, &status)) << client->Output();
  EXPECT_EQ(ExitCode(status), 1);
  // The reason goes to the service manager too, as the unit's status.
  EXPECT_EQ(notify.Receive(5000), "STATUS=cannot bind UDP port " + std::to_string(port) +
                                      " (Address already in use)\nERRNO=" + std::to_string(EADDRINUSE));
  close(holder);
}
