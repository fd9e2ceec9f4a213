// The real pttclient in a temporary directory: start lines, keep-alives,
// console actions and the ways it stops.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "process.h"
#include "status_line.h"
#include "tempdir.h"
#include "udp.h"

namespace {

using Clock = std::chrono::steady_clock;
using Packet = std::vector<uint8_t>;

class ClientProcess : public testing::Test {
 protected:
  // init.ini with the given format code line and a free receive port.
  void WriteInit(const std::string& formatLine = "26;") {
    clientPort = FreeUdpPort();
    dir.Write("init.ini", "hw:1,0;16000;1;\nhw:1,0;16000;1;\n" + std::to_string(clientPort) + ";\n" +
                              formatLine + "\n");
  }

  void Start(bool stdinFromDevNull = false) {
    ProcessOptions options;
    options.program = PTT_CLIENT_BIN;
    options.workdir = dir.path();
    options.stdinFromDevNull = stdinFromDevNull;
    // No sound card here: an empty ALSA configuration makes every device fail to open at once.
    dir.Write("alsa.conf", "");
    options.env = {"ALSA_CONFIG_PATH=" + dir.File("alsa.conf")};
    client = std::make_unique<ChildProcess>(options);
  }

  // The lines printed before the worker threads start, which come in a fixed order.
  std::vector<std::string> FirstLines(size_t count) {
    EXPECT_TRUE(client->WaitForLineCount(count, 5000)) << client->Output();
    std::vector<std::string> lines = client->Lines();
    lines.resize(count);
    return lines;
  }

  void ExpectCleanExit(int timeoutMs = 5000) {
    int status = 0;
    ASSERT_TRUE(client->WaitExit(timeoutMs, &status)) << client->Output();
    EXPECT_EQ(ExitCode(status), 0) << client->Output();
  }

  // A server base port such that kanal_PRD `kanal` lands on `server`.
  static std::string BaseFor(const UdpPeer& server, int kanal) {
    return std::to_string(server.port() - kanal);
  }

  TempDir dir;
  uint16_t clientPort = 0;
  std::unique_ptr<ChildProcess> client;
};

}  // namespace

TEST_F(ClientProcess, StartLinesWithoutPhonebookAndExit) {
  Start();
  EXPECT_EQ(FirstLines(3), (std::vector<std::string>{"WAV_8000_G711", "FILTER 0 - 4000",
                                                     StatusLine(1, 1, 9, 0, 16000, "127.0.0.1")}));
  const auto start = Clock::now();
  client->Write("exit\n");
  ExpectCleanExit();
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(900));  // the one-second grace
}

TEST_F(ClientProcess, OneEntryKeepsItsChannelAlive) {
  WriteInit("22;");
  UdpPeer server;
  dir.Write("phonebook.txt", "127.0.0.1:" + BaseFor(server, 89) + ":1000123=Base\n");
  Start();
  EXPECT_EQ(FirstLines(3),
            (std::vector<std::string>{"WAV_16000_G711", StatusLine(1, 1, 9, 0, 16000, "127.0.0.1"),
                                      StatusLine(123, 1, 89, 7, server.port() - 89, "127.0.0.1")}));
  std::vector<Clock::time_point> arrivals;
  for (int i = 0; i < 3; ++i) {
    Packet packet;
    sockaddr_in from{};
    ASSERT_TRUE(server.Receive(packet, 3000, &from)) << "keep-alive " << i;
    arrivals.push_back(Clock::now());
    EXPECT_EQ(packet, (Packet{7, 0, 7, 0}));
    EXPECT_EQ(ntohs(from.sin_port), clientPort);  // sent from the receive port
  }
  // About one a second; the bound is generous for a loaded machine.
  const auto interval = (arrivals[2] - arrivals[0]) / 2;
  EXPECT_GT(interval, std::chrono::milliseconds(700));
  EXPECT_LT(interval, std::chrono::milliseconds(2500));
  client->Write("exit\n");
  ExpectCleanExit();
}

TEST_F(ClientProcess, ShortAndLongFormsAndSelection) {
  WriteInit();
  UdpPeer entry0(FreeUdpPortRange(130));
  const std::string base = BaseFor(entry0, 2);  // entry 0: 2000016, kanal 2
  dir.Write("phonebook.txt", "# remark\n127.0.0.1:" + base + ":2000016=Group two\n" +
                                 "5000000=Short\r\n" + "bad=line\n" + "127.0.0.1:" + base +
                                 ":8999999=Far\n");
  Start();
  const int basePort = entry0.port() - 2;
  EXPECT_EQ(FirstLines(4), (std::vector<std::string>{
                               "WAV_8000_G711", "FILTER 0 - 4000", StatusLine(1, 1, 9, 0, 16000, "127.0.0.1"),
                               StatusLine(16, 2, 2, 1, basePort, "127.0.0.1")}));
  UdpPeer entry1(static_cast<uint16_t>(basePort + 5));
  client->Write("01\n");
  ASSERT_GE(client->WaitForLine(StatusLine(0, 5, 5, 0, basePort, "127.0.0.1"), 3000), 0) << client->Output();
  Packet packet;
  // Leave to the old channel (keep-alives may come first), join on the new one.
  do {
    ASSERT_TRUE(entry0.Receive(packet, 3000));
  } while (packet[0] != 1);
  EXPECT_EQ(packet, (Packet{1, 0, 0, 0}));
  ASSERT_TRUE(entry1.Receive(packet, 3000));
  EXPECT_EQ(packet, (Packet{0, 0, 0, 0}));
  client->Write("03\n902\n");  // no entry 3; entry 2 is the long form
  ASSERT_GE(client->WaitForLine(StatusLine(999999, 8, 128, 62499, basePort, "127.0.0.1"), 3000), 0)
      << client->Output();
  client->Write("EXIT\n");
  ExpectCleanExit();
}

