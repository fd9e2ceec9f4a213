// The radio interface's decisions: device names, debounce, talk buttons, the transmitter key and CM108 reports.
#include "radio/radio_logic.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

TEST(RadioDevice, KindAndPath) {
  struct Case {
    const char* name;
    RadioKind kind;
    const char* path;
  };
  const Case cases[] = {
      {"gpiochip0", RadioKind::kGpioChip, "/dev/gpiochip0"},
      {"/dev/gpiochip4", RadioKind::kGpioChip, "/dev/gpiochip4"},
      {"/dev/hidraw0", RadioKind::kCm108, "/dev/hidraw0"},
      {"hidraw1", RadioKind::kCm108, "hidraw1"},
      {"/tmp/run/ptt.fifo", RadioKind::kCm108, "/tmp/run/ptt.fifo"},
      // A directory that happens to carry the prefix does not make a chip.
      {"/tmp/gpiochip-test/hid", RadioKind::kCm108, "/tmp/gpiochip-test/hid"},
      {"./gpiochip1", RadioKind::kGpioChip, "./gpiochip1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RadioKindOf(c.name), c.kind);
    char path[64];
    RadioDevicePath(c.name, path, sizeof path);
    EXPECT_STREQ(path, c.path);
  }
  char small[8];
  RadioDevicePath("gpiochip12", small, sizeof small);
  EXPECT_STREQ(small, "/dev/gp");
}

// Raw levels at given times; the accepted changes are checked whenever a
// sample arrives and whenever the deadline asks for it, as the thread does.
struct Sample {
  int64_t ms;
  bool raw;
};

std::vector<std::pair<int64_t, bool>> RunDebounce(const std::vector<Sample>& samples, int64_t endMs) {
  Debounce input;
  std::vector<std::pair<int64_t, bool>> changes;
  size_t next = 0;
  for (int64_t now = 0; now <= endMs; ++now) {
    bool due = false;
    while (next < samples.size() && samples[next].ms == now) {
      DebounceSample(input, samples[next++].raw, now);
      due = true;
    }
    const int64_t deadline = DebounceDeadlineMs(input);
    due = due || (deadline >= 0 && now >= deadline);
    if (due && DebounceSettle(input, now)) changes.emplace_back(now, input.accepted);
  }
  return changes;
}

TEST(RadioDebounce, LevelsCountOnceTheyHold) {
  using Changes = std::vector<std::pair<int64_t, bool>>;
  // A clean press and release.
  EXPECT_EQ(RunDebounce({{100, true}, {400, false}}, 600), (Changes{{120, true}, {420, false}}));
  // Contact bounce at the press and at the release: one change each, 20 ms
  // after the bouncing stopped.
  EXPECT_EQ(RunDebounce({{100, true}, {103, false}, {105, true}, {109, false}, {110, true},
                         {400, false}, {404, true}, {406, false}},
                        600),
            (Changes{{130, true}, {426, false}}));
  // A glitch shorter than the debounce time is no press at all.
  EXPECT_EQ(RunDebounce({{100, true}, {119, false}}, 600), Changes{});
  // The same level again restarts nothing.
  EXPECT_EQ(RunDebounce({{100, true}, {110, true}}, 600), (Changes{{120, true}}));
}

TEST(RadioDebounce, DeadlineOnlyWhileALevelIsPending) {
  Debounce input;
  EXPECT_EQ(DebounceDeadlineMs(input), -1);
  DebounceSample(input, true, 1000);
  EXPECT_EQ(DebounceDeadlineMs(input), 1000 + kDebounceMs);
  EXPECT_FALSE(DebounceSettle(input, 1019));
  EXPECT_TRUE(DebounceSettle(input, 1020));
  EXPECT_EQ(DebounceDeadlineMs(input), -1);
  EXPECT_FALSE(DebounceSettle(input, 5000));
}

TEST(RadioTalk, WhatEachInputDoesToTheRequest) {
  struct Case {
    bool requestOn, locked;
    TalkAction press, release, toggle;
  };
  const Case cases[] = {
      // Idle: pressing asks, letting go of nothing does nothing, the latch keys.
      {false, false, TalkAction::kKeyOn, TalkAction::kNone, TalkAction::kKeyOn},
      // Keyed by another source: pressing adds nothing; letting go or toggling ends it.
      {true, false, TalkAction::kNone, TalkAction::kKeyOff, TalkAction::kKeyOff},
      // After a time-out: nothing keys until the request is let go.
      {false, true, TalkAction::kNone, TalkAction::kReleased, TalkAction::kReleased},
      // A toggle between the time-out's two stores finds the request still on.
      {true, true, TalkAction::kNone, TalkAction::kKeyOff, TalkAction::kKeyOff},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "requestOn " << c.requestOn << " locked " << c.locked);
    EXPECT_EQ(HoldToTalkChange(true, c.requestOn, c.locked), c.press);
    EXPECT_EQ(HoldToTalkChange(false, c.requestOn, c.locked), c.release);
    EXPECT_EQ(TogglePress(c.requestOn, c.locked), c.toggle);
  }
}

