// Run-state flags shared by all threads: whole 32-bit words, no locks.
#pragma once
#include <atomic>
#include <cstdint>

static_assert(std::atomic<int32_t>::is_always_lock_free);
static_assert(std::atomic<uint32_t>::is_always_lock_free);
static_assert(std::atomic<uint16_t>::is_always_lock_free);

// 1 from shutdown on; every worker thread ends its loop when it sees it.
extern std::atomic<int32_t> STOP;
// Nonzero while the own transmission is wanted (console toggle or VOX).
extern std::atomic<int32_t> P_Prd;
// Nonzero while remote audio is received or has just ended.
extern std::atomic<int32_t> P_Prm;
// Nonzero while the pause after remote audio runs: its age [ms] + 1.
extern std::atomic<int32_t> TicPause;

// Relaxed access: each flag is a whole word with the writers the threads agree on.
inline int32_t Get(const std::atomic<int32_t>& v) { return v.load(std::memory_order_relaxed); }
inline void Set(std::atomic<int32_t>& v, int32_t x) { v.store(x, std::memory_order_relaxed); }

// Puts every run-state flag back to its start value (tests only).
void ResetRunState();