TEST_F(ClientProcess, ChannelChangeAndIgnoredLines) {
  WriteInit("21;");
  const uint16_t base = FreeUdpPortRange(20);
  UdpPeer channel1(static_cast<uint16_t>(base + 8 + 1)), channel5(static_cast<uint16_t>(base + 8 + 5));
  dir.Write("phonebook.txt", "127.0.0.1:" + std::to_string(base) + ":1000001=Me\n");
  Start();
  FirstLines(3);
  client->Write("Exit\nexit \nexit\r\nV\nf25\nf50\nf340\n903\nhello\n\n");
  ASSERT_GE(client->WaitForLine("PRD", 3000), 0);
  client->Write("5\n\n5\n");  // ignored while transmitting, then back to receive and accepted
  const int status = client->WaitForLine(StatusLine(1, 5, 13, 0, base, "127.0.0.1"), 3000);
  ASSERT_GE(status, 0) << client->Output();
  // Between the start lines and the status line only the toggle answered; the
  // audio threads' device lines come at their own time.
  std::vector<std::string> answers;
  const std::vector<std::string> lines = client->Lines();
  for (int i = 3; i < status; ++i)
    if (lines[i].rfind("IN ", 0) != 0 && lines[i].rfind("OUT ", 0) != 0) answers.push_back(lines[i]);
  EXPECT_EQ(answers, (std::vector<std::string>{"PRD", "PRM"}));
  Packet packet;
  do {
    ASSERT_TRUE(channel1.Receive(packet, 3000));
  } while (packet[0] != 1);
  ASSERT_TRUE(channel5.Receive(packet, 3000));
  EXPECT_EQ(packet, (Packet{0, 0, 0, 0}));
  client->Write("f34\n");
  EXPECT_GE(client->WaitForLine("FILTER 0.3 - 3400", 3000), 0);
  client->Write("exit\n");
  ExpectCleanExit();
}

TEST_F(ClientProcess, SignalsStopItLikeExit) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    WriteInit();
    Start();
    FirstLines(3);
    client->Signal(sig);
    ExpectCleanExit();
  }
}

TEST_F(ClientProcess, EndOfInputKeepsItRunning) {
  WriteInit();
  UdpPeer server;
  dir.Write("phonebook.txt", "127.0.0.1:" + BaseFor(server, 2) + ":2000016=x\n");
  Start();
  FirstLines(4);
  client->Write("\npartial line without its line feed");
  ASSERT_GE(client->WaitForLine("PRD", 3000), 0);
  client->CloseStdin();
  // Still alive: keep-alives go on after the console has closed.
  Packet packet;
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(server.Receive(packet, 3000));
  EXPECT_FALSE(client->WaitExit(200, nullptr));
  client->Signal(SIGTERM);
  ExpectCleanExit();
}

TEST_F(ClientProcess, ServiceWithStandardInputOnDevNull) {
  WriteInit();
  Start(/*stdinFromDevNull=*/true);
  FirstLines(3);
  EXPECT_FALSE(client->WaitExit(1500, nullptr));
  client->Signal(SIGTERM);
  ExpectCleanExit();
}

TEST_F(ClientProcess, ExitsWhenItsPortIsHeld) {
  // Another socket holds the receive port without address reuse.
  WriteInit();
  const int holder = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(clientPort);
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  Start();
  int status = 0;
  ASSERT_TRUE(client->WaitExit(5000, &status)) << client->Output();
  EXPECT_EQ(ExitCode(status), 1);
  // The start-up lines up to the socket, then the reason; no thread ran.
  EXPECT_EQ(client->Lines(),
            (std::vector<std::string>{
                "WAV_8000_G711", "FILTER 0 - 4000", StatusLine(1, 1, 9, 0, 16000, "127.0.0.1"),
                "cannot bind UDP port " + std::to_string(clientPort) + " (Address already in use)"}));
  close(holder);
}

TEST_F(ClientProcess, HostileFilesAndLongConsoleLines) {
  std::string garbage;
  for (int i = 0; i < 20000; ++i) garbage += static_cast<char>((i * 7919) & 0xFF);
  dir.Write("init.ini", garbage);
  dir.Write("phonebook.txt", garbage + std::string(5000, ':') + "\n" + std::string(3000, '\0'));
  Start();
  ASSERT_TRUE(client->WaitForLineCount(2, 5000)) << client->Output();
  client->Write(std::string(100000, 'x') + "\n" + std::string(1000, '\0') + "\n\n");
  EXPECT_GE(client->WaitForLine("PRD", 3000), 0);
  client->Write("exit\n");
  ExpectCleanExit();
}
