// When the injected faults of the virtual device are due, as functions of
// explicit inputs.
#pragma once
#include <cstdint>
#include <string>

constexpr int64_t kForever = INT64_MAX;

// True once `transferred` frames reach the fault position `at` (negative: none).
bool FramesReached(uint64_t transferred, int64_t at);

// The card is there while `presentFile` exists; an empty name is always there.
// One stat, no allocation.
bool CardPresent(const std::string& presentFile);

// Takes the stream's lock in `lockFile` (one byte per stream: `slot` 0 for
// capture, 1 for playback, an open file description lock): while another open
// stream holds it, fails with -EBUSY, or with `wait` blocks until it is free.
// Stores the descriptor that holds the lock (close it to free the stream) or
// -1 for an empty name. Returns 0 or a negative errno.
int LockStream(const std::string& lockFile, int slot, bool wait, int* fd);

// CLOCK_MONOTONIC [ns] until which a suspend injected at `nowNs` refuses
// every repair: `suspendMs` later, or kForever when sticky.
int64_t SuspendEndNs(int64_t nowNs, int64_t suspendMs, bool sticky);
