// Storage of the loop counters and device states.
#include "shared/health.h"

// Holds the one definition of each loop counter and device state, and lets tests put all of them
// back to where a fresh process starts.
std::atomic<uint32_t> LoopBeat[kWorkerLoops] = {};
std::atomic<int32_t> CaptureHealth{kDeviceStarting};
std::atomic<int32_t> PlaybackHealth{kDeviceStarting};
std::atomic<int32_t> RadioDeviceCount{0};
// Zero initialisation leaves each slot at kDeviceStarting, which is 0.
std::atomic<int32_t> RadioHealth[kRadioHealthSlots] = {};

void ResetHealth() {
  for (auto& beat : LoopBeat) beat.store(0, std::memory_order_relaxed);
  CaptureHealth.store(kDeviceStarting, std::memory_order_relaxed);
  PlaybackHealth.store(kDeviceStarting, std::memory_order_relaxed);
  RadioDeviceCount.store(0, std::memory_order_relaxed);
  for (auto& radio : RadioHealth) radio.store(kDeviceStarting, std::memory_order_relaxed);
}
