// The identification schedule on a fake clock of 20 ms mixer cycles: activity
// periods, the interval, the closing identification, none without activity.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "radio/ident.h"

namespace {

constexpr int64_t kCycleMs = 20;
constexpr int64_t kMinute = 60000;
constexpr int64_t kInterval = 10 * kMinute;

// Remote speech from `startMs` for `lengthMs`.
using Spurt = std::pair<int64_t, int64_t>;

struct Start {
  int64_t ms;
  IdentStart kind;
};

// Runs the schedule over [0, endMs) with the channel quiet whenever no spurt
// plays; returns when identifications started.
std::vector<Start> RunSchedule(const std::vector<Spurt>& spurts, int64_t endMs) {
  IdentSchedule s;
  std::vector<Start> starts;
  for (int64_t now = 0; now < endMs; now += kCycleMs) {
    bool speech = false;
    for (const Spurt& p : spurts) speech = speech || (now >= p.first && now < p.first + p.second);
    const IdentStart start = IdentStep(s, speech, !speech, now, kInterval);
    if (start != IdentStart::kNone) starts.push_back({now, start});
  }
  return starts;
}

std::string Show(const std::vector<Start>& starts) {
  std::string out;
  for (const Start& s : starts)
    out += std::to_string(s.ms) + (s.kind == IdentStart::kPolite ? " polite\n" : " under\n");
  return out;
}

struct ScheduleCase {
  const char* name;
  std::vector<Spurt> spurts;
  int64_t endMs;
  std::vector<Start> expected;
};

std::vector<Spurt> Conversation(int64_t fromMs, int64_t toMs, int64_t everyMs, int64_t lengthMs) {
  std::vector<Spurt> spurts;
  for (int64_t t = fromMs; t < toMs; t += everyMs) spurts.push_back({t, lengthMs});
  return spurts;
}

constexpr IdentStart kPolite = IdentStart::kPolite;
constexpr IdentStart kUnder = IdentStart::kUnderSpeech;

TEST(IdentSchedule, Table) {
  const ScheduleCase cases[] = {
      {"no activity, no identification", {}, 60 * kMinute, {}},
      // One spurt: identified when it ends; nothing went out after, so no
      // closing identification, and the period ends quietly.
      {"one spurt", {{5000, 4000}}, 60 * kMinute, {{9000, kPolite}}},
      // Two spurts apart: the second went out after the first ID, so one
      // closing ID an interval after the first; then the period ends.
      {"two spurts", {{5000, 4000}, {3 * kMinute, 5000}}, 60 * kMinute,
       {{9000, kPolite}, {9000 + kInterval, kPolite}}},
      // A new period after the old one ended: identified again at once.
      {"two periods", {{5000, 4000}, {30 * kMinute, 2000}}, 60 * kMinute,
       {{9000, kPolite}, {30 * kMinute + 2000, kPolite}}},
      // Spurts of 20 s every 30 s for 25 minutes: every 10 minutes at the next
      // pause, and once after the last spurt.
      {"conversation",
       Conversation(0, 25 * kMinute, 30000, 20000),
       60 * kMinute,
       {{20000, kPolite},
        {10 * kMinute + 20000, kPolite},
        {20 * kMinute + 20000, kPolite},
        {30 * kMinute + 20000, kPolite}}},
      // Speech that never pauses: under it once 60 s overdue, then every
      // interval 60 s late; the closing one an interval after the last.
      {"endless speech", {{1000, 25 * kMinute}}, 60 * kMinute,
       {{61000, kUnder},
        {61000 + kInterval + kIdOverdueMs, kUnder},
        {61000 + 2 * (kInterval + kIdOverdueMs), kUnder},
        {61000 + 2 * (kInterval + kIdOverdueMs) + kInterval, kPolite}}},
  };
  for (const ScheduleCase& c : cases) {
    const std::vector<Start> starts = RunSchedule(c.spurts, c.endMs);
    EXPECT_EQ(Show(starts), Show(c.expected)) << c.name;
  }
}

// An identification waits for a pause (polite), and a channel that is busy
// with other sounds of the station holds it back as speech does.
TEST(IdentSchedule, WaitsForTheChannelToBeQuiet) {
  IdentSchedule s;
  EXPECT_EQ(IdentStep(s, true, false, 0, kInterval), IdentStart::kNone);
  EXPECT_EQ(IdentStep(s, false, false, 20, kInterval), IdentStart::kNone);
  EXPECT_EQ(IdentStep(s, false, false, 40, kInterval), IdentStart::kNone);
  EXPECT_EQ(IdentStep(s, false, true, 60, kInterval), IdentStart::kPolite);
  EXPECT_EQ(IdentStep(s, false, true, 80, kInterval), IdentStart::kNone);
}

// Outside an activity period nothing is due, however long the quiet lasts.
TEST(IdentSchedule, NeverOutsideAnActivityPeriod) {
  IdentSchedule s;
  IdentStep(s, true, false, 0, kInterval);
  ASSERT_EQ(IdentStep(s, false, true, 20, kInterval), IdentStart::kPolite);
  for (int64_t now = 40; now < 3 * kInterval; now += kCycleMs)
    ASSERT_EQ(IdentStep(s, false, true, now, kInterval), IdentStart::kNone) << now;
  EXPECT_FALSE(s.period);
}

}  // namespace
