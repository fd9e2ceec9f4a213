// The adaptive jitter buffer's decisions, as functions of their inputs.
#include "audio/jitter.h"

#include <cstdlib>

namespace {

constexpr int32_t kJitterGain = 16;  // RFC 3550: J moves 1/16 of the way to each |D|

}  // namespace

void NoteArrival(ArrivalJitter& a, uint16_t sender, int64_t nowMs, int32_t frames) {
  if (!a.started || a.sender != sender) {
    a = ArrivalJitter{sender, true, nowMs, 0};
    return;
  }
  const int64_t spacing = nowMs - a.lastMs;
  // Stored before the early return, so a pause is skipped once and the next spacing is measured
  // inside the new spurt.
  a.lastMs = nowMs;
  if (spacing > kSpurtGapMs || spacing < 0) return;
  // Two frames arriving after 50 ms give |50 - 40| = 10 ms.
  const int32_t d = std::abs(static_cast<int32_t>(spacing) - frames * kFrameSpacingMs);
  // 16 J += |D| - J, with J rounded to the nearest (RFC 3550, A.8).
  a.jitter16 += d - (a.jitter16 + kJitterGain / 2) / kJitterGain;
}

int32_t JitterMs(const ArrivalJitter& a) { return a.jitter16 / kJitterGain; }

int32_t StartThresholdFor(int32_t jitter16) {
  const int32_t cover16 = kJitterCover * jitter16;  // [1/16 ms]
  const int32_t frame16 = kFrameSpacingMs * kJitterGain;
  // Rounds up: jitter16 160 (10 ms) makes cover16 480 against frame16 320, hence 2 frames.
  const int32_t frames = (cover16 + frame16 - 1) / frame16;
  if (frames < kMinStartThreshold) return kMinStartThreshold;
  return frames > kMaxStartThreshold ? kMaxStartThreshold : frames;
}

void ResetTrim(QueueTrim& t) { t = QueueTrim{}; }

void WatchQueue(QueueTrim& t, int32_t queued, int32_t threshold) {
  if (t.excess > 0) return;
  // The first cycle of a window overwrites the lowest point left by the one before.
  t.lowest = t.cycles == 0 || queued < t.lowest ? queued : t.lowest;
  if (++t.cycles < kTrimWindowCycles) return;
  // With threshold 2 and a lowest point of 5, 2 frames are left to drop.
  const int32_t surplus = t.lowest - (threshold + 1);
  t.excess = surplus > 0 ? surplus : 0;
  t.cycles = 0;
  t.waited = 0;
}

bool DropQuietFrame(QueueTrim& t, int32_t level, int32_t followingLevel) {
  if (t.excess <= 0) return false;
  const bool quiet = level <= kQuietLevel || 2 * level <= followingLevel;
  // Only frames that are not quiet raise the count; the tenth one waited through is dropped
  // regardless.
  if (!quiet && ++t.waited < kTrimWaitCycles) return false;
  --t.excess;
  t.waited = 0;
  return true;
}

int32_t FrameLevel(const Sample frame[kFrameSamples]) {
  int32_t sum = 0;
  for (int i = 0; i < kFrameSamples; ++i) sum += std::abs(static_cast<int32_t>(frame[i]));
  // The division truncates, so a mean of 64.9 still passes as quiet at kQuietLevel.
  return sum / kFrameSamples;
}
