// The real pttclient with arguments: it answers and ends, or refuses and ends,
// without ever starting (no start line, no socket).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "process.h"
#include "tempdir.h"

namespace {

constexpr int kWaitMs = 10000;

struct Ended {
  int code;
  std::string out;
};

Ended RunClient(const std::vector<std::string>& args, const std::string& workdir) {
  ProcessOptions options;
  options.program = PTT_CLIENT_BIN;
  options.args = args;
  options.workdir = workdir;
  options.stdinFromDevNull = true;
  ChildProcess client(options);
  int status = 0;
  EXPECT_TRUE(client.WaitExit(kWaitMs, &status)) << client.Output();
  return {ExitCode(status), client.Output()};
}

}  // namespace

TEST(ClientCommandLine, HelpVersionAndRefusal) {
  // An init.ini whose format line would print WAV_16000_16 if the client started.
  TempDir dir;
  dir.Write("init.ini", "hw:1,0;16000;1;\nhw:1,0;16000;1;\n6927;\n21;\n");
  const struct {
    std::vector<std::string> args;
    int code;
    std::string out;
  } cases[] = {
      {{"--version"}, 0, "pttclient " PTT_VERSION},
      {{"--help"}, 0, "Usage: pttclient [--help | --version | --release-outputs | --check]"},
      {{"-v"}, 2, ""},
      {{"--help", "extra"}, 2, ""},
      {{"init.ini"}, 2, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    const Ended run = RunClient(c.args, dir.path());
    EXPECT_EQ(run.code, c.code);
    EXPECT_EQ(run.out.substr(0, c.out.size()), c.out);
    if (c.code == 2) {
      EXPECT_EQ(run.out, "");
    }
    EXPECT_EQ(run.out.find("WAV_16000_16"), std::string::npos);
  }
}