// The request through a sequence of inputs, as ApplyTalkAction carries the
// actions out: the latest change wins, whichever input made it.
struct Request {
  bool on = false;
  bool locked = false;
  std::string printed;
  void Apply(TalkAction action) {
    switch (action) {
      case TalkAction::kKeyOn: on = true, printed += "PRD "; break;
      case TalkAction::kKeyOff: on = false, locked = false, printed += "PRM "; break;
      case TalkAction::kReleased: locked = false, printed += "released "; break;
      case TalkAction::kNone: break;
    }
  }
  void TimeOut() { on = false, locked = true, printed += "PRM timeout "; }
};

TEST(RadioTalk, TheLatestChangeWins) {
  Request r;
  r.Apply(HoldToTalkChange(true, r.on, r.locked));  // carrier comes
  r.Apply(TogglePress(r.on, r.locked));             // the latch ends it meanwhile
  r.Apply(HoldToTalkChange(false, r.on, r.locked)); // carrier goes: nothing left to end
  EXPECT_EQ(r.printed, "PRD PRM ");

  Request held;
  held.Apply(HoldToTalkChange(true, held.on, held.locked));
  held.TimeOut();                                            // held too long
  held.Apply(HoldToTalkChange(true, held.on, held.locked));  // a bounce of the still-held line
  held.Apply(HoldToTalkChange(false, held.on, held.locked));
  held.Apply(HoldToTalkChange(true, held.on, held.locked));  // a new press keys again
  EXPECT_EQ(held.printed, "PRD PRM timeout released PRD ");
}

// A playback device that holds `buffer` frames, written one 320-frame block
// per 20 ms cycle by a mixer that waits for room, as the device paces it.
// Sound per cycle: 'S' remote audio, 'B' the BELL chime alone, '.' silence,
// 'x' device down, 'X' down while remote audio comes. Returns per cycle what
// the key did ('+' on, '-' off, ' ' nothing), and checks that every frame of
// remote audio played while the key was on.
std::string RunKey(const std::string& cycles, int64_t resetMs = 3000) {
  constexpr int64_t kBlock = 320, kBuffer = 1280, kCycleMs = 20;
  RadioKeyState state;
  std::string events;
  int64_t written = 0, queued = 0, soundFrom = -1, soundTo = -1;  // the last block of voice
  for (size_t i = 0; i < cycles.size(); ++i) {
    const bool up = cycles[i] != 'x' && cycles[i] != 'X';
    const bool voice = cycles[i] == 'S' || cycles[i] == 'X';
    const bool chime = cycles[i] == 'B';
    // Since the last cycle the device played until a block fits: those
    // frames sounded under the key as it stood then.
    const int64_t playedTo = written - std::min(queued, kBuffer - kBlock);
    const bool soundPlayed = soundTo > written - queued && soundFrom < playedTo;
    if (up && soundPlayed) {
      EXPECT_TRUE(state.keyed) << "cycle " << i << " played sound unkeyed";
    }
    char event = ' ';
    switch (RadioKeyBeforeWrite(state, voice, chime, up, static_cast<int64_t>(i) * kCycleMs, resetMs)) {
      case KeyEvent::kOn: event = '+'; break;
      case KeyEvent::kOff: event = '-'; break;
      default: break;
    }
    if (!up) {
      queued = 0;  // a device that went away plays nothing more
      soundTo = -1;
      events += event;
      continue;
    }
    written += kBlock;
    queued = written - playedTo;
    if (voice) soundFrom = written - kBlock, soundTo = written;
    if (RadioKeyAfterWrite(state, voice || chime, written, queued) == KeyEvent::kOff) event = '-';
    events += event;
  }
  return events;
}

