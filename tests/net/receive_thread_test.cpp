// The receive thread on a real UDP socket: source rule, no stall on junk, end at STOP.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "audio/slots.h"
#include "config/settings.h"
#include "directory/phonebook.h"
#include "net/packet.h"
#include "net/receive.h"
#include "net/socket.h"
#include "receive_support.h"
#include "shared/health.h"
#include "shared/runstate.h"
#include "udp.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// Runs the receive thread on loopback UDP and watches its effects through shared state: slots
// claimed in cirbuf, the P_Prm flag and the loop's beat counter. Fixture tests send hand-built
// voice packets to thread_ and poll for the sender's slot. The ReceiveThreadEnd tests start prmudp
// themselves, set STOP, join, then clear STOP again so that later tests in the process can run.
Bytes Voice(uint8_t channel, uint16_t sender) {
  Bytes p(164, 0x55);
  p[0] = PKT_WAV_8000_G711;
  p[1] = channel;
  // Bytes 2 and 3 hold the sender, low byte first: 666 (0x029A) becomes 9A 02.
  WriteLe16(p.data() + 2, sender);
  return p;
}

int SlotOf(uint16_t sender) {
  for (int k = 0; k < kSlotCount; ++k) {
    // A matching sender in an inactive slot does not count as heard.
    if (cirbuf[k].active.load() && cirbuf[k].sender == sender) return k;
  }
  return -1;
}

bool WaitForSlot(uint16_t sender, int timeoutMs) {
  return WaitFor([sender] { return SlotOf(sender) >= 0; }, timeoutMs);
}

class ReceiveThreadTest : public testing::Test {
 protected:
  ReceiveThread thread_;
};

}  // namespace

TEST_F(ReceiveThreadTest, HearsTheServerAndNotAStranger) {
  const int stranger = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = inet_addr("127.0.0.2");
  ASSERT_EQ(bind(stranger, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = inet_addr("127.0.0.1");
  to.sin_port = htons(thread_.port());
  const Bytes fake = Voice(0, 666);
  sendto(stranger, fake.data(), fake.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  close(stranger);
  // Sent after the stranger's datagram, so once sender 1 has a slot, the missing slot for 666
  // means refused, not late.
  thread_.Send(Voice(0, 1));
  ASSERT_TRUE(WaitForSlot(1, 5000));
  EXPECT_EQ(SlotOf(666), -1);
  EXPECT_EQ(Get(P_Prm), 1);
}

TEST_F(ReceiveThreadTest, EmptyDatagramsAndForeignChannelsDoNotStallReception) {
  // Makes channel 5 the accepted one, so the packets for channel 6 are foreign.
  kanal_PRD = 5;
  // Each of these cost a 100 ms pause once: 20 s in all.
  for (int i = 0; i < 100; ++i) {
    thread_.Send(Bytes{});
    thread_.Send(Voice(6, 2));
  }
  const auto start = Clock::now();
  thread_.Send(Voice(5, 3));
  // Waits longer than the 5 s limit below, so slow reception is told apart from none.
  ASSERT_TRUE(WaitForSlot(3, 10000));
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(SlotOf(2), -1);
}

TEST(ReceiveThreadEnd, BeatsWithoutTrafficAndEndsAtStopUnwoken) {
  ResetReceiveWorld();
  const uint16_t port = FreeUdpPort();
  int socket = opensocket(port);
  ASSERT_GE(socket, 0);
  std::atomic<bool> ended{false};
  // The unsigned difference from this start value stays right even if the counter wraps.
  const uint32_t start = LoopBeat[kReceiveLoop].load();
  std::thread thread([&] {
    prmudp(&socket);
    ended = true;
  });
  // The receive times out a few times a second, so the loop goes round.
  EXPECT_TRUE(WaitFor([&] { return LoopBeat[kReceiveLoop].load() - start >= 4; }, 10000));
  Set(STOP, 1);
  EXPECT_TRUE(WaitFor([&] { return ended.load(); }, 10000)) << "no datagram needed to end";
  if (!ended) UdpPeer().SendTo(port, "", 0);  // the receive does not time out: free the thread
  // The thread uses socket and ended by reference, so it must finish before either goes away.
  thread.join();
  closesocket(socket);
  Set(STOP, 0);
}

TEST(ReceiveThreadEnd, FailingSocketPausesAndEndsAtStop) {
  ResetRunState();
  // No descriptor is -1, so each receive on it fails at once.
  int broken = -1;
  std::thread thread(prmudp, &broken);
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  Set(STOP, 1);
  thread.join();  // within one pause
  Set(STOP, 0);
}
