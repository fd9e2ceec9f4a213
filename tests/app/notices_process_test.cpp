// The real pttclient's notices: foreign sources, format commands, member-count floods
// and libasound's own lines on standard error.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "net/notices.h"
#include "process.h"
#include "tempdir.h"
#include "udp.h"

namespace {

using Clock = std::chrono::steady_clock;
using Packet = std::vector<uint8_t>;

constexpr uint8_t kKanal = 89;  // kanal_PRD of subscriber 1000123

Packet Count(uint16_t count) {
  return Packet{110, kKanal, static_cast<uint8_t>(count & 0xFF), static_cast<uint8_t>(count >> 8)};
}

Packet Command(const std::string& text) {
  Packet p(24, 0);
  p[0] = 20;
  p[1] = kKanal;
  std::copy(text.begin(), text.end(), p.begin() + 4);
  return p;
}

// A UDP socket on another loopback address, standing in for a host that is not the server.
class Stranger {
 public:
  explicit Stranger(const char* address) {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = inet_addr(address);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t length = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length);
    port_ = ntohs(a.sin_port);
  }
  ~Stranger() { close(fd_); }
  uint16_t port() const { return port_; }
  void SendTo(uint16_t port, const Packet& data) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = inet_addr("127.0.0.1");
    to.sin_port = htons(port);
    sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

class NoticesProcess : public testing::Test {
 protected:
  // The client as subscriber 1000123 of `server` on 127.0.0.1, format 26,
  // devices failing at once (an empty ALSA configuration), standard error into
  // stderr.txt. Returns when the client's socket is open: its first packet
  // to the server has arrived.
  void SetUp() override {
    clientPort = FreeUdpPort();
    dir.Write("init.ini", "hw:1,0;16000;1;\nhw:1,0;16000;1;\n" + std::to_string(clientPort) + ";\n26;\n");
    dir.Write("phonebook.txt", "127.0.0.1:" + std::to_string(server.port() - kKanal) + ":1000123=Base\n");
    dir.Write("alsa.conf", "");
    ProcessOptions options;
    options.program = "/bin/sh";
    options.args = {"-c", "exec \"$0\" 2>stderr.txt", PTT_CLIENT_BIN};
    options.workdir = dir.path();
    options.env = {"ALSA_CONFIG_PATH=" + dir.File("alsa.conf")};
    client = std::make_unique<ChildProcess>(options);
    Packet first;
    ASSERT_TRUE(server.Receive(first, 5000)) << client->Output();
  }

  void TearDown() override { Exit(); }

  void Exit() {
    if (exited || client == nullptr) return;
    exited = true;
    client->Write("exit\n");
    int status = 0;
    EXPECT_TRUE(client->WaitExit(5000, &status)) << client->Output();
    EXPECT_EQ(ExitCode(status), 0);
  }

  // The lines that start with `prefix`, in their order.
  std::vector<std::string> LinesStarting(const std::string& prefix) {
    std::vector<std::string> found;
    for (const std::string& line : client->Lines())
      if (line.rfind(prefix, 0) == 0) found.push_back(line);
    return found;
  }

  TempDir dir;
  UdpPeer server;
  uint16_t clientPort = 0;
  std::unique_ptr<ChildProcess> client;
  bool exited = false;
};

}  // namespace

TEST_F(NoticesProcess, EachForeignSourceGetsOneLine) {
  Stranger a("127.0.0.3"), b("127.0.0.4");
  for (int i = 0; i < 3; ++i) a.SendTo(clientPort, Count(40));
  a.SendTo(clientPort, Command("WAV_8000_8"));
  b.SendTo(clientPort, Count(41));
  // The server's count comes after them and is the only one heard.
  server.SendTo(clientPort, Count(5));
  ASSERT_GE(client->WaitForLine("Count 5", 5000), 0) << client->Output();
  const std::string tail = " ignored, the server is 127.0.0.1";
  EXPECT_EQ(LinesStarting("datagrams from "),
            (std::vector<std::string>{"datagrams from 127.0.0.3:" + std::to_string(a.port()) + tail,
                                      "datagrams from 127.0.0.4:" + std::to_string(b.port()) + tail}));
  EXPECT_EQ(LinesStarting("Count "), std::vector<std::string>{"Count 5   "});
  EXPECT_TRUE(LinesStarting("WAV_8000_8").empty());
}

TEST_F(NoticesProcess, FormatCommandPrintsTheFormatWhenItChanges) {
  for (const char* text : {"WAV_8000_G711", "WAV_8000_8", "WAV_8000_8", "BELL", "WAV_16000_G711"})
    server.SendTo(clientPort, Command(text));
  server.SendTo(clientPort, Count(1));
  ASSERT_GE(client->WaitForLine("Count 1", 5000), 0) << client->Output();
  // The start-up line names format 26; then each change once.
  EXPECT_EQ(LinesStarting("WAV_"), (std::vector<std::string>{"WAV_8000_G711", "WAV_8000_8", "WAV_16000_G711"}));
}

TEST_F(NoticesProcess, CountFloodGivesFewLinesEndingWithTheLastCount) {
  const auto start = Clock::now();
  for (int i = 0; i < 5000; ++i) server.SendTo(clientPort, Count(static_cast<uint16_t>(1 + i % 2)));
  // The flood overruns the socket's queue; the final count is sent a few more
  // times, slowly enough to get through.
  for (int i = 0; i < 10; ++i) {
    server.SendTo(clientPort, Count(3));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_GE(client->WaitForLine("Count 3", 5000), 0) << client->Output();
  // Past the interval and a receive timeout: anything still held back is out.
  std::this_thread::sleep_for(std::chrono::milliseconds(3 * kCountLineIntervalMs));
  const auto elapsedMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  const std::vector<std::string> counts = LinesStarting("Count ");
  std::printf("%zu Count lines for 5010 counts in %lld ms\n", counts.size(), static_cast<long long>(elapsedMs));
  EXPECT_LE(static_cast<int64_t>(counts.size()), 1 + elapsedMs / kCountLineIntervalMs);
  EXPECT_EQ(counts.back(), "Count 3   ");
}

TEST_F(NoticesProcess, CountHeldBackIsPrintedWithoutFurtherTraffic) {
  // The second arrives within the interval after the first line, and nothing follows it.
  server.SendTo(clientPort, Count(1));
  server.SendTo(clientPort, Count(2));
  ASSERT_GE(client->WaitForLine("Count 2", 5000), 0) << client->Output();
  EXPECT_EQ(LinesStarting("Count "), (std::vector<std::string>{"Count 1   ", "Count 2   "}));
}

TEST_F(NoticesProcess, LibasoundLinesOnStandardErrorAreWhole) {
  // Both audio threads fail at the same time, each through five device names.
  ASSERT_GE(client->WaitForLine("IN cannot open audio device", 5000), 0) << client->Output();
  ASSERT_GE(client->WaitForLine("OUT cannot open audio device", 5000), 0) << client->Output();
  Exit();
  std::istringstream lines(dir.Read("stderr.txt"));
  const std::regex whole(R"(ALSA lib [\w.]+:\d+:\(\w+\) Unknown PCM hw:\d,0)");
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count)
    EXPECT_TRUE(std::regex_match(line, whole)) << "line " << count << ": " << line;
  EXPECT_GE(count, 10);
}
