// The timer tick: keep-alive slot and the pause clock.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <vector>

#include "config/settings.h"
#include "audio/mixer.h"
#include "directory/phonebook.h"
#include "net/socket.h"
#include "net/timer.h"
#include "shared/runstate.h"
#include "udp.h"

namespace {

class TimerTest : public testing::Test {
 protected:
  void SetUp() override {
    ResetRunState();
    ResetSettings();
    srv_socket = opensocket(0);
    IPservera = inet_addr("127.0.0.1");
    PORT_prd = static_cast<uint16_t>(server.port() - 89);
    MySave.MailIndex = 123;
    MySave.PChannel = 1;
    CalcKanal();
  }
  void TearDown() override { closesocket(srv_socket); }

  // Runs ticks and returns TicPause after each.
  std::vector<int32_t> Ticks(int n) {
    std::vector<int32_t> values;
    for (int i = 0; i < n; ++i) {
      TimerTick(state);
      values.push_back(Get(TicPause));
    }
    return values;
  }

  UdpPeer server;
  TimerState state;
};

}  // namespace

TEST_F(TimerTest, KeepAliveOnEveryTenthTick) {
  for (int tick = 1; tick <= 30; ++tick) EXPECT_EQ(TimerTick(state), tick % 10 == 0 ? 1 : 0) << tick;
  const auto packets = server.ReceiveAll(300);
  ASSERT_EQ(packets.size(), 3u);
  for (const auto& p : packets) EXPECT_EQ(p, (std::vector<uint8_t>{7, 0, 7, 0}));
}

TEST_F(TimerTest, KeepAliveFollowsSecretAndChannel) {
  for (int i = 0; i < 10; ++i) TimerTick(state);
  MySave.MailIndex = 11;  // 11 & 15 = 11 -> kanal 89, secret 0
  CalcKanal();
  for (int i = 0; i < 10; ++i) TimerTick(state);
  MySave.PChannel = 0;  // no channel: the slot passes without a packet
  CalcKanal();
  for (int i = 0; i < 10; ++i) TimerTick(state);
  const auto packets = server.ReceiveAll(300);
  ASSERT_EQ(packets.size(), 2u);
  EXPECT_EQ(packets[0], (std::vector<uint8_t>{7, 0, 7, 0}));
  EXPECT_EQ(packets[1], (std::vector<uint8_t>{0, 0, 0, 0}));
}

TEST_F(TimerTest, PauseClockAfterReceptionEnds) {
  struct {
    int32_t pause;
    std::vector<int32_t> values;  // TicPause after the tick that sees reception end, and on
  } cases[] = {
      {100, {0, 0}},
      {250, {101, 201, 0, 0}},
      {500, {101, 201, 301, 401, 0, 0}},
      {550, {101, 201, 301, 401, 501, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pause);
    PauseAfterTransmission = c.pause;
    state = TimerState{};
    Set(P_Prm, 1);
    Set(TicPause, 0);
    EXPECT_EQ(Ticks(1), std::vector<int32_t>{0});  // 0 -> nonzero starts nothing
    Set(P_Prm, 0);
    EXPECT_EQ(Ticks(static_cast<int>(c.values.size())), c.values);
  }
}

TEST_F(TimerTest, PauseRestartedByTheReceiveThread) {
  PauseAfterTransmission = 100;
  Set(TicPause, 1);  // an accepted packet
  EXPECT_EQ(Ticks(1), std::vector<int32_t>{0});

  PauseAfterTransmission = 250;
  Set(P_Prm, 1);
  Ticks(1);
  Set(P_Prm, 0);
  EXPECT_EQ(Ticks(1), std::vector<int32_t>{101});
  Set(TicPause, 1);  // reception resumes during the pause
  Set(P_Prm, 1);
  EXPECT_EQ(Ticks(1), std::vector<int32_t>{101});
  Set(P_Prm, 0);  // ends again: the pause starts over
  EXPECT_EQ(Ticks(3), (std::vector<int32_t>{101, 201, 0}));
}

TEST_F(TimerTest, NoPauseWhenDisabledOrNegative) {
  PauseAfterTransmission = 0;
  Set(P_Prm, 1);
  Ticks(1);
  Set(P_Prm, 0);
  EXPECT_EQ(Ticks(2), (std::vector<int32_t>{0, 0}));
  PauseAfterTransmission = -5;
  Set(P_Prm, 1);
  Ticks(1);
  Set(P_Prm, 0);
  EXPECT_EQ(Ticks(1), std::vector<int32_t>{0});
}

// The mixer's last silent cycle starts the pause before P_Prm falls, so the
// capture thread never finds both at 0 before the pause; the timer's tick
// that sees the fall then runs the pause as it would have started it.
TEST_F(TimerTest, SilentCycleThatEndsReceptionStartsThePause) {
  struct {
    int32_t pause;
    int32_t atFall;               // TicPause as P_Prm falls
    std::vector<int32_t> values;  // after the following ticks
  } cases[] = {{0, 0, {0, 0}}, {300, 1, {101, 201, 0}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pause);
    PauseAfterTransmission = c.pause;
    state = TimerState{};
    Set(TicPause, 0);
    Set(P_Prm, 1);
    Ticks(1);
    Set(P_Prm, kSilentCyclesToClear - 1);
    CountSilentCycle();
    EXPECT_EQ(Get(P_Prm), kSilentCyclesToClear);
    EXPECT_EQ(Get(TicPause), 0) << "no pause while reception still counts down";
    CountSilentCycle();
    EXPECT_EQ(Get(P_Prm), 0);
    EXPECT_EQ(Get(TicPause), c.atFall);
    EXPECT_EQ(Ticks(static_cast<int>(c.values.size())), c.values);
  }
}
