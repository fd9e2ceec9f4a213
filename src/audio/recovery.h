// When to repair an audio device in place, when to give it up, when to set it
// up again and which of its lines to print: functions of plain inputs.
#pragma once
#include <cstdint>

constexpr int64_t kFirstRetryMs = 1000;     // first set-up try after a loss [ms]
constexpr int64_t kLongestRetryMs = 30000;  // the back-off grows to this [ms]
constexpr int64_t kLineIntervalMs = 60000;  // at most one line a minute while failing [ms]
constexpr int kMaxFailedPasses = 50;        // consecutive failed blocks before giving up (about 1 s)

// Wait before set-up try number `failedTries` + 1, after `failedTries` (1 or
// more) failures in a row: 1 s, 2 s, 4 s ... up to 30 s.
int64_t RetryDelayMs(int failedTries);

// Whether a transfer error (negative errno) leaves a device that repair may
// bring back (an xrun, a suspend, an I/O error) or one that is gone (unplugged,
// in a state no prepare leaves, or stalled: -ETIME).
bool DeviceGone(int err);

// Whether to close the device after the failed block number `failedPasses`
// in a row that ended with `err`.
bool GiveUpDevice(int err, int failedPasses);

// The back-off of one direction while its device is down.
struct RetrySchedule {
  int failedTries = 0;   // set-ups (and losses) failed since the device last moved a block
  int64_t nextTryMs = 0; // [ms] when the next set-up may be tried
};

// A loss or a failed set-up at `nowMs`: the next try waits one step longer.
void NoteFailure(RetrySchedule& schedule, int64_t nowMs);
bool RetryDue(const RetrySchedule& schedule, int64_t nowMs);

// The lines of one direction while its device fails: the lines of a loss
// (the failure, the closed line, the down line) and the summary of failed
// retries at most once a minute; the start line after a return only when a
// loss or a summary was printed since the last start line, so that the last
// line printed always tells the state.
struct LineLimit {
  bool printed = false;    // a loss or summary printed yet
  int64_t lastMs = 0;      // [ms] when that was
  bool downShown = false;  // the latest of them is newer than the latest start line
};

// The device is found down at `nowMs` (lost, its first set-up failed, or a
// retry failed): print the lines of the loss or the summary?
bool ReportDown(LineLimit& limit, int64_t nowMs);
// A retry set the device up: print the start line?
bool ReportReturn(LineLimit& limit);
