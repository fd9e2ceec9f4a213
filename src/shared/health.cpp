// Storage of the loop counters and device states.
#include "shared/health.h"

std::atomic<uint32_t> LoopBeat[kWorkerLoops] = {};
std::atomic<int32_t> CaptureHealth{kDeviceStarting};
std::atomic<int32_t> PlaybackHealth{kDeviceStarting};

void ResetHealth() {
  for (auto& beat : LoopBeat) beat.store(0, std::memory_order_relaxed);
  CaptureHealth.store(kDeviceStarting, std::memory_order_relaxed);
  PlaybackHealth.store(kDeviceStarting, std::memory_order_relaxed);
}
