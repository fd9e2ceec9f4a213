// The supervisor's decisions: stuck loops from beats and times, the status line, when to ping.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "app/supervisor.h"
#include "audio/slots.h"

namespace {

// One beat counter per worker loop, all zero at first. The tests advance the counters by hand and
// pass the array to the supervisor in place of running loops.
struct Beats {
  uint32_t at[kWorkerLoops] = {};
};

// The braces zero every field not set here, so the base state has no transmit request, no senders,
// no radios and no monitoring; each case then changes only what it is about.
StatusInputs Listening() {
  StatusInputs in{};
  in.channel = 1;
  in.kanal = 9;
  in.capture = kDeviceUp;
  in.playback = kDeviceUp;
  return in;
}

// Comparing the returned length with the text found up to the terminator makes every case also
// fail if the count and the line disagree, for example when a line is cut short.
std::string Status(const StatusInputs& in) {
  char line[kStatusCapacity];
  const int n = FormatStatus(line, sizeof line, in);
  EXPECT_EQ(n, static_cast<int>(std::string(line).size()));
  return line;
}

// Runs the supervisor from 0 to `endMs` in 100 ms passes with every loop
// beating, except `stuckLoop` from `stuckFromMs` on; returns the times of the pings.
std::vector<int64_t> PingTimes(int64_t intervalMs, int64_t endMs, int stuckLoop = -1,
                               int64_t stuckFromMs = 0) {
  SupervisorState state;
  Beats beats;
  StartSupervisor(state, beats.at, 0, intervalMs);
  std::vector<int64_t> pings;
  // The first pass is one tick after the start and the pass at `endMs` is included, so a ping due
  // exactly at the end is counted.
  for (int64_t now = kSuperviseTickMs; now <= endMs; now += kSuperviseTickMs) {
    // The beats move before the tick looks at them. The default `stuckLoop` of -1 equals no index,
    // so then every loop beats in every pass.
    for (int i = 0; i < kWorkerLoops; ++i)
      if (i != stuckLoop || now < stuckFromMs) ++beats.at[i];
    // A tick can ask for a status in the same result, as the first one does, so only the ping bit
    // is tested.
    if (SupervisorTick(state, beats.at, Listening(), now) & kSendPing) pings.push_back(now);
  }
  return pings;
}

}  // namespace

TEST(Supervisor, LoopIsStuckOnlyAfterItsBeatStoodStillPastTheLimit) {
  SupervisorState state;
  Beats beats;
  // The highest value, so that the next beat wraps to 0: movement has to be seen as a difference,
  // not as an increase.
  beats.at[kCaptureLoop] = 0xFFFFFFFFu;
  StartSupervisor(state, beats.at, 1000, 0);
  // A beat that has stood still for exactly the limit is not yet stuck; one millisecond more is.
  EXPECT_EQ(StalledLoops(state, beats.at, 1000 + kStallLimitMs), 0u);
  beats.at[kReceiveLoop] = 1;
  beats.at[kCaptureLoop] = 0;  // a counter that wraps has moved
  EXPECT_EQ(StalledLoops(state, beats.at, 1001 + kStallLimitMs),
            (1u << kTimerLoop) | (1u << kPlaybackLoop));
  beats.at[kTimerLoop] = 7;  // moving again: no longer stuck
  EXPECT_EQ(StalledLoops(state, beats.at, 1002 + kStallLimitMs), 1u << kPlaybackLoop);
  // Receive and capture were last seen moving at 1001 + limit, so they are now limit + 1 old and
  // stuck. The timer was seen moving at 1002 + limit, is exactly the limit old and still passes.
  EXPECT_EQ(StalledLoops(state, beats.at, 1002 + 2 * kStallLimitMs),
            (1u << kReceiveLoop) | (1u << kCaptureLoop) | (1u << kPlaybackLoop));
}

