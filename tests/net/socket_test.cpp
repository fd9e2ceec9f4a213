// Socket operations, packet layouts and the destination rule, over 127.0.0.1.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "directory/phonebook.h"
#include "net/packet.h"
#include "net/socket.h"
#include "udp.h"

namespace {

uint16_t LocalPort(int fd) {
  sockaddr_in local{};
  socklen_t length = sizeof local;
  getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
  return ntohs(local.sin_port);
}

}  // namespace

TEST(Socket, ReceiveLengthsAndSource) {
  const int fd = opensocket(0);
  ASSERT_GE(fd, 0);
  const uint16_t port = LocalPort(fd);
  UdpPeer peer;

  uint8_t buffer[kMaxPacketLength];
  uint32_t source = 0x12345678;
  peer.SendTo(port, "", 0);
  EXPECT_EQ(prMsocket(buffer, sizeof buffer, fd, &source), 0);
  EXPECT_EQ(source, 0x12345678u);  // not written for an empty datagram

  std::vector<uint8_t> big(700, 0xAB);
  peer.SendTo(port, big);
  EXPECT_EQ(prMsocket(buffer, sizeof buffer, fd, &source), 644);
  EXPECT_EQ(source, inet_addr("127.0.0.1"));

  peer.SendTo(port, "abc", 3);
  EXPECT_EQ(prMsocket(buffer, sizeof buffer, fd, &source), 3);
  closesocket(fd);
  EXPECT_EQ(prMsocket(buffer, sizeof buffer, fd, &source), 0);  // closed socket: error reads as 0
}

TEST(Socket, PortHeldWithoutReuseFails) {
  uint16_t port = 0;
  const int holder = HoldUdpPort(&port);

  const int before = dup(0);
  close(before);
  EXPECT_EQ(opensocket(port), -1);
  EXPECT_EQ(errno, EADDRINUSE);  // from bind, for the caller's message
  const int after = dup(0);  // the failed socket left no descriptor behind
  EXPECT_EQ(after, before);
  close(after);
  close(holder);
}

namespace {

struct Intruder {
  const char* address;  // what it binds, at the client's port
  bool reuseAddress;    // SO_REUSEADDR
  bool reusePort;       // SO_REUSEPORT
};

// Binds a UDP socket with the options of `intruder` to `port` in a child
// process, running as `uid` when it is not this process's user. Returns the
// errno of the bind (0: it bound; -1: the child could not be run as `uid`).
int IntruderBind(const Intruder& intruder, uint16_t port, uid_t uid, gid_t gid) {
  const pid_t child = fork();
  if (child < 0) return -1;
  if (child == 0) {
    if (uid != getuid() && (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0)) _exit(255);
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    const int on = 1;
    if (intruder.reuseAddress) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (intruder.reusePort) setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = inet_addr(intruder.address);
    a.sin_port = htons(port);
    _exit(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 ? 0 : errno);
  }
  int status = 0;
  waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) == 255) return -1;
  return WEXITSTATUS(status);
}

}  // namespace

// The receive port is the client's alone: no other socket binds it, whatever
// options it sets, on every address or on loopback alone, of this user or
// (when the test runs as root) of the unprivileged user nobody, who would
// otherwise receive the server's datagrams instead of the client.
TEST(Socket, NoOtherSocketSharesThePort) {
  const int fd = opensocket(0);
  ASSERT_GE(fd, 0);
  const uint16_t port = LocalPort(fd);
  struct User {
    const char* name;
    uid_t uid;
    gid_t gid;
  };
  std::vector<User> users = {{"this user", getuid(), getgid()}};
  const passwd* nobody = getpwnam("nobody");
  if (getuid() == 0 && nobody != nullptr) users.push_back({"nobody", nobody->pw_uid, nobody->pw_gid});
  const Intruder intruders[] = {{"0.0.0.0", false, false}, {"0.0.0.0", true, false}, {"0.0.0.0", true, true},
                                {"127.0.0.1", false, false}, {"127.0.0.1", true, false}, {"127.0.0.1", true, true}};
  for (const User& user : users) {
    for (const Intruder& intruder : intruders) {
      EXPECT_EQ(IntruderBind(intruder, port, user.uid, user.gid), EADDRINUSE)
          << user.name << " at " << intruder.address << (intruder.reuseAddress ? " SO_REUSEADDR" : "")
          << (intruder.reusePort ? " SO_REUSEPORT" : "");
    }
  }
  if (users.size() == 1) printf("not root: only sockets of this user tried\n");
  closesocket(fd);
  // The intruder's bind itself works: on the port once it is free.
  EXPECT_EQ(IntruderBind(intruders[1], port, users.back().uid, users.back().gid), 0);
}

TEST(Socket, SendWithoutSocketFailsQuietly) {
  EXPECT_LT(prDsocket(-1, inet_addr("127.0.0.1"), 9, "x", 1), 0);
}

TEST(Packet, DestinationPortWraps) {
  struct {
    uint16_t base;
    int32_t kanal;
    uint16_t port;
  } cases[] = {{65535, 2, 1}, {16000, 0, 16000}, {16000, 13, 16013}, {16000, 129, 16129}};
  for (const auto& c : cases) {
    PORT_prd = c.base;
    kanal_PRD = c.kanal;
    EXPECT_EQ(DestinationPort(), c.port);
  }
}

TEST(Packet, ControlLayoutsAndLengths) {
  uint8_t packet[kControlLength];
  kanal_Secret = 0x1234;
  BuildKeepAlive(packet);
  EXPECT_EQ(std::vector<uint8_t>(packet, packet + 4), (std::vector<uint8_t>{7, 0, 0x34, 0x12}));
  kanal_Secret = 0;
  BuildKeepAlive(packet);
  EXPECT_EQ(std::vector<uint8_t>(packet, packet + 4), (std::vector<uint8_t>{0, 0, 0, 0}));
  BuildControl(packet, PKT_LEAVE, 0);
  EXPECT_EQ(std::vector<uint8_t>(packet, packet + 4), (std::vector<uint8_t>{1, 0, 0, 0}));

  struct {
    int type, length, samples;
  } voice[] = {{19, 324, 320}, {21, 644, 320}, {22, 324, 320}, {25, 324, 160},
               {26, 164, 160}, {27, 164, 160}, {20, 0, 0},     {0, 0, 0}};
  for (const auto& v : voice) {
    EXPECT_EQ(VoicePacketLength(v.type), v.length) << v.type;
    EXPECT_EQ(VoicePacketSamples(v.type), v.samples) << v.type;
  }
}

TEST(Packet, SendToServerReachesTheDestinationRule) {
  UdpPeer server;
  srv_socket = opensocket(0);
  IPservera = inet_addr("127.0.0.1");
  kanal_PRD = 13;
  PORT_prd = static_cast<uint16_t>(server.port() - 13);
  SendControl(PKT_LEAVE, 0);
  std::vector<uint8_t> data;
  ASSERT_TRUE(server.Receive(data, 2000));
  EXPECT_EQ(data, (std::vector<uint8_t>{1, 0, 0, 0}));
  closesocket(srv_socket);
}

TEST(Packet, BroadcastDestinationIsAllowed) {
  const int fd = opensocket(0);
  // SO_BROADCAST is on, so the kernel accepts the send (it goes nowhere useful
  // on the loopback-only test machine, and to our own port only).
  EXPECT_EQ(prDsocket(fd, inet_addr("255.255.255.255"), 9, "x", 1), 1);
  closesocket(fd);
}
