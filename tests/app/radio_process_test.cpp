// The radio lines on the real client, with FIFOs standing in for CM108
// devices: the reports written at start, for the lamp and the
// transmitter key while audio flows and on every way the client ends; the
// talk buttons read from input reports; a device that fails and returns.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "device_standin.h"
#include "net/packet.h"
#include "process.h"
#include "radio_client.h"
#include "tempdir.h"
#include "udp.h"
#include "wait.h"

namespace {

using Ms = std::chrono::milliseconds;
using Packet = std::vector<uint8_t>;

constexpr int kKanal = kRadioClientKanal;
constexpr int kWaitMs = 10000;

std::string Report(int data, int direction) {
  return std::string{0, 0, static_cast<char>(data), static_cast<char>(direction), 0};
}

// The exact "PRD" and "PRM" lines among the client's lines.
std::vector<std::string> TalkLines(ChildProcess& client) {
  std::vector<std::string> talk;
  for (const std::string& line : client.Lines())
    if (line == "PRD" || line == "PRM") talk.push_back(line);
  return talk;
}

bool WaitTalkLines(ChildProcess& client, const std::vector<std::string>& expected) {
  return WaitFor([&] { return TalkLines(client) == expected; }, kWaitMs);
}

// The reports of an output as a string of letters: '0' inactive, '1' active,
// '?' anything else.
std::string States(const std::string& bytes, const std::string& off, const std::string& on) {
  std::string states;
  for (size_t at = 0; at + 5 <= bytes.size(); at += 5) {
    const std::string r = bytes.substr(at, 5);
    states += r == off ? '0' : r == on ? '1' : '?';
  }
  if (bytes.size() % 5 != 0) states += '?';
  return states;
}

// Inactive at open, one or more times active and inactive again, inactive once more at the end.
bool OnAndOffThenReleased(const std::string& states) {
  if (states.size() < 4 || states.size() % 2 != 0 || states.front() != '0' || states.back() != '0')
    return false;
  for (size_t i = 1; i + 1 < states.size(); ++i)
    if (states[i] != (i % 2 == 1 ? '1' : '0')) return false;
  return true;
}

class RadioProcess : public testing::Test {
 protected:
  // init.ini with radio lines 9 and 10, a free receive port and a phonebook
  // whose server is `server`.
  void WriteFiles(const std::string& line9, const std::string& line10) {
    clientPort = FreeUdpPort();
    WriteRadioClientFiles(dir, clientPort, server.port(), line9, line10);
  }

  // `card`: a virtual sound card (silence in, playback discarded); else no device opens.
  void Start(bool card) { client = std::make_unique<ChildProcess>(RadioClientOptions(dir, card)); }

  void WaitLine(const std::string& text, int from = 0) {
    ASSERT_GE(client->WaitForLine(text, kWaitMs, from), 0) << "no line " << text << "\n" << client->Output();
  }

  int ExitStatus() {
    int status = 0;
    EXPECT_TRUE(client->WaitExit(kWaitMs, &status)) << client->Output();
    return ExitCode(status);
  }

  // Waits until the last report written to `device` is `report`, after at least `count` reports.
  bool WaitLastReport(ReportFifo& device, const std::string& report, size_t count) {
    return WaitFor([&] {
      const std::string bytes = device.Bytes();
      return bytes.size() >= 5 * count && bytes.size() % 5 == 0 &&
             bytes.compare(bytes.size() - 5, 5, report) == 0;
    }, kWaitMs);
  }

  bool OwnVoiceLeaves() {
    Packet packet;
    for (int i = 0; i < 200; ++i)
      if (server.Receive(packet, 5000) && packet.size() > kHeaderBytes && packet[0] == PKT_WAV_8000_G711)
        return true;
    return false;
  }

  TempDir dir;
  UdpPeer server;
  uint16_t clientPort = 0;
  std::unique_ptr<ChildProcess> client;
};

enum class Ending { kExit, kSigint, kSigterm, kPortHeld };

}  // namespace

