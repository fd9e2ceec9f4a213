// The real pttclient with configuration files that are not files, a start-up
// that waits, and control characters in what it echoes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include "process.h"
#include "tempdir.h"
#include "udp.h"
#include "wait.h"

namespace {

using Clock = std::chrono::steady_clock;

class HostileFiles : public testing::Test {
 protected:
  // `stdoutFd`: where standard output goes, uncollected; -1: collected.
  void Start(int stdoutFd = -1) {
    ProcessOptions options;
    options.program = PTT_CLIENT_BIN;
    options.workdir = dir.path();
    options.stdoutFd = stdoutFd;
    // No sound card here: an empty ALSA configuration makes every device fail to open at once.
    dir.Write("alsa.conf", "");
    options.env = {"ALSA_CONFIG_PATH=" + dir.File("alsa.conf")};
    client = std::make_unique<ChildProcess>(options);
  }

  void WriteInit(const std::string& deviceLine = "hw:1,0;16000;1;") {
    dir.Write("init.ini", deviceLine + "\nhw:1,0;16000;1;\n" + std::to_string(FreeUdpPort()) +
                              ";\n26;\n");
  }

  // SIGTERM ends the client, which exits 0 (or 1 after `cannot bind` when it had to use the
  // default port and another program holds it); returns the seconds from signal to exit.
  double TerminateAndWait() {
    const auto sent = Clock::now();
    client->Signal(SIGTERM);
    int status = 0;
    EXPECT_TRUE(client->WaitExit(20000, &status)) << client->Output();
    const double seconds = std::chrono::duration<double>(Clock::now() - sent).count();
    const bool heldPort = client->WaitForLine("cannot bind UDP port", 0) >= 0;
    EXPECT_EQ(ExitCode(status), heldPort ? 1 : 0) << client->Output();
    return seconds;
  }

  TempDir dir;
  std::unique_ptr<ChildProcess> client;
};

}  // namespace

// A FIFO or a device in place of a file is ignored with a line, start-up goes
// on with the built-in values, and a stop signal ends the client.
TEST_F(HostileFiles, FileThatIsNotAFileIsIgnoredAndStopEndsTheClient) {
  struct Case {
    const char* file;
    const char* target;  // nullptr: a FIFO
  };
  const Case cases[] = {
      {"init.ini", nullptr},
      {"phonebook.txt", nullptr},
      {"phonebook.txt", "/dev/zero"},
      {"phonebook.txt", "/dev/urandom"},
  };
  for (const Case& c : cases) {
    // Unlinked first: writing into the FIFO of the case before would block.
    unlink(dir.File("init.ini").c_str());
    unlink(dir.File("phonebook.txt").c_str());
    WriteInit();
    const std::string path = dir.File(c.file);
    unlink(path.c_str());
    if (c.target == nullptr) {
      ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    } else {
      ASSERT_EQ(symlink(c.target, path.c_str()), 0);
    }
    Start();
    const std::string name = c.target != nullptr ? c.target : "FIFO";
    EXPECT_GE(client->WaitForLine("./" + std::string(c.file) + " is not a regular file, ignored",
                                  20000),
              0)
        << c.file << " " << name << "\n" << client->Output();
    // The built-in identity: start-up went on past the file.
    EXPECT_GE(client->WaitForLine("MailIndex = 1 PChannel = 1", 20000), 0) << client->Output();
    const double seconds = TerminateAndWait();
    printf("%s as %s: exit %.3f s after SIGTERM\n", c.file, name.c_str(), seconds);
    client.reset();
  }
}

// A key file that is no regular file is refused with a line and the client
// ends; a FIFO that nobody writes held the start for ever when it was opened
// as a file.
TEST_F(HostileFiles, KeyFileThatIsNotARegularFileIsRefused) {
  struct Case {
    const char* name;
    const char* target;  // nullptr: a FIFO
  };
  const Case cases[] = {{"FIFO", nullptr}, {"device", "/dev/zero"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = dir.File("key");
    unlink(key.c_str());
    if (c.target == nullptr) {
      ASSERT_EQ(mkfifo(key.c_str(), 0600), 0);
    } else {
      ASSERT_EQ(symlink(c.target, key.c_str()), 0);
    }
    dir.Write("init.ini", "hw:1,0;16000;1;\nhw:1,0;16000;1;\n" + std::to_string(FreeUdpPort()) +
                              ";\n26;\n0;\n0;500;\nf40;\n0;0;\n0;0;0;;\n0;0;0;;\n" + key + ";\n");
    Start();
    EXPECT_GE(client->WaitForLine("key file " + key + " is no regular file", 20000), 0)
        << client->Output();
    int status = 0;
    ASSERT_TRUE(client->WaitExit(20000, &status)) << client->Output();
    EXPECT_EQ(ExitCode(status), 1) << client->Output();
    client.reset();
  }
}

// Whether `signal` is blocked or caught by process `pid` (/proc/<pid>/status).
bool BlockedOrCaught(pid_t pid, int signal) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  const unsigned long long bit = 1ULL << (signal - 1);
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("SigBlk:", 0) != 0 && line.rfind("SigCgt:", 0) != 0) continue;
    if ((std::stoull(line.substr(7), nullptr, 16) & bit) != 0) return true;
  }
  return false;
}

// A start-up held by a call that waits (here its first line, to a standard
// output nobody reads) ends at SIGTERM as a stop does.
TEST_F(HostileFiles, StopSignalEndsAStartThatWaits) {
  WriteInit();
  int out[2];
  ASSERT_EQ(pipe2(out, O_CLOEXEC | O_NONBLOCK), 0);
  const char byte = 'x';
  while (write(out[1], &byte, 1) == 1) {
  }
  // Full: the client's writes wait for room that never comes.
  ASSERT_EQ(fcntl(out[1], F_SETFL, 0), 0);
  Start(out[1]);
  close(out[1]);
  // Past the point where the client takes SIGTERM (waiting at its first line).
  ASSERT_TRUE(WaitFor([&] { return BlockedOrCaught(client->pid(), SIGTERM); }, 20000));
  client->Signal(SIGTERM);
  int status = 0;
  EXPECT_TRUE(client->WaitExit(20000, &status)) << "SIGTERM did not end the start-up";
  EXPECT_EQ(ExitCode(status), 0) << status;
  close(out[0]);
}

// A device name is opened as written but echoed with its control bytes escaped.
TEST_F(HostileFiles, DeviceNameIsEchoedEscaped) {
  WriteInit("\x1b[31mhw:9,0\x07;16000;1;");
  Start();
  EXPECT_GE(client->WaitForLine("IN cannot open audio device \\x1b[31mhw:9,0\\x07 (", 20000), 0)
      << client->Output();
  EXPECT_EQ(client->Output().find('\x1b'), std::string::npos);
  TerminateAndWait();
}