TEST(RadioKey, CoversTheSoundAsTheDeviceHoldsIt) {
  struct Case {
    const char* name;
    std::string cycles;
    std::string events;
  };
  const std::string chime(10, 'B');  // 200 ms
  const Case cases[] = {
      // Keyed before the first block with sound is written; let go once the
      // device has played the buffer after the last one (4 blocks).
      {"one spurt", "..SSS.......", "  +     -   "},
      // A gap shorter than the buffer keeps the key.
      {"short gap", "SS..SS......", "+        -  "},
      // A gap longer than the buffer lets go and keys again.
      {"long gap", "S.....S.....", "+   - +   - "},
      // The device goes away: nothing sounds any more.
      {"device lost", "SSxx..", "+ -   "},
      // Nothing sounds while the device is down: nothing keys.
      {"device down", "xXX..", "     "},
      // A chime keys like voice when the key has been off for the reset
      // time (3 s); rung again 100 ms after it, it plays unkeyed ...
      {"chimes", chime + "....." + chime + ".....",
       "+" + std::string(12, ' ') + "-" + std::string(16, ' ')},
      // ... while voice keys whenever it comes, and a chime in a voice's key
      // keeps it.
      {"voice and chime", "SS" + chime + "...." + "SS....",
       "+" + std::string(14, ' ') + "-+    -" },
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RunKey(c.cycles), c.events);
  }
}

TEST(RadioKey, AChimeKeysAtMostOncePerResetTime) {
  // A ring every 300 ms (the 200 ms chime and 100 ms of quiet) for 12 s with a
  // 3 s reset time: a key-up every 3 s at most, never one per ring.
  std::string cycles;
  while (cycles.size() < 600) cycles += std::string(10, 'B') + ".....";
  const std::string events = RunKey(cycles, 3000);
  std::vector<size_t> ups;
  for (size_t i = 0; i < events.size(); ++i)
    if (events[i] == '+') ups.push_back(i);
  ASSERT_GE(ups.size(), 2u) << events;
  for (size_t k = 1; k < ups.size(); ++k) EXPECT_GE((ups[k] - ups[k - 1]) * 20, 3000u) << events;
}

TEST(RadioKey, ErrsTowardKeepingTheKeyWhenTheQueueIsUnknown) {
  // A device whose queue reads as the whole buffer for ever: the key stays on.
  RadioKeyState state;
  ASSERT_EQ(RadioKeyBeforeWrite(state, true, false, true, 0, 3000), KeyEvent::kOn);
  EXPECT_EQ(RadioKeyAfterWrite(state, true, 320, 1280), KeyEvent::kNone);
  for (int64_t written = 640; written < 32000; written += 320)
    ASSERT_EQ(RadioKeyAfterWrite(state, false, written, written - 320 + 1), KeyEvent::kNone);
  EXPECT_TRUE(state.keyed);
  // An empty queue after the last block with sound: let go.
  EXPECT_EQ(RadioKeyAfterWrite(state, false, 32000, 0), KeyEvent::kOff);
}

