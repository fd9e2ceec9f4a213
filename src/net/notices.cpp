// The receive thread's notice decisions: foreign sources once each, member counts coalesced.
#include "net/notices.h"

// Bounds what the receive thread reports: foreign addresses once each until the fixed table fills,
// then one last notice, and member counts only on change and at intervals.
ForeignNotice NoteForeignSource(ForeignSources& sources, uint32_t address) {
  for (int i = 0; i < sources.kept; ++i) {
    if (sources.address[i] == address) return kForeignSilent;
  }
  if (sources.kept < kForeignSourcesKept) {
    sources.address[sources.kept++] = address;
    return kForeignFirst;
  }
  if (sources.full) return kForeignSilent;
  sources.full = true;
  return kForeignNoRoom;
}

// With 5 printed at 1000 ms, a count of 6 waits until 1250; back at 5 before then, nothing is due.
bool CountLineDue(const CountLine& line, int current, int64_t nowMs) {
  if (current < 0 || current == line.printed) return false;
  return line.printed < 0 || nowMs - line.printedAtMs >= kCountLineIntervalMs;
}
