// Notice decisions of the receive thread: each foreign address once within a bound, counts at a bounded rate.
#include <gtest/gtest.h>

#include <cstdint>

#include "net/notices.h"

TEST(ForeignSources, EachAddressOnceThenOneLineForTheRest) {
  ForeignSources sources;
  for (uint32_t a = 1; a <= kForeignSourcesKept; ++a) {
    EXPECT_EQ(NoteForeignSource(sources, a), kForeignFirst) << a;
    EXPECT_EQ(NoteForeignSource(sources, a), kForeignSilent) << a;
  }
  EXPECT_EQ(NoteForeignSource(sources, 1000), kForeignNoRoom);
  EXPECT_EQ(NoteForeignSource(sources, 1000), kForeignSilent);
  EXPECT_EQ(NoteForeignSource(sources, 1001), kForeignSilent);
  EXPECT_EQ(NoteForeignSource(sources, 1), kForeignSilent) << "still remembered";
  EXPECT_EQ(NoteForeignSource(sources, kForeignSourcesKept), kForeignSilent);
}

TEST(CountLine, DueWhenChangedAndTheIntervalHasPassed) {
  const CountLine none;
  const CountLine printed5{5, 10000};
  struct Case {
    const CountLine& line;
    int current;
    int64_t nowMs;
    bool due;
  } const cases[] = {
      {none, -1, 0, false},                                  // nothing received yet
      {none, 0, 0, true},                                    // the first count, also 0, at once
      {none, 7, 10, true},
      {printed5, 5, 99999, false},                           // unchanged
      {printed5, 6, 10000, false},                           // changed within the interval
      {printed5, 6, 10000 + kCountLineIntervalMs - 1, false},
      {printed5, 6, 10000 + kCountLineIntervalMs, true},
      {printed5, 0, 20000, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CountLineDue(c.line, c.current, c.nowMs), c.due)
        << c.line.printed << "@" << c.line.printedAtMs << " -> " << c.current << "@" << c.nowMs;
  }
}