TEST(RadioKey, AsksForTheQueueOnlyWhileWaitingForThePlayOut) {
  RadioKeyState idle, keyed;
  keyed.keyed = true;
  EXPECT_FALSE(RadioKeyAwaitsPlayOut(idle, false));
  EXPECT_FALSE(RadioKeyAwaitsPlayOut(keyed, true));
  EXPECT_TRUE(RadioKeyAwaitsPlayOut(keyed, false));
  // Where it is not asked for, an empty queue gives the answer a full one would.
  const std::pair<RadioKeyState, bool> notAsked[] = {{idle, false}, {idle, true}, {keyed, true}};
  for (const auto& [state, sounding] : notAsked) {
    RadioKeyState empty = state, full = state;
    EXPECT_EQ(RadioKeyAfterWrite(empty, sounding, 3200, 0), RadioKeyAfterWrite(full, sounding, 3200, 1280));
    EXPECT_EQ(empty.keyed, full.keyed);
  }
}

// The radio thread's gate seen at 100 ms ticks: `want` per tick ('1' the
// mixer wants the key, '0' not); per tick what the key did ('+' on, '-' off,
// 't' time-out, ' ' nothing). Also checks that the deadline the thread sleeps
// towards is the tick of the time-out.
std::string RunGate(const std::string& want, int64_t limitMs, int64_t resetMs) {
  constexpr int64_t kTickMs = 100;
  RadioKeyGate gate;
  std::string events;
  int64_t deadline = -1;
  for (size_t i = 0; i < want.size(); ++i) {
    const int64_t nowMs = static_cast<int64_t>(i) * kTickMs;
    const KeyEvent event = RadioKeyGateUpdate(gate, want[i] == '1', nowMs, limitMs, resetMs);
    if (event == KeyEvent::kTimedOut) {
      EXPECT_EQ(deadline, nowMs) << "tick " << i;
    }
    if (deadline >= 0 && nowMs >= deadline) {
      EXPECT_EQ(event, KeyEvent::kTimedOut) << "tick " << i;
    }
    deadline = RadioKeyGateDeadlineMs(gate, limitMs);
    EXPECT_EQ(deadline >= 0, gate.active);
    events += event == KeyEvent::kOn ? '+' : event == KeyEvent::kOff ? '-' : event == KeyEvent::kTimedOut ? 't' : ' ';
  }
  return events;
}

TEST(RadioKeyGate, LimitsTimeOnAirNotOneKeyUp) {
  struct Case {
    const char* name;
    std::string want;
    int64_t limitMs, resetMs;
    std::string events;
  };
  const Case cases[] = {
      {"held: let go at the limit, off while still wanted", "1111111111111111", 1000, 500,
       "+         t     "},
      // 100 ms gaps, shorter than the reset time: the air time adds up.
      {"gaps add up", "1111011110111111", 1000, 500, "+   -+   -+ t   "},
      // After the time-out: a gap shorter than the reset time keeps it off,
      // one of the reset time keys again with a fresh timer.
      {"off until quiet for the reset time", "1111111111110001110000011111111111", 1000, 500,
       "+" + std::string(9, ' ') + "t" + std::string(12, ' ') + "+" + std::string(9, ' ') + "t"},
      // Off for the reset time between key-ups: the timer starts again.
      {"a pause of the reset time restarts the timer", "11111111000001111111100000", 1000, 500,
       "+       -    +       -    "},
      {"nothing wanted, nothing keyed", "0000", 1000, 500, "    "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RunGate(c.want, c.limitMs, c.resetMs), c.events);
  }
}

