// The time base of the worker threads' decisions.
#pragma once
#include <cstdint>

// CLOCK_MONOTONIC [ms].
int64_t MonotonicMs();