TEST(Supervisor, StatusLine) {
  struct Case {
    void (*change)(StatusInputs&);
    const char* line;
  };
  const Case cases[] = {
      {[](StatusInputs&) {}, "STATUS=channel 1 (kanal 9), listening, 0 senders heard, IN up, OUT up"},
      {[](StatusInputs& in) {
         in.channel = 3;
         in.kanal = 1003;
         in.senders = 2;
         in.playback = kDeviceRetrying;
       },
       "STATUS=channel 3 (kanal 1003), listening, 2 senders heard, IN up, OUT retrying"},
      {[](StatusInputs& in) {
         // Channel 0 replaces the whole channel part, so no kanal number appears.
         in.channel = 0;
         in.kanal = 0;
         in.capture = kDeviceStarting;
       },
       "STATUS=no channel, listening, 0 senders heard, IN starting, OUT up"},
      {[](StatusInputs& in) { in.transmit = 1; },
       "STATUS=channel 1 (kanal 9), talking, 0 senders heard, IN up, OUT up"},
      {[](StatusInputs& in) {
         in.transmit = 1;
         in.reception = 1;
         in.senders = 1;
       },
       "STATUS=channel 1 (kanal 9), waiting to talk, 1 sender heard, IN up, OUT up"},
      {[](StatusInputs& in) {
         // A pause that has not run out holds back talking even with nobody heard.
         in.transmit = 1;
         in.pause = 40;
       },
       "STATUS=channel 1 (kanal 9), waiting to talk, 0 senders heard, IN up, OUT up"},
      {[](StatusInputs& in) { in.stalled = (1u << kReceiveLoop) | (1u << kPlaybackLoop); },
       "STATUS=channel 1 (kanal 9), listening, 0 senders heard, IN up, OUT up, stuck: receive, "
       "playback"},
      {[](StatusInputs& in) {
         // The key is part of the line only when there are radios; the cases above, with none,
         // show neither.
         in.radios = 1;
         in.radio[0] = kDeviceUp;
         in.key = 1;
       },
       "STATUS=channel 1 (kanal 9), listening, 0 senders heard, IN up, OUT up, RADIO up, key on"},
      {[](StatusInputs& in) {
         in.radios = 2;
         in.radio[0] = kDeviceUp;
         in.radio[1] = kDeviceRetrying;
       },
       "STATUS=channel 1 (kanal 9), listening, 0 senders heard, IN up, OUT up, RADIO up, RADIO "
       "retrying, key off"},
      // With monitored channels: the channel heard and the one talk goes to.
      {[](StatusInputs& in) {
         in.monitoring = true;
         in.heardKanal = 10;
         in.heardEntry = 2;
         in.talkKanal = 10;
         in.talkEntry = 2;
       },
       "STATUS=channel 1 (kanal 9), listening, 0 senders heard, IN up, OUT up, heard kanal 10 "
       "(entry 2), talk to kanal 10 (entry 2)"},
      {[](StatusInputs& in) {
         // `heardKanal` stays 0 and gives "heard none"; entry -1 stands for the current channel.
         in.monitoring = true;
         in.talkKanal = 9;
         in.talkEntry = -1;
       },
       "STATUS=channel 1 (kanal 9), listening, 0 senders heard, IN up, OUT up, heard none, talk to "
       "kanal 9 (current)"},
  };
  for (const Case& c : cases) {
    StatusInputs in = Listening();
    c.change(in);
    EXPECT_EQ(Status(in), c.line);
  }
  // The longest line there is still fits.
  const StatusInputs in = {INT32_MIN, INT32_MIN, 1, 1, 1, kSlotCount, kDeviceRetrying,
                           kDeviceRetrying, (1u << kWorkerLoops) - 1, kRadioHealthSlots,
                           {kDeviceRetrying, kDeviceRetrying}, 1, true,
                           INT32_MIN, INT32_MIN, INT32_MIN, INT32_MIN};
  EXPECT_LT(Status(in).size(), kStatusCapacity);
}

TEST(Supervisor, PingsAtTheIntervalWhileEveryLoopGoesRound) {
  // The interval counts from the start time, so the first ping comes at 500 and not at 0.
  EXPECT_EQ(PingTimes(500, 2000), (std::vector<int64_t>{500, 1000, 1500, 2000}));
  EXPECT_EQ(PingTimes(1000, 2000), (std::vector<int64_t>{1000, 2000}));
  EXPECT_TRUE(PingTimes(0, 5000).empty());  // no watchdog asked for
}

TEST(Supervisor, StuckLoopStopsThePings) {
  for (int loop = 0; loop < kWorkerLoops; ++loop) {
    SCOPED_TRACE(loop);
    const std::vector<int64_t> pings = PingTimes(500, 20000, loop, 3000);
    ASSERT_FALSE(pings.empty());
    // The loop last beat at 2900: pings go on while the stall is not older than
    // the limit, then never again.
    const int64_t stuckAt = 2900 + kStallLimitMs + kSuperviseTickMs;
    // With the last beat at 2900, the first pass that finds the stall older than the limit is one
    // tick past 2900 + limit. Pings come every 500 ms until then, so the last one lies within the
    // 500 ms before that pass.
    EXPECT_LT(pings.back(), stuckAt);
    EXPECT_GE(pings.back(), stuckAt - 500);
  }
}

TEST(Supervisor, StatusSentWhenItChangesAtMostOnceASecond) {
  SupervisorState state;
  Beats beats;
  // Interval 0 asks for no pings, so the results below can be compared with the status bit alone.
  StartSupervisor(state, beats.at, 0, 0);
  StatusInputs in = Listening();
  EXPECT_EQ(SupervisorTick(state, beats.at, in, 0), kSendStatus);  // the first one always
  EXPECT_STREQ(state.status, "STATUS=channel 1 (kanal 9), listening, 0 senders heard, IN up, OUT up");
  in.senders = 2;
  EXPECT_EQ(SupervisorTick(state, beats.at, in, kStatusCheckMs - 1), 0u);  // not looked at yet
  EXPECT_EQ(SupervisorTick(state, beats.at, in, kStatusCheckMs), kSendStatus);
  EXPECT_STREQ(state.status, "STATUS=channel 1 (kanal 9), listening, 2 senders heard, IN up, OUT up");
  // The beats never move in this test, so two check periods must stay within the stall limit, or
  // the line would gain a stuck part.
  EXPECT_EQ(SupervisorTick(state, beats.at, in, 2 * kStatusCheckMs), 0u);  // unchanged
}
