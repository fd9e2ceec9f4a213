// Back-off, give-up and line-limit decisions for the audio devices.
#include "audio/recovery.h"

#include <cerrno>

int64_t RetryDelayMs(int failedTries) {
  int64_t delay = kFirstRetryMs;
  for (int n = 1; n < failedTries && delay < kLongestRetryMs; ++n) delay *= 2;
  return delay < kLongestRetryMs ? delay : kLongestRetryMs;
}

bool DeviceGone(int err) {
  switch (-err) {
    case ENODEV:  // unplugged (the stream is DISCONNECTED)
    case ENXIO:   // no such device
    case EBADFD:  // a state that prepare does not leave
    case ETIME:   // the device stopped moving
      return true;
    default:
      return false;
  }
}

bool GiveUpDevice(int err, int failedPasses) {
  return DeviceGone(err) || failedPasses >= kMaxFailedPasses;
}

void NoteFailure(RetrySchedule& schedule, int64_t nowMs) {
  ++schedule.failedTries;
  schedule.nextTryMs = nowMs + RetryDelayMs(schedule.failedTries);
}

bool RetryDue(const RetrySchedule& schedule, int64_t nowMs) { return nowMs >= schedule.nextTryMs; }

bool ReportDown(LineLimit& limit, int64_t nowMs) {
  if (limit.printed && nowMs - limit.lastMs < kLineIntervalMs) return false;
  limit.printed = true;
  limit.lastMs = nowMs;
  limit.downShown = true;
  return true;
}

bool ReportReturn(LineLimit& limit) {
  const bool shown = limit.downShown;
  limit.downShown = false;
  return shown;
}
