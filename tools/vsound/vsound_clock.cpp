// Device clock arithmetic: frames from monotonic nanoseconds and back.
#include "vsound_clock.h"

#include <time.h>

#include <cmath>

int64_t MonotonicNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

// long double keeps 64 bits of mantissa on the boards we use: exact for days
// of nanoseconds times 192000 frames per second.
uint64_t FramesAfter(int64_t ns, double framesPerSecond) {
  if (ns <= 0) return 0;
  return static_cast<uint64_t>(std::floor(static_cast<long double>(ns) * framesPerSecond / 1e9L));
}

int64_t NsUntil(uint64_t frames, double framesPerSecond) {
  int64_t ns = static_cast<int64_t>(std::ceil(static_cast<long double>(frames) * 1e9L / framesPerSecond));
  while (FramesAfter(ns, framesPerSecond) < frames) ++ns;  // rounding of the division
  return ns;
}
