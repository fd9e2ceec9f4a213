// The adaptive jitter buffer's decisions: arrival jitter per sender, the start threshold it asks
// for, and when a slot that plays later than its target drops a quiet frame.
#pragma once
#include <cstdint>

#include "shared/frame.h"

constexpr int32_t kFrameSpacingMs = 20;      // [ms] one frame per datagram, one datagram per 20 ms
constexpr int32_t kSpurtGapMs = 300;         // [ms] a longer silence starts a new talk spurt
constexpr int32_t kJitterCover = 3;          // the threshold covers this many times the jitter
constexpr int32_t kMinStartThreshold = 1;    // [frames] the fixed buffer's threshold
constexpr int32_t kMaxStartThreshold = 50;   // [frames] 1 s, well inside the ring
// A spike is seen within two windows and each frame too many waits at most
// kTrimWaitCycles: two frames too many are gone within 1 s of speech.
constexpr int32_t kTrimWindowCycles = 15;    // [cycles] the queue is judged over 0.3 s
constexpr int32_t kTrimWaitCycles = 10;      // [cycles] a drop waits this long for a quiet frame
constexpr int32_t kQuietLevel = 64;          // [mean |sample|] about -54 dBFS: always quiet

// RFC 3550 interarrival jitter from arrival times alone (no sequence numbers
// or timestamps on the wire): each arrival spacing is compared with the frame
// spacing, J += (|D| - J) / 16, kept as 16 J so the integer form loses nothing.
struct ArrivalJitter {
  uint16_t sender = 0;    // whose arrivals these are
  bool started = false;   // lastMs holds an arrival
  int64_t lastMs = 0;     // [ms] monotonic time of the last stored frame
  int32_t jitter16 = 0;   // [1/16 ms] the estimate J, times 16
};

// Notes a frame of `sender` stored at `nowMs`. Another sender's arrival
// starts the estimate afresh; a spacing longer than kSpurtGapMs (a pause
// between spurts) is no sample, but the estimate carries over to the next spurt.
// `frames`: the frames this arrival moved the sender on (more than one after
// lost frames of a sequenced format), so that the spacing expected is theirs.
void NoteArrival(ArrivalJitter& a, uint16_t sender, int64_t nowMs, int32_t frames = 1);
// The jitter estimate [ms], rounded down.
int32_t JitterMs(const ArrivalJitter& a);
// The start threshold [frames] for a jitter of `jitter16` [1/16 ms]: the
// frames that cover kJitterCover times the jitter, at least the fixed
// buffer's one, at most kMaxStartThreshold.
int32_t StartThresholdFor(int32_t jitter16);

// The mixer's watch over one playing slot's queue.
struct QueueTrim {
  int32_t cycles = 0;     // cycles judged in the current window
  int32_t lowest = 0;     // fewest frames queued before a take in the window
  int32_t excess = 0;     // frames still to drop
  int32_t waited = 0;     // cycles the next drop has waited for a quiet frame
};

// A slot that is not playing starts its watch afresh.
void ResetTrim(QueueTrim& t);
// One cycle of a playing slot with `queued` frames before the take and start
// threshold `threshold`: a window in which the queue never fell to
// threshold + 1 (the level a spurt starts with) leaves its lowest point's
// surplus over that level to drop. No window runs while frames are to drop.
void WatchQueue(QueueTrim& t, int32_t queued, int32_t threshold);
// Whether the frame about to play is dropped, given its level and the mean
// level of the frames queued behind it (mean |sample|): a drop waits for a
// frame that is quiet or at least 6 dB below what follows, at most
// kTrimWaitCycles. Counts the wait and the drop in `t`.
bool DropQuietFrame(QueueTrim& t, int32_t level, int32_t followingLevel);
// Mean |sample| of a frame.
int32_t FrameLevel(const Sample frame[kFrameSamples]);
