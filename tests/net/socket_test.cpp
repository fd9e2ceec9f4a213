// Socket operations, packet layouts and the destination rule, over 127.0.0.1.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "directory/phonebook.h"
#include "net/packet.h"
#include "net/socket.h"
#include "udp.h"

TEST(Socket, ReceiveLengthsAndSource) {
  const int fd = opensocket(0);
  ASSERT_GE(fd, 0);
  sockaddr_in local{};
  socklen_t length = sizeof local;
  getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
  const uint16_t port = ntohs(local.sin_port);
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
