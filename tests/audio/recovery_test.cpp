// Back-off, give-up and line-limit decisions of the audio devices.
#include "audio/recovery.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <vector>

namespace {

TEST(RetryDelay, DoublesFromOneSecondToThirtySeconds) {
  const std::vector<int64_t> expected = {1000, 2000, 4000, 8000, 16000, 30000, 30000};
  for (size_t n = 0; n < expected.size(); ++n)
    EXPECT_EQ(RetryDelayMs(static_cast<int>(n + 1)), expected[n]) << "after failure " << n + 1;
  EXPECT_EQ(RetryDelayMs(1000000), kLongestRetryMs);  // no overflow after months of retries
}

TEST(RetrySchedule, EachFailureWaitsTheNextStep) {
  RetrySchedule schedule;
  NoteFailure(schedule, 5000);
  EXPECT_FALSE(RetryDue(schedule, 5999));
  EXPECT_TRUE(RetryDue(schedule, 6000));
  NoteFailure(schedule, 6000);
  EXPECT_FALSE(RetryDue(schedule, 7999));
  EXPECT_TRUE(RetryDue(schedule, 8000));
}

TEST(GiveUp, GoneAtOnceElseAfterASecondOfFailedBlocks) {
  struct Case {
    int err;
    bool gone;
  } const cases[] = {{-ENODEV, true}, {-ENXIO, true},   {-EBADFD, true}, {-ETIME, true},
                     {-EPIPE, false}, {-ESTRPIPE, false}, {-EIO, false},  {-EAGAIN, false},
                     {-EINTR, false}, {-EBUSY, false}};
  for (const Case& c : cases) {
    EXPECT_EQ(DeviceGone(c.err), c.gone) << c.err;
    EXPECT_EQ(GiveUpDevice(c.err, 1), c.gone) << c.err;
    EXPECT_EQ(GiveUpDevice(c.err, kMaxFailedPasses - 1), c.gone) << c.err;
    EXPECT_TRUE(GiveUpDevice(c.err, kMaxFailedPasses)) << c.err;
  }
}

// The lines a direction prints while its device stays down from `lossMs` on
// until `endMs`: the loss (3 lines: failure, closed, down) and a summary for
// each failed retry that the limit lets through. `retryTimes` gets the tries.
int LinesWhileDown(int64_t lossMs, int64_t endMs, std::vector<int64_t>* retryTimes = nullptr) {
  LineLimit limit;
  RetrySchedule schedule;
  int lines = ReportDown(limit, lossMs) ? 3 : 0;
  NoteFailure(schedule, lossMs);
  for (int64_t t = lossMs; t <= endMs; t += 100) {  // the loop passes while down
    if (!RetryDue(schedule, t)) continue;
    if (retryTimes != nullptr) retryTimes->push_back(t - lossMs);
    if (ReportDown(limit, t)) ++lines;
    NoteFailure(schedule, t);
  }
  return lines;
}

TEST(LineLimit, FiveMinuteOutage) {
  std::vector<int64_t> tries;
  const int lines = LinesWhileDown(0, 300000, &tries);
  const std::vector<int64_t> expected = {1000,   3000,   7000,   15000,  31000,  61000,
                                         91000,  121000, 151000, 181000, 211000, 241000,
                                         271000};
  EXPECT_EQ(tries, expected);
  // The loss, then summaries at 61, 121, 181 and 241 s.
  EXPECT_EQ(lines, 3 + 4);
  printf("5-minute outage: %zu set-up tries, %d lines\n", tries.size(), lines);
}

TEST(LineLimit, MonthLongOutageStaysAtOneLineAMinute) {
  constexpr int64_t kMonthMs = 30LL * 24 * 3600 * 1000;
  const int lines = LinesWhileDown(0, kMonthMs / 100);  // a tenth of a month of 100 ms passes
  EXPECT_LE(lines, 3 + kMonthMs / 100 / kLineIntervalMs);
  EXPECT_GE(lines, 3 + kMonthMs / 100 / kLineIntervalMs / 2);  // and still says it now and then
}

// A device that comes for 2 s and goes for 3 s, for ten minutes: each loss
// within a minute of the last printed line is quiet, and so is the return
// that follows it; the start line comes only after a printed loss or summary.
TEST(LineLimit, FlappingDeviceFourLinesAMinute) {
  LineLimit limit;
  int lines = 0;
  std::vector<int> perMinute(10, 0);
  bool lastSaidDown = false;
  for (int64_t t = 0; t < 600000; t += 5000) {
    const int minute = static_cast<int>(t / 60000);
    if (ReportDown(limit, t)) {
      perMinute[minute] += 3;
      lastSaidDown = true;
    }
    if (ReportReturn(limit)) {
      perMinute[minute] += 1;
      lastSaidDown = false;
    }
  }
  for (int n : perMinute) {
    EXPECT_LE(n, 4);
    lines += n;
  }
  EXPECT_EQ(lines, 10 * 4);
  EXPECT_FALSE(lastSaidDown) << "the last line printed is a start line: the device is up";
}

TEST(LineLimit, ReturnIsToldOnlyAfterADownLine) {
  LineLimit limit;
  EXPECT_FALSE(ReportReturn(limit)) << "the first set-up prints its own start line";
  EXPECT_TRUE(ReportDown(limit, 0));
  EXPECT_TRUE(ReportReturn(limit));
  EXPECT_FALSE(ReportDown(limit, 10000));  // lost again within the minute: quiet
  EXPECT_FALSE(ReportReturn(limit));       // so is the return
  EXPECT_FALSE(ReportDown(limit, 20000));
  EXPECT_TRUE(ReportDown(limit, 60000));   // a retry summary a minute after the loss
  EXPECT_TRUE(ReportReturn(limit));        // and the start line after it
}

}  // namespace
