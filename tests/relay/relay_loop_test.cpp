// The relay's event loop in a thread: real sockets on 127.0.0.1, operator input
// through a pipe, stop through an eventfd.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstring>
#include <thread>
#include <vector>

#include "core/loop.h"
#include "net/packet.h"
#include "udp.h"

namespace {

constexpr int kWaitMs = 10000;

// Skips datagrams of other types, so whatever else the relay sends in between does not disturb a
// check. kWaitMs bounds the wait for each datagram, not the whole search; a timeout yields an
// empty vector, which the callers' size checks turn into a failure.
std::vector<uint8_t> NextOfType(UdpPeer& peer, uint8_t type) {
  std::vector<uint8_t> data;
  while (peer.Receive(data, kWaitMs))
    if (!data.empty() && data[0] == type) return data;
  return {};
}

TEST(RelayLoop, ServesSocketsAndInputUntilStopped) {
  static RelaySockets sockets;
  ASSERT_TRUE(RelayOpenSockets(sockets, inet_addr("127.0.0.1"), 0, 4));
  static RelayState state;
  RelayConfig config;
  config.channels = 4;
  RelayInit(state, config, RelaySendFromChannel, &sockets, nullptr);
  const int stop = eventfd(0, EFD_CLOEXEC);
  int input[2];
  ASSERT_EQ(pipe(input), 0);
  // Starts as a value the test does not expect, so kStopSignal at the end must come from RelayRun.
  RelayStop why = kStopError;
  // From here the loop's thread works on `state`; the test reads the counters only after join().
  std::thread loop([&] { why = RelayRun(state, sockets, stop, input[0]); });

  UdpPeer a, b;
  // Base port plus 2 is channel 2, the number expected in byte 1 of the relayed voice and at the
  // start of the operator's line.
  const uint16_t port = static_cast<uint16_t>(sockets.basePort + 2);
  const uint8_t join[kControlLength] = {PKT_KEEPALIVE, 0, 0, 0};
  a.SendTo(port, join, sizeof join);
  b.SendTo(port, join, sizeof join);
  std::vector<uint8_t> voice(static_cast<size_t>(VoicePacketLength(PKT_WAV_8000_G711)), 0x33);
  voice[0] = PKT_WAV_8000_G711;
  voice[1] = voice[2] = voice[3] = 0;
  // Sent after both joins to the same socket, so a is already a member when the voice is handled.
  b.SendTo(port, voice);
  const std::vector<uint8_t> heard = NextOfType(a, PKT_WAV_8000_G711);
  ASSERT_EQ(heard.size(), voice.size());
  EXPECT_EQ(heard[1], 2);

  const char line[] = "2 BELL\n";
  ASSERT_EQ(write(input[1], line, strlen(line)), static_cast<ssize_t>(strlen(line)));
  close(input[1]);  // the end of the input does not stop the loop
  EXPECT_EQ(NextOfType(a, PKT_COMMAND).size(), static_cast<size_t>(kCommandLength));
  EXPECT_EQ(NextOfType(b, PKT_COMMAND).size(), static_cast<size_t>(kCommandLength));
  // Voice sent once the pipe is closed shows the loop still serving its sockets.
  b.SendTo(port, voice);
  EXPECT_EQ(NextOfType(a, PKT_WAV_8000_G711).size(), voice.size());

  const uint64_t one = 1;
  // An eventfd takes writes of a whole 8-byte integer.
  ASSERT_EQ(write(stop, &one, sizeof one), static_cast<ssize_t>(sizeof one));
  loop.join();
  EXPECT_EQ(why, kStopSignal);
  // Two voice packets with one listener each, a, make 2; the command counts once though both
  // members receive it.
  EXPECT_EQ(state.counters.relayed, 2u);
  EXPECT_EQ(state.counters.commands, 1u);
  close(input[0]);
  close(stop);
  RelayCloseSockets(sockets);
}

TEST(RelayLoop, OpensConsecutivePortsAndRefusesTakenOnes) {
  RelaySockets first;
  ASSERT_TRUE(RelayOpenSockets(first, inet_addr("127.0.0.1"), 0, 16));
  EXPECT_EQ(first.channels, 16);
  RelaySockets second;
  // Asks for base + 15 and base + 16; the first is the last of the 16 ports held, and one taken
  // port refuses the whole range.
  EXPECT_FALSE(RelayOpenSockets(second, inet_addr("127.0.0.1"), first.basePort + 15, 2));
  EXPECT_EQ(second.channels, 0);
  RelayCloseSockets(first);
  // The same request succeeds once the ports are released.
  EXPECT_TRUE(RelayOpenSockets(second, inet_addr("127.0.0.1"), first.basePort + 15, 2));
  RelayCloseSockets(second);
}

}  // namespace
