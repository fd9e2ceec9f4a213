// The sequence-number decision of the Opus format's jitter buffer.
#include "audio/sequence.h"

Placement PlaceFrame(bool started, uint16_t next, uint16_t sequence, int32_t queued) {
  if (!started) return {Place::kRestart, 0, 0};
  const int32_t ahead = static_cast<int16_t>(static_cast<uint16_t>(sequence - next));
  if (ahead == 0) return {Place::kNext, 0, 0};
  if (ahead > 0 && ahead <= kMaxGapFrames) return {Place::kAfterGap, ahead, 0};
  const int32_t back = -ahead;
  if (ahead < 0 && back <= queued) return {Place::kLate, 0, back};
  // Behind the cells still queued: played, or concealed in its turn.
  if (ahead < 0 && back <= kMaxGapFrames + queued) return {Place::kDropped, 0, 0};
  return {Place::kRestart, 0, 0};
}