TEST(RadioKeyGate, WithoutATimeOutTheCeilingHolds) {
  EXPECT_EQ(RadioKeyLimitMs(2), 2000);
  EXPECT_EQ(RadioKeyLimitMs(0), int64_t{kRadioKeyCeilingS} * 1000);
  EXPECT_EQ(RadioKeyLimitMs(-1), int64_t{kRadioKeyCeilingS} * 1000);
  // A want that never ends (a mixer stopped while keyed) is cut at the ceiling.
  RadioKeyGate gate;
  const int64_t limitMs = RadioKeyLimitMs(0);
  ASSERT_EQ(RadioKeyGateUpdate(gate, true, 5, limitMs, 3000), KeyEvent::kOn);
  EXPECT_EQ(RadioKeyGateDeadlineMs(gate, limitMs), 5 + limitMs);
  EXPECT_EQ(RadioKeyGateUpdate(gate, true, 5 + limitMs - 1, limitMs, 3000), KeyEvent::kNone);
  EXPECT_EQ(RadioKeyGateUpdate(gate, true, 5 + limitMs, limitMs, 3000), KeyEvent::kTimedOut);
  EXPECT_EQ(RadioKeyGateUpdate(gate, true, 100 * limitMs, limitMs, 3000), KeyEvent::kNone);
  EXPECT_FALSE(gate.active);
}

TEST(RadioCm108, OutputReportsByteForByte) {
  struct Case {
    int32_t pin;
    int32_t invert;
    bool active;
    std::vector<uint8_t> report;
  };
  const Case cases[] = {
      {3, 0, true, {0x00, 0x00, 0x04, 0x04, 0x00}},   // GPIO 3 keyed
      {3, 0, false, {0x00, 0x00, 0x00, 0x04, 0x00}},  // and let go
      {3, 1, true, {0x00, 0x00, 0x00, 0x04, 0x00}},   // active-low keyed
      {3, 1, false, {0x00, 0x00, 0x04, 0x04, 0x00}},
      {1, 0, true, {0x00, 0x00, 0x01, 0x01, 0x00}},
      {8, 0, true, {0x00, 0x00, 0x80, 0x80, 0x00}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "pin " << c.pin << " invert " << c.invert << " active " << c.active);
    const uint8_t mask = Cm108PinMask(c.pin);
    uint8_t report[kCm108OutputReportBytes];
    Cm108OutputReport(mask, LineLevel(c.active, c.invert) ? mask : 0, report);
    EXPECT_EQ(std::vector<uint8_t>(report, report + kCm108OutputReportBytes), c.report);
  }
  for (int32_t pin : {0, -1, 9, 100}) EXPECT_EQ(Cm108PinMask(pin), 0) << pin;
  // Two pins of one device in one report; levels outside the outputs are dropped.
  uint8_t both[kCm108OutputReportBytes];
  Cm108OutputReport(Cm108PinMask(1) | Cm108PinMask(3), 0xff & ~Cm108PinMask(1), both);
  EXPECT_EQ(std::vector<uint8_t>(both, both + 5), (std::vector<uint8_t>{0, 0, 0x04, 0x05, 0}));
}

TEST(RadioCm108, ButtonLevelsFromInputReports) {
  const uint8_t volumeDown[kCm108InputReportBytes] = {0x02, 0x00, 0x00, 0x00};
  const uint8_t gpio4High[kCm108InputReportBytes] = {0x00, 0x08, 0x00, 0x00};
  const uint8_t allSet[kCm108InputReportBytes] = {0xff, 0xff, 0xff, 0xff};
  struct Case {
    const uint8_t* report;
    int32_t button;
    bool level;
  };
  const Case cases[] = {
      {volumeDown, 2, true},  {volumeDown, 1, false}, {volumeDown, 10, false},
      {gpio4High, 12, true},  {gpio4High, 4, false},  {allSet, 16, true},
      {allSet, 0, false},     {allSet, 17, false},    {allSet, -3, false},
  };
  for (const Case& c : cases) EXPECT_EQ(Cm108ButtonLevel(c.report, c.button), c.level) << c.button;
}

}  // namespace
