// The real client with radio devices that misbehave: a button device that
// floods it with input, a file or a directory named as a device, and a key
// device that hangs up and comes back. Each time the client goes on, spends
// little CPU, and SIGTERM ends it within its grace with the key released.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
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

using Clock = std::chrono::steady_clock;
using Packet = std::vector<uint8_t>;

constexpr int kWaitMs = 10000;
constexpr double kGraceS = 5.0;  // the shutdown takes one second; generous on a busy machine

std::string Report(int data, int direction) {
  return std::string{0, 0, static_cast<char>(data), static_cast<char>(direction), 0};
}
const std::string kKeyOff = Report(0x00, 0x04);  // GPIO 3 an output, low
const std::string kKeyOn = Report(0x04, 0x04);

bool EndsWith(const std::string& bytes, const std::string& report) {
  return bytes.size() >= report.size() && bytes.size() % report.size() == 0 &&
         bytes.compare(bytes.size() - report.size(), report.size(), report) == 0;
}

// CPU time of each thread of `pid` [clock ticks], by thread id.
std::map<std::string, long> ThreadCpuTicks(pid_t pid) {
  std::map<std::string, long> ticks;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ignored;
  for (const auto& task : std::filesystem::directory_iterator(tasks, ignored)) {
    std::ifstream in(task.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t end = stat.rfind(')');
    if (end == std::string::npos) continue;
    std::istringstream fields(stat.substr(end + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {  // fields 14 and 15: utime, stime
      if (i == 14) utime = std::stol(field);
      if (i == 15) stime = std::stol(field);
    }
    ticks[task.path().filename().string()] = utime + stime;
  }
  return ticks;
}

// The most CPU time any one thread of `pid` uses over `ms` [ms].
long BusiestThreadMs(pid_t pid, int ms) {
  const std::map<std::string, long> before = ThreadCpuTicks(pid);
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  long busiest = 0;
  for (const auto& [tid, after] : ThreadCpuTicks(pid)) {
    const auto was = before.find(tid);
    busiest = std::max(busiest, after - (was == before.end() ? 0 : was->second));
  }
  return busiest * 1000 / sysconf(_SC_CLK_TCK);
}

class RadioHazardsProcess : public testing::Test {
 protected:
  // `card`: a virtual sound card, else no sound device opens.
  void Start(const std::string& line9, const std::string& line10, bool card) {
    clientPort = FreeUdpPort();
    WriteRadioClientFiles(dir, clientPort, server.port(), line9, line10);
    client = std::make_unique<ChildProcess>(RadioClientOptions(dir, card));
  }

  int WaitLine(const std::string& text, int from = 0) {
    const int at = client->WaitForLine(text, kWaitMs, from);
    EXPECT_GE(at, 0) << "no line " << text << "\n" << client->Output();
    return at;
  }

  // SIGTERM: the client exits 0; returns the seconds from signal to exit.
  double Terminate() {
    const auto sent = Clock::now();
    client->Signal(SIGTERM);
    int status = 0;
    EXPECT_TRUE(client->WaitExit(30000, &status)) << client->Output();
    const double seconds = std::chrono::duration<double>(Clock::now() - sent).count();
    EXPECT_EQ(ExitCode(status), 0) << client->Output();
    EXPECT_LT(seconds, kGraceS) << client->Output();
    return seconds;
  }

  TempDir dir;
  UdpPeer server;
  uint16_t clientPort = 0;
  std::unique_ptr<ChildProcess> client;
};

// A remote member's voice, one datagram every 20 ms until `stop`.
void SendVoice(UdpPeer& server, uint16_t port, const std::atomic<bool>& stop) {
  Packet voice(kHeaderBytes + 320, 0x55);
  voice[0] = PKT_WAV_16000_G711;
  voice[1] = kRadioClientKanal;
  voice[2] = 5;
  while (!stop) {
    server.SendTo(port, voice);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace

// Line 9's button on /dev/zero: an input that never runs dry. The device is
// failed with a line and retried with the back-off, no thread spins, and a
// SIGTERM while the key is active for remote voice ends the client within
// its grace with the key released.
TEST_F(RadioHazardsProcess, FloodingInputIsFailedAndSigtermEndsTheKeyedClient) {
  ReportFifo key(dir.File("key"));
  Start("0;1;0;/dev/zero;", "3;0;0;" + key.path() + ";", true);
  WaitLine("RADIO /dev/zero failed (more than 1000 input reports a second), outputs released, "
           "retrying");
  WaitLine("START OUT");
  const long busiestMs = BusiestThreadMs(client->pid(), 3000);
  printf("busiest thread over 3 s of a flood: %ld ms of CPU\n", busiestMs);
  EXPECT_LT(busiestMs, 600) << "a thread spins";

  std::atomic<bool> stop{false};
  std::thread voice(SendVoice, std::ref(server), clientPort, std::cref(stop));
  const bool keyed = WaitFor([&] { return EndsWith(key.Bytes(), kKeyOn); }, kWaitMs);
  const double seconds = keyed ? Terminate() : 0;
  stop = true;
  voice.join();
  ASSERT_TRUE(keyed) << client->Output();
  printf("SIGTERM to exit, keyed, with a flooding device: %.2f s\n", seconds);
  EXPECT_TRUE(EndsWith(key.Bytes(), kKeyOff)) << client->Output();
}

// A regular file or a directory named as the key device is refused with a
// line, retried as a missing device would be, and never written.
TEST_F(RadioHazardsProcess, FileOrDirectoryNamedAsADeviceIsRefused) {
  struct Case {
    const char* name;
    bool directory;
    const char* reason;
  };
  const Case cases[] = {
      {"notes.txt", false, "not a device"},
      {"somedir", true, "Is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.File(c.name);
    if (c.directory) {
      std::filesystem::create_directory(path);
    } else {
      dir.Write(c.name, "precious bytes");
    }
    Start("0;0;0;;", "3;0;0;" + path + ";", false);
    WaitLine("RADIO " + path + " cannot be opened (" + c.reason + "), running without it");
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // past the first retry
    Terminate();
    if (!c.directory) {
      EXPECT_EQ(dir.Read(c.name), "precious bytes");
    }
    EXPECT_EQ(client->WaitForLine("RADIO PRM", 0), -1) << client->Output();
  }
}

// The key device (a pseudo-terminal behind a link, as udev names a USB
// device) goes away with no key change pending: the client notices at once,
// and opens the path again when a device is back behind it.
TEST_F(RadioHazardsProcess, KeyDeviceThatHangsUpIsNoticedAndReopened) {
  const std::string link = dir.File("hidraw-radio");
  auto first = std::make_unique<Pty>();
  ASSERT_TRUE(first->ok());
  ASSERT_EQ(symlink(first->slave().c_str(), link.c_str()), 0);
  Start("0;0;0;;", "3;0;0;" + link + ";", false);
  const std::string side = "RADIO PRM " + link + " CM108 pin 3 button 0 active high";
  WaitLine(side);
  ASSERT_TRUE(WaitFor([&] { return first->Bytes() == kKeyOff; }, kWaitMs)) << client->Output();

  const auto unplugged = Clock::now();
  first->Close();
  unlink(link.c_str());
  const int failed = WaitLine("RADIO " + link + " failed (hung up), outputs released, retrying");
  ASSERT_GE(failed, 0);
  printf("hang-up to its line: %.3f s\n",
         std::chrono::duration<double>(Clock::now() - unplugged).count());

  Pty second;
  ASSERT_TRUE(second.ok());
  ASSERT_EQ(symlink(second.slave().c_str(), link.c_str()), 0);
  WaitLine(side, failed + 1);
  ASSERT_TRUE(WaitFor([&] { return second.Bytes() == kKeyOff; }, kWaitMs)) << client->Output();
  Terminate();
  EXPECT_EQ(second.Bytes(), kKeyOff + kKeyOff) << "at the new open and at the end";
}
