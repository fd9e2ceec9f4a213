// When the receive thread says something: once per foreign source, member counts at a bounded rate.
#pragma once
#include <cstdint>

constexpr int kForeignSourcesKept = 16;  // addresses remembered per run
constexpr int64_t kCountLineIntervalMs = 250;  // [ms] between two "Count" lines at least

// The addresses (network order) that datagrams came from other than the
// server's and that were reported; fixed storage, filled from index 0.
struct ForeignSources {
  uint32_t address[kForeignSourcesKept] = {};
  int kept = 0;
  bool full = false;  // the line about further sources has been printed
};

enum ForeignNotice {
  kForeignSilent,     // reported before, or after the line about further sources
  kForeignFirst,      // a new address, now remembered: say so
  kForeignNoRoom,     // a new address with every place taken: say once that no more are reported
};

// What to say about a datagram from `address`, which is not the server's;
// remembers the address when it is new and there is room.
ForeignNotice NoteForeignSource(ForeignSources& sources, uint32_t address);

// The member count last printed and when.
struct CountLine {
  int printed = -1;   // -1: none yet
  int64_t printedAtMs = 0;
};

// Whether the count `current` (-1: none received) is to be printed at
// `nowMs`: it differs from the one last printed, and the interval since that
// line has passed. The first count is always due at once.
bool CountLineDue(const CountLine& line, int current, int64_t nowMs);
