// The receive port on the real client: a second client started on the port
// of a running one does not share it but exits with the port-in-use line,
// and the first goes on hearing its server.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "net/packet.h"
#include "process.h"
#include "tempdir.h"
#include "udp.h"

namespace {

// A client in `dir` on receive port `port`, without sound cards (an empty
// ALSA configuration: both devices are retried in the background).
std::unique_ptr<ChildProcess> StartClient(const TempDir& dir, uint16_t port) {
  dir.Write("init.ini", "hw:1,0;16000;1;\nhw:1,0;16000;1;\n" + std::to_string(port) + ";\n26;\n");
  dir.Write("alsa.conf", "");
  ProcessOptions options;
  options.program = PTT_CLIENT_BIN;
  options.workdir = dir.path();
  options.env = {"ALSA_CONFIG_PATH=" + dir.File("alsa.conf")};
  return std::make_unique<ChildProcess>(options);
}

}  // namespace

TEST(ReceivePort, SecondClientOnThePortExits) {
  const uint16_t port = FreeUdpPort();
  TempDir firstDir, secondDir;
  std::unique_ptr<ChildProcess> first = StartClient(firstDir, port);
  // The audio threads start after the socket is bound.
  ASSERT_GE(first->WaitForLine("OUT audio device down, retrying", 10000), 0) << first->Output();

  std::unique_ptr<ChildProcess> second = StartClient(secondDir, port);
  int status = 0;
  ASSERT_TRUE(second->WaitExit(10000, &status)) << second->Output();
  EXPECT_EQ(ExitCode(status), 1);
  const std::vector<std::string> lines = second->Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "cannot bind UDP port " + std::to_string(port) + " (Address already in use)");

  // The server (the built-in 127.0.0.1) still reaches the first client: a
  // member count for its channel (kanal_PRD 9) is printed.
  UdpPeer server;
  const uint8_t count[kControlLength] = {PKT_MEMBER_COUNT, 9, 5, 0};
  server.SendTo(port, count, sizeof count);
  EXPECT_GE(first->WaitForLine("Count 5", 10000), 0) << first->Output();
  first->Write("exit\n");
  ASSERT_TRUE(first->WaitExit(10000, &status)) << first->Output();
  EXPECT_EQ(ExitCode(status), 0);
}
