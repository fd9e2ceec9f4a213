// Liveness of the worker loops and state of the audio devices, for a
// supervisor that watches the process: whole words, no locks.
#pragma once
#include <atomic>
#include <cstdint>

// The worker loops whose liveness is watched.
enum WorkerLoop { kReceiveLoop, kTimerLoop, kCaptureLoop, kPlaybackLoop, kWorkerLoops };

// Counts up once per pass of each loop. A loop that may wait longer than a
// second in one call (a receive with no traffic, a device retry back-off)
// counts up while it waits, so that a counter that stands still means a loop
// that is stuck.
extern std::atomic<uint32_t> LoopBeat[kWorkerLoops];
inline void Beat(WorkerLoop loop) { LoopBeat[loop].fetch_add(1, std::memory_order_relaxed); }

// State of each audio direction.
enum DeviceHealth : int32_t {
  kDeviceStarting = 0,  // set-up not finished yet
  kDeviceUp = 1,        // set up, blocks flow
  kDeviceRetrying = 2,  // given up, set-up tried again with back-off
};
extern std::atomic<int32_t> CaptureHealth;
extern std::atomic<int32_t> PlaybackHealth;

// The radio devices of init.ini lines 9 and 10 (0 to 2) and the state of each.
constexpr int kRadioHealthSlots = 2;
extern std::atomic<int32_t> RadioDeviceCount;
extern std::atomic<int32_t> RadioHealth[kRadioHealthSlots];

// Puts every counter and state back to its start value (tests only).
void ResetHealth();
