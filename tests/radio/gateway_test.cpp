// The station's own sounds in the mix: line 10's fields, the courtesy tone
// after a spurt, the identification after it, and the key held in between.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "config/settings.h"
#include "radio/gateway.h"
#include "read_text.h"

namespace {

std::string WithLine10(const std::string& line10) {
  return std::string(9, '\n') + line10 + "\n";
}

struct FieldsCase {
  const char* line10;
  const char* call;
  int32_t wpm;
  double interval;
  int32_t courtesyMs, delayMs;
  const char* printed;  // part of what the reader says; "" for nothing
};

TEST(GatewayFields, Line10) {
  const FieldsCase cases[] = {
      // Without field 5 the duties stay off: the file reads as before they existed.
      {"3;0;0;/dev/hidraw0;", "", 20, 10.0, 0, 0, ""},
      {"3;0;0;/dev/hidraw0;n0call;", "N0CALL", 20, 10.0, 150, 0, ""},
      {"3;0;0;/dev/hidraw0;;", "", 20, 10.0, 150, 0, ""},
      {"3;0;0;/dev/hidraw0;DL/W1AW;25;0.1;200;100;", "DL/W1AW", 25, 0.1, 200, 100, ""},
      {"3;0;0;/dev/hidraw0;N0CALL;20;10;0;", "N0CALL", 20, 10.0, 0, 0, ""},
      {"3;0;0;/dev/hidraw0;N0-CALL;", "", 20, 10.0, 150, 0,
       "init.ini line 10: call sign \"N0-CALL\" refused (1 to 10 letters, digits and /), no "
       "identification"},
      {"3;0;0;/dev/hidraw0;N0CALL;99;", "N0CALL", 20, 10.0, 150, 0,
       "init.ini line 10: speed 99 wpm refused (10 to 40 wpm), using 20 wpm"},
      {"3;0;0;/dev/hidraw0;N0CALL;20;0;", "N0CALL", 20, 10.0, 150, 0,
       "init.ini line 10: interval 0 min refused (0.05 to 60 min), using 10 min"},
      {"3;0;0;/dev/hidraw0;N0CALL;20;10;5000;", "N0CALL", 20, 10.0, 150, 0,
       "init.ini line 10: courtesy tone 5000 ms refused (0 to 1000 ms), using 150 ms"},
  };
  for (const FieldsCase& c : cases) {
    SCOPED_TRACE(c.line10);
    const std::string printed = Read(WithLine10(c.line10));
    EXPECT_STREQ(devicePRM, "/dev/hidraw0");
    EXPECT_STREQ(IdCall, c.call);
    EXPECT_EQ(IdWpm, c.wpm);
    EXPECT_DOUBLE_EQ(IdInterval, c.interval);
    EXPECT_EQ(CourtesyMs, c.courtesyMs);
    EXPECT_EQ(CourtesyDelayMs, c.delayMs);
    if (c.printed[0] == '\0')
      EXPECT_EQ(printed, "");
    else
      EXPECT_NE(printed.find(c.printed), std::string::npos) << printed;
  }
}

// What one cycle did: 1 sounds or holds the key; which sound it added.
enum class Heard { kNothing, kCourtesy, kId, kOther };

struct Cycle {
  int held;
  Heard heard;
  std::vector<Sample> mixed;
};

bool SameFrame(const std::vector<Sample>& mixed, const Sample* sound, int frame) {
  return memcmp(mixed.data(), sound + frame * kFrameSamples, sizeof(Sample) * kFrameSamples) == 0;
}

Heard Which(const Sample mixed[kFrameSamples]) {
  bool silent = true;
  for (int i = 0; i < kFrameSamples; ++i) silent = silent && mixed[i] == 0;
  if (silent) return Heard::kNothing;
  const GatewayPlan& p = Gateway();
  for (int f = 0; f < p.courtesyFrames; ++f)
    if (memcmp(mixed, CourtesySamples() + f * kFrameSamples, sizeof(Sample) * kFrameSamples) == 0)
      return Heard::kCourtesy;
  for (int f = 0; f < p.idFrames; ++f)
    if (memcmp(mixed, IdSamples() + f * kFrameSamples, sizeof(Sample) * kFrameSamples) == 0)
      return Heard::kId;
  return Heard::kOther;
}

// `speech` cycles of remote speech from 0, then `quiet` cycles without.
std::vector<Cycle> Drive(GatewayState& g, int speech, int quiet, int64_t& now) {
  std::vector<Cycle> cycles;
  for (int c = 0; c < speech + quiet; ++c, now += 20) {
    Sample mixed[kFrameSamples] = {};
    Cycle cycle;
    cycle.held = MixGateway(g, Gateway(), c < speech, now, mixed);
    cycle.heard = c < speech ? Heard::kNothing : Which(mixed);
    cycle.mixed.assign(mixed, mixed + kFrameSamples);
    cycles.push_back(cycle);
  }
  return cycles;
}

void Configure(const char* call, int32_t courtesyMs, int32_t delayMs, bool keyInUse = true) {
  ResetSettings();
  snprintf(IdCall, sizeof IdCall, "%s", call);
  CourtesyMs = courtesyMs;
  CourtesyDelayMs = delayMs;
  testing::internal::CaptureStdout();
  PrepareGateway(keyInUse);
  testing::internal::GetCapturedStdout();
}

// After a spurt: 40 ms held silent while the spurt's end is made sure of,
// the courtesy tone, the identification due since the spurt began, then
// nothing; every cycle in between holds the key.
TEST(GatewayMix, CourtesyThenIdentificationAfterTheFirstSpurt) {
  Configure("E", 150, 0);
  const GatewayPlan& p = Gateway();
  ASSERT_EQ(p.courtesyFrames, 8);  // 150 ms in whole frames
  ASSERT_EQ(p.idFrames, 12);       // lead 3 and a dot: 240 ms at 20 wpm
  GatewayState g;
  int64_t now = 0;
  const std::vector<Cycle> c = Drive(g, 10, 40, now);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(c[i].held, 0) << i;  // speech keys by itself
  for (int i = 10; i < 12; ++i) {
    EXPECT_EQ(c[i].held, 1) << i;
    EXPECT_EQ(c[i].heard, Heard::kNothing) << i;
  }
  for (int f = 0; f < 8; ++f) {
    EXPECT_EQ(c[12 + f].heard, Heard::kCourtesy) << f;
    EXPECT_TRUE(SameFrame(c[12 + f].mixed, CourtesySamples(), f)) << f;
    EXPECT_EQ(c[12 + f].held, 1);
  }
  // The identification: 180 ms of lead in silence, then the dot.
  for (int f = 0; f < 12; ++f) {
    EXPECT_TRUE(SameFrame(c[20 + f].mixed, IdSamples(), f)) << f;
    EXPECT_EQ(c[20 + f].held, 1);
  }
  EXPECT_EQ(c[29].heard, Heard::kId);
  for (int i = 32; i < 50; ++i) {
    EXPECT_EQ(c[i].held, 0) << i;
    EXPECT_EQ(c[i].heard, Heard::kNothing) << i;
  }
  // A second spurt within the interval: its courtesy tone, no identification.
  const std::vector<Cycle> second = Drive(g, 5, 30, now);
  for (int i = 5; i < 35; ++i) {
    const bool tone = i >= 7 && i < 15;
    EXPECT_EQ(second[i].heard, tone ? Heard::kCourtesy : Heard::kNothing) << i;
    EXPECT_EQ(second[i].held, i < 15 ? 1 : 0) << i;
  }
}

// The delay holds the key in silence until the tone.
TEST(GatewayMix, CourtesyDelay) {
  Configure("", 100, 200);
  GatewayState g;
  int64_t now = 0;
  const std::vector<Cycle> c = Drive(g, 3, 30, now);
  for (int i = 3; i < 3 + 9; ++i) {
    EXPECT_EQ(c[i].held, 1) << i;
    EXPECT_EQ(c[i].heard, Heard::kNothing) << i;
  }
  for (int i = 12; i < 17; ++i) EXPECT_EQ(c[i].heard, Heard::kCourtesy) << i;
  for (int i = 17; i < 33; ++i) EXPECT_EQ(c[i].held, 0) << i;
}

// A packet or two lost inside a spurt brings no tone.
TEST(GatewayMix, AShortGapIsNoSpurtEnd) {
  Configure("", 150, 0);
  GatewayState g;
  int64_t now = 0;
  Drive(g, 10, 0, now);
  const std::vector<Cycle> gap = Drive(g, 0, 2, now);
  for (const Cycle& c : gap) EXPECT_EQ(c.heard, Heard::kNothing);
  const std::vector<Cycle> more = Drive(g, 10, 0, now);
  (void)more;
  const std::vector<Cycle> end = Drive(g, 0, 3, now);
  EXPECT_EQ(end[2].heard, Heard::kCourtesy);
}

// Without the fields, or without a transmitter to key, nothing is added and
// nothing holds the key: playback is what it was before these duties.
TEST(GatewayMix, OffLeavesTheMixAlone) {
  for (bool keyInUse : {true, false}) {
    if (keyInUse)
      Configure("", 0, 0, true);
    else
      Configure("N0CALL", 150, 0, false);
    EXPECT_FALSE(Gateway().on);
    GatewayState g;
    for (int c = 0; c < 200; ++c) {
      Sample mixed[kFrameSamples];
      for (int i = 0; i < kFrameSamples; ++i) mixed[i] = static_cast<Sample>(i * 7 - 1000);
      EXPECT_EQ(MixGateway(g, Gateway(), c < 50, c * 20, mixed), 0);
      for (int i = 0; i < kFrameSamples; ++i) ASSERT_EQ(mixed[i], i * 7 - 1000);
    }
  }
}

// Speech that never pauses: the identification comes under it, at a quarter of its level.
TEST(GatewayMix, UnderEndlessSpeechAtALowerLevel) {
  Configure("E", 0, 0);
  GatewayState g;
  int64_t now = 0;
  int started = -1;
  for (int c = 0; c < 4000 && started < 0; ++c, now += 20) {
    Sample mixed[kFrameSamples] = {};
    MixGateway(g, Gateway(), true, now, mixed);
    if (g.idFrame >= 0) started = c;
  }
  EXPECT_EQ(started, kIdOverdueMs / 20);
  // Every frame at a quarter of the identification's level.
  for (int f = 1; f < 12; ++f) {
    Sample mixed[kFrameSamples] = {};
    MixGateway(g, Gateway(), true, now, mixed);
    now += 20;
    for (int i = 0; i < kFrameSamples; ++i)
      ASSERT_EQ(mixed[i], static_cast<Sample>(IdSamples()[f * kFrameSamples + i] * kIdUnderLevel))
          << f;
  }
}

}  // namespace
