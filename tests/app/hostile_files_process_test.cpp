// The real pttclient with configuration files that are not files, and with
// control characters in what it echoes.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "process.h"
#include "tempdir.h"
#include "udp.h"

namespace {

using Clock = std::chrono::steady_clock;

class HostileFiles : public testing::Test {
 protected:
  void Start() {
    ProcessOptions options;
    options.program = PTT_CLIENT_BIN;
    options.workdir = dir.path();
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

// A device name is opened as written but echoed with its control bytes escaped.
TEST_F(HostileFiles, DeviceNameIsEchoedEscaped) {
  WriteInit("\x1b[31mhw:9,0\x07;16000;1;");
  Start();
  EXPECT_GE(client->WaitForLine("IN cannot open audio device \\x1b[31mhw:9,0\\x07 (", 20000), 0)
      << client->Output();
  EXPECT_EQ(client->Output().find('\x1b'), std::string::npos);
  TerminateAndWait();
}