TEST_F(RadioProcess, EveryEndingReleasesTheKey) {
  struct Case {
    const char* name;
    Ending ending;
    int invert;
    int exitCode;
  };
  const Case cases[] = {
      {"exit", Ending::kExit, 0, 0},
      {"SIGINT, active low", Ending::kSigint, 1, 0},
      {"SIGTERM", Ending::kSigterm, 0, 0},
      {"port in use, active low", Ending::kPortHeld, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReportFifo keyDevice(dir.File(std::string("key-") + std::to_string(&c - cases)));
    const std::string& key = keyDevice.path();
    // Line 9 names a GPIO chip this machine does not have: the client runs on without it.
    WriteFiles("1;0;0;gpiochip99;", "3;0;" + std::to_string(c.invert) + ";" + key + ";");
    int holder = -1;
    if (c.ending == Ending::kPortHeld) {
      holder = socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(clientPort);
      ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    }
    Start(false);
    WaitLine("RADIO /dev/gpiochip99 cannot be opened (No such file or directory), running without it");
    WaitLine("RADIO PRM " + key + " CM108 pin 3 button 0 active " + (c.invert ? "low" : "high"));
    switch (c.ending) {
      case Ending::kExit: client->Write("exit\n"); break;
      case Ending::kSigint: client->Signal(SIGINT); break;
      case Ending::kSigterm: client->Signal(SIGTERM); break;
      case Ending::kPortHeld: break;
    }
    EXPECT_EQ(ExitStatus(), c.exitCode);
    if (holder >= 0) close(holder);
    const std::string off = Report(c.invert ? 0x04 : 0x00, 0x04);
    EXPECT_EQ(keyDevice.Bytes(), off + off)
        << "at open and at the end, nothing between\n" << client->Output();
  }
}

TEST_F(RadioProcess, LampWhileOwnVoiceLeavesKeyWhileRemoteVoicePlays) {
  ReportFifo lamp(dir.File("lamp"));
  ReportFifo key(dir.File("key"));
  WriteFiles("1;0;0;" + lamp.path() + ";", "3;0;0;" + key.path() + ";");
  Start(true);
  WaitLine("START IN");
  WaitLine("START OUT");
  client->Write("\n");
  ASSERT_TRUE(OwnVoiceLeaves()) << client->Output();
  ASSERT_TRUE(WaitLastReport(lamp, Report(0x01, 0x01), 2)) << client->Output();
  client->Write("\n");
  ASSERT_TRUE(WaitLastReport(lamp, Report(0x00, 0x01), 3)) << client->Output();

  // Half a second of a remote member's voice.
  Packet voice(kHeaderBytes + 320, 0x55);
  voice[0] = PKT_WAV_16000_G711;
  voice[1] = kKanal;
  voice[2] = 5;
  for (int i = 0; i < 25; ++i) {
    server.SendTo(clientPort, voice);
    std::this_thread::sleep_for(Ms(20));
  }
  ASSERT_TRUE(WaitLastReport(key, Report(0x00, 0x04), 3)) << client->Output();
  client->Write("exit\n");
  EXPECT_EQ(ExitStatus(), 0);
  EXPECT_TRUE(OnAndOffThenReleased(States(lamp.Bytes(), Report(0x00, 0x01), Report(0x01, 0x01))))
      << States(lamp.Bytes(), Report(0x00, 0x01), Report(0x01, 0x01));
  EXPECT_TRUE(OnAndOffThenReleased(States(key.Bytes(), Report(0x00, 0x04), Report(0x04, 0x04))))
      << States(key.Bytes(), Report(0x00, 0x04), Report(0x04, 0x04));
}

TEST_F(RadioProcess, ButtonsFromInputReportsAndAFailingDevice) {
  const std::string fifo = dir.File("hidraw");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  int writer = open(fifo.c_str(), O_RDWR | O_CLOEXEC);  // the client must not inherit it
  ASSERT_GE(writer, 0);
  auto send = [&](std::initializer_list<uint8_t> bytes) {
    const std::string s(bytes.begin(), bytes.end());
    ASSERT_EQ(write(writer, s.data(), s.size()), static_cast<ssize_t>(s.size()));
  };
  // Held longer than the debounce, counted from when the client has read the report.
  auto hold = [&] {
    ASSERT_TRUE(WaitFor([&] {
      int unread = 0;
      return ioctl(writer, FIONREAD, &unread) == 0 && unread == 0;
    }, kWaitMs));
    std::this_thread::sleep_for(Ms(100));
  };
  // Line 9: hold-to-talk on button 2 (bit 0x02 of byte 0); line 10: latching on button 9 (GPIO 1).
  WriteFiles("0;2;0;" + fifo + ";", "0;9;0;" + fifo + ";");
  Start(true);
  const std::string sides = "RADIO PRD " + fifo + " CM108 pin 0 button 2 active high";
  WaitLine(sides);
  WaitLine("RADIO PRM " + fifo + " CM108 pin 0 button 9 active high");
  WaitLine("START IN");

  send({0x02, 0, 0, 0, 0x00, 0, 0, 0});  // a bounce: pressed and let go in one write
  send({0x02, 0, 0, 0});
  ASSERT_TRUE(WaitTalkLines(*client, {"PRD"})) << client->Output();
  ASSERT_TRUE(OwnVoiceLeaves()) << client->Output();
  send({0x00, 0, 0, 0});
  ASSERT_TRUE(WaitTalkLines(*client, {"PRD", "PRM"})) << client->Output();

  send({0x00, 0x01, 0, 0});
  ASSERT_TRUE(WaitTalkLines(*client, {"PRD", "PRM", "PRD"})) << client->Output();
  send({0x00, 0x00, 0, 0});
  hold();
  send({0x00, 0x01, 0, 0});
  ASSERT_TRUE(WaitTalkLines(*client, {"PRD", "PRM", "PRD", "PRM"})) << client->Output();

  // The writer goes while the hold-to-talk button is held: the device has
  // failed, the request it held ends; a second later the device opens again.
  send({0x02, 0, 0, 0});
  ASSERT_TRUE(WaitTalkLines(*client, {"PRD", "PRM", "PRD", "PRM", "PRD"})) << client->Output();
  close(writer);
  const int failed = client->WaitForLine("RADIO " + fifo + " failed (end of file), outputs released, retrying",
                                         kWaitMs);
  ASSERT_GE(failed, 0) << client->Output();
  ASSERT_TRUE(WaitTalkLines(*client, {"PRD", "PRM", "PRD", "PRM", "PRD", "PRM"})) << client->Output();
  WaitLine(sides, failed + 1);
  client->Write("exit\n");
  EXPECT_EQ(ExitStatus(), 0);
}
