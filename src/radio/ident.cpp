// The identification schedule: activity periods, the interval, the closing identification.
#include "radio/ident.h"

// Records speech first, then checks the interval, then decides whether a due identification can
// start; a returned start is already booked as sent, so the caller must play it.
IdentStart IdentStep(IdentSchedule& s, bool speech, bool quiet, int64_t nowMs, int64_t intervalMs) {
  if (speech) {
    if (!s.period) {
      s.period = true;
      s.due = true;
      s.dueSinceMs = nowMs;
    }
    s.sentSinceId = true;
  }
  // Speech is recorded above, so a transmission beginning in the cycle the interval expires keeps
  // the period open.
  if (s.period && !s.due && nowMs - s.lastIdMs >= intervalMs) {
    if (!s.sentSinceId) {
      s.period = false;  // a whole interval without a transmission
      return IdentStart::kNone;
    }
    s.due = true;
    // With lastIdMs 0 and intervalMs 600000, continuous speech is overlaid from 660000 on.
    s.dueSinceMs = s.lastIdMs + intervalMs;
  }
  if (!s.due) return IdentStart::kNone;
  IdentStart start = IdentStart::kNone;
  if (!speech && quiet)
    start = IdentStart::kPolite;
  else if (speech && nowMs - s.dueSinceMs >= kIdOverdueMs)
    start = IdentStart::kUnderSpeech;
  if (start == IdentStart::kNone) return start;
  s.due = false;
  s.lastIdMs = nowMs;
  s.sentSinceId = false;
  return start;
}
