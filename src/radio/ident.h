// When the station identifies itself: the schedule of identifications over
// activity periods, as a function of a clock and what the mixer plays.
#pragma once
#include <cstdint>

// A due identification that remote speech has held back this long is mixed
// under the speech [ms].
constexpr int64_t kIdOverdueMs = 60000;

// An activity period opens with the first transmission of remote speech when
// none is open. An identification is due at once (after that speech, see
// IdentStep), then whenever the interval since the last one has passed and
// speech went out since it. When an interval passes after an identification
// without any transmission, the period has ended: that identification was the
// closing one, and the next transmission opens a new period.
struct IdentSchedule {
  bool period = false;       // an activity period is open
  bool due = false;          // an identification waits to be sent
  bool sentSinceId = false;  // speech went out since the last identification began
  int64_t dueSinceMs = 0;    // [ms] when the waiting identification fell due
  int64_t lastIdMs = 0;      // [ms] when the last identification began
};

enum class IdentStart {
  kNone,
  kPolite,      // send now, alone: no remote speech plays
  kUnderSpeech  // send now, mixed under speech that has not paused for kIdOverdueMs
};

// One mixer cycle at `nowMs`: `speech` whether remote speech goes out in it,
// `quiet` whether the channel is free for an identification (no speech has
// played for a moment and no other sound of the station waits or plays).
// Returns whether an identification starts now; the caller then plays it.
IdentStart IdentStep(IdentSchedule& s, bool speech, bool quiet, int64_t nowMs, int64_t intervalMs);
