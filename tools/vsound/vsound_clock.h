// Device clock arithmetic: frames from monotonic nanoseconds and back.
#pragma once
#include <cstdint>

// Nanoseconds of CLOCK_MONOTONIC.
int64_t MonotonicNs();

// Frames the device has moved after `ns` nanoseconds of running at
// `framesPerSecond` (rate x speed), rounded down.
uint64_t FramesAfter(int64_t ns, double framesPerSecond);

// The least number of nanoseconds after which FramesAfter reaches `frames`.
int64_t NsUntil(uint64_t frames, double framesPerSecond);
