// The transmitter key on every way the client process ends or stops: the real
// client keys a CM108 stand-in (a FIFO the test reads) while a remote member's
// voice plays, and is then ended or stopped by a signal; after SIGKILL, which
// no handler can catch, `pttclient --release-outputs` releases the key.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/packet.h"
#include "process.h"
#include "tempdir.h"
#include "udp.h"
#include "vsound_config.h"
#include "wait.h"

namespace {

constexpr int kKanal = 89;  // kanal_PRD of subscriber 1000123
constexpr int kWaitMs = 10000;

std::string Report(int data) { return std::string{0, 0, static_cast<char>(data), 0x04, 0}; }
const std::string kKeyOff = Report(0x00);
const std::string kKeyOn = Report(0x04);

std::string Hex(const std::string& bytes) {
  std::string hex;
  char two[3];
  for (unsigned char c : bytes) {
    snprintf(two, sizeof two, "%02x", c);
    hex += two;
  }
  return hex;
}

// A sanitizer's own handler for SIGSEGV, SIGBUS or SIGFPE would report the
// signal and exit 1 in place of the default action; the client keeps such a
// handler, so the clients started here run without them to show the default
// action's status in every build. No core files either.
void PlainSignalsInChildren() {
  static const bool done = [] {
    const char* plain = "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_abort=0";
    for (const char* name : {"ASAN_OPTIONS", "TSAN_OPTIONS"}) {
      const char* old = getenv(name);
      const std::string value = old != nullptr && old[0] != '\0' ? std::string(old) + ":" + plain : plain;
      setenv(name, value.c_str(), 1);
    }
    const rlimit noCore{0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    return true;
  }();
  (void)done;
}

// The state letter of /proc/<pid>/stat: 'T' while stopped by a signal.
char ProcessState(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() ? '?' : text[close + 2];
}

class RadioSignals : public testing::Test {
 protected:
  void SetUp() override {
    PlainSignalsInChildren();
    fifo = dir.File("hidraw");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Read and write: the client's writes never wait for a reader, and what
    // it writes stays readable after it has gone.
    fifoFd = open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fifoFd, 0);
  }

  void TearDown() override {
    StopVoice();
    if (fifoFd >= 0) close(fifoFd);
  }

  // init.ini whose line 10 keys GPIO 3 of `keyDevice`, line 9 `line9`.
  void WriteFiles(const std::string& line9, const std::string& keyDevice) {
    clientPort = FreeUdpPort();
    dir.Write("init.ini", "hw:1,0;16000;1;\nhw:1,0;16000;1;\n" + std::to_string(clientPort) +
                              ";\n26;\n0;\n0;500;\nf40;\n0;0;\n" + line9 + "\n3;0;0;" + keyDevice + ";\n");
    dir.Write("phonebook.txt",
              "127.0.0.1:" + std::to_string(server.port() - kKanal) + ":1000123=Base\n");
  }

  std::unique_ptr<ChildProcess> Run(const std::vector<std::string>& args) {
    ProcessOptions options;
    options.program = PTT_CLIENT_BIN;
    options.args = args;
    options.workdir = dir.path();
    // Not an orphaned group, whose members the terminal's stop signals leave running.
    options.ownProcessGroup = true;
    VsoundDevice device;
    device.rates = {16000};
    device.channels = {1};
    device.noOverrun = true;
    options.env = {VsoundEnvironment(WriteVsoundConfig(dir.path(), {device}))};
    return std::make_unique<ChildProcess>(options);
  }

  // Every byte the client has written to the FIFO so far.
  const std::string& Written() {
    char buffer[256];
    ssize_t n;
    while ((n = read(fifoFd, buffer, sizeof buffer)) > 0) written.append(buffer, static_cast<size_t>(n));
    return written;
  }

  std::string LastReport() {
    const std::string& bytes = Written();
    return bytes.size() < 5 ? std::string() : bytes.substr(bytes.size() - 5);
  }

  // A remote member talks until StopVoice: one datagram every 20 ms.
  void StartVoice() {
    talking = true;
    voice = std::thread([this] {
      std::vector<uint8_t> packet(kHeaderBytes + 320, 0x55);
      packet[0] = PKT_WAV_16000_G711;
      packet[1] = kKanal;
      packet[2] = 5;
      while (talking) {
        server.SendTo(clientPort, packet);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
  }

  void StopVoice() {
    talking = false;
    if (voice.joinable()) voice.join();
  }

  // The client on the air: started, its key active while the voice plays.
  void StartKeyed() {
    WriteFiles("0;0;0;;", fifo);
    client = Run({});
    ASSERT_GE(client->WaitForLine("START OUT", kWaitMs), 0) << client->Output();
    StartVoice();
    ASSERT_TRUE(WaitFor([&] { return LastReport() == kKeyOn; }, kWaitMs))
        << Hex(Written()) << "\n" << client->Output();
  }

  int WaitStatus() {
    int status = 0;
    EXPECT_TRUE(client->WaitExit(kWaitMs, &status)) << client->Output();
    return status;
  }

  TempDir dir;
  UdpPeer server;
  uint16_t clientPort = 0;
  std::string fifo;
  int fifoFd = -1;
  std::string written;
  std::atomic<bool> talking{false};
  std::thread voice;
  std::unique_ptr<ChildProcess> client;
};

}  // namespace

TEST_F(RadioSignals, EachEndingSignalLeavesTheKeyReleased) {
  struct Case {
    int signal;
    bool stops;  // a clean stop (exit 0); otherwise the process dies of the signal
  };
  const Case cases[] = {
      {SIGHUP, true}, {SIGQUIT, false}, {SIGABRT, false}, {SIGSEGV, false},
      {SIGUSR1, false}, {SIGALRM, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(strsignal(c.signal));
    written.clear();
    StartKeyed();
    if (HasFatalFailure()) return;
    client->Signal(c.signal);
    const int status = WaitStatus();
    StopVoice();
    if (c.stops) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    } else {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal) << status;
    }
    EXPECT_EQ(Hex(LastReport()), Hex(kKeyOff)) << Hex(Written()) << "\n" << client->Output();
  }
}

// A terminal's stop (Ctrl-Z, a background job reading or writing the
// terminal) stops the client with its key released; SIGCONT lets it run on,
// keying again while the voice plays, and each stop signal is taken again.
TEST_F(RadioSignals, StopSignalReleasesTheKeyUntilContinued) {
  StartKeyed();
  if (HasFatalFailure()) return;
  for (int sig : {SIGTSTP, SIGTTIN, SIGTTOU, SIGTSTP}) {
    SCOPED_TRACE(strsignal(sig));
    client->Signal(sig);
    ASSERT_TRUE(WaitFor([&] { return ProcessState(client->pid()) == 'T'; }, kWaitMs))
        << ProcessState(client->pid()) << "\n" << client->Output();
    EXPECT_EQ(Hex(LastReport()), Hex(kKeyOff)) << Hex(Written()) << "\n" << client->Output();
    client->Signal(SIGCONT);
    ASSERT_TRUE(WaitFor([&] { return LastReport() == kKeyOn; }, kWaitMs))
        << Hex(Written()) << "\n" << client->Output();
  }
  const int lines = static_cast<int>(client->Lines().size());
  client->Write("s\n");
  EXPECT_GE(client->WaitForLine("STATUS ", kWaitMs, lines), 0) << client->Output();
  client->Signal(SIGTERM);
  const int status = WaitStatus();
  StopVoice();
  EXPECT_EQ(ExitCode(status), 0) << status;
  EXPECT_EQ(Hex(LastReport()), Hex(kKeyOff)) << Hex(Written()) << "\n" << client->Output();
}

TEST_F(RadioSignals, AfterSigkillReleaseOutputsReleasesTheKey) {
  StartKeyed();
  client->Signal(SIGKILL);
  const int status = WaitStatus();
  StopVoice();
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  ASSERT_EQ(Hex(LastReport()), Hex(kKeyOn)) << "nothing runs at SIGKILL";

  const size_t before = Written().size();
  client = Run({"--release-outputs"});
  EXPECT_EQ(ExitCode(WaitStatus()), 0) << client->Output();
  EXPECT_GE(client->WaitForLine("RADIO " + fifo + " outputs released", kWaitMs), 0) << client->Output();
  EXPECT_EQ(Hex(Written().substr(before)), Hex(kKeyOff));
}

TEST_F(RadioSignals, ReleaseOutputsNamesADeviceThatCannotBeOpened) {
  const std::string missing = dir.File("gone/hidraw");
  // Line 9's lamp on the FIFO is released; line 10's key device is missing.
  WriteFiles("1;0;0;" + fifo + ";", missing);
  client = Run({"--release-outputs"});
  EXPECT_EQ(ExitCode(WaitStatus()), 1) << client->Output();
  EXPECT_GE(client->WaitForLine("RADIO " + fifo + " outputs released", kWaitMs), 0) << client->Output();
  EXPECT_GE(client->WaitForLine("RADIO " + missing +
                                    " cannot be opened (No such file or directory), outputs not released",
                                kWaitMs),
            0)
      << client->Output();
  EXPECT_EQ(Hex(Written()), Hex(std::string{0, 0, 0, 0x01, 0}));
  for (const std::string& line : client->Lines())
    EXPECT_EQ(line.find("START"), std::string::npos) << "no audio: " << line;
}
