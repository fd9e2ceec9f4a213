// The relay's log lines and its counters.
#include <arpa/inet.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "core/members.h"

void RelayLog(const RelayState& state, const char* format, ...) {
  if (state.log == nullptr) return;
  va_list args;
  va_start(args, format);
  // The text and its line end are two writes, so the lock spans both. It is recursive, so the
  // stdio calls inside can take it again.
  flockfile(state.log);  // whole lines between worker threads
  vfprintf(state.log, format, args);
  va_end(args);
  fputc('\n', state.log);
  funlockfile(state.log);
}

// A credit in milliseconds: each line costs intervalMs, and elapsed time pays it back up to
// `burst` lines. With intervalMs 1000 and burst 5, five lines pass at once, the sixth is refused,
// and one more passes after 1000 ms.
bool RelayLineTake(RelayLineLimit& limit, int64_t nowMs) {
  const int64_t full = limit.intervalMs * limit.burst;
  // A negative lastMs marks a limit not used yet, which starts with full credit. Time running
  // backwards adds nothing rather than taking credit away.
  limit.creditMs = limit.lastMs < 0 ? full
                                    : std::min(full, limit.creditMs + std::max<int64_t>(
                                                                          0, nowMs - limit.lastMs));
  // Moved on even when the line is then refused; the time since the last call is already in
  // creditMs and must not count twice.
  limit.lastMs = nowMs;
  if (limit.creditMs < limit.intervalMs) return false;
  limit.creditMs -= limit.intervalMs;
  return true;
}

constexpr int kLimitedLine = 256;  // [bytes] longest rate-limited line

// A refused line is only counted, and the next one let through reports that count. Without a log
// neither credit nor count changes.
void RelayLogLimited(RelayState& state, RelayLineLimit& limit, int64_t nowMs, const char* format,
                     ...) {
  if (state.log == nullptr) return;
  if (!RelayLineTake(limit, nowMs)) {
    ++limit.heldBack;
    return;
  }
  // vsnprintf cuts a longer text at 255 characters and terminates it.
  char line[kLimitedLine];
  va_list args;
  va_start(args, format);
  vsnprintf(line, sizeof line, format, args);
  va_end(args);
  if (limit.heldBack > 0)
    RelayLog(state, "%s (%" PRIu64 " more held back)", line, limit.heldBack);
  else
    RelayLog(state, "%s", line);
  // Reset only after a line went out, so no held-back line is missing from the reports.
  limit.heldBack = 0;
}

// Reports the count when no further line comes along to carry it. RelayLineTake stands last in the
// condition, so credit is spent only when there is something to report.
void RelayLogHeldBack(RelayState& state, RelayLineLimit& limit, const char* kind, int64_t nowMs) {
  if (state.log == nullptr || limit.heldBack == 0 || !RelayLineTake(limit, nowMs)) return;
  RelayLog(state, "%s lines: %" PRIu64 " more held back", kind, limit.heldBack);
  limit.heldBack = 0;
}

// A negative lastLineMs means no line yet, which is due at once.
bool RelayLineDue(int64_t lastLineMs, int64_t nowMs, int64_t intervalMs) {
  return lastLineMs < 0 || nowMs - lastLineMs >= intervalMs;
}

// `address` is in network byte order, `port` in host order. Returns `text`, so the call can stand
// directly among the arguments of a log line.
const char* RelayEndpoint(char text[kEndpointText], uint32_t address, uint16_t port) {
  char dotted[INET_ADDRSTRLEN];
  in_addr a;
  a.s_addr = address;
  inet_ntop(AF_INET, &a, dotted, sizeof dotted);
  snprintf(text, kEndpointText, "%s:%u", dotted, port);
  return text;
}

// Adds field by field, so a new counter must be added here too, or the total over several workers
// lacks it. Impairment counters are not part of this sum.
void RelayAddCounters(RelayCounters& into, const RelayCounters& from) {
  into.received += from.received;
  into.voice += from.voice;
  into.relayed += from.relayed;
  into.joins += from.joins;
  into.leaves += from.leaves;
  into.expiries += from.expiries;
  into.refused += from.refused;
  into.commands += from.commands;
  into.probes += from.probes;
  into.droppedNonMember += from.droppedNonMember;
  into.droppedLength += from.droppedLength;
  into.droppedType += from.droppedType;
  into.sendErrors += from.sendErrors;
  into.droppedSocket += from.droppedSocket;
}

void RelayPrintCounters(const RelayState& state, FILE* out) {
  const RelayCounters& c = state.counters;
  fprintf(out,
          "pttrelay counters: received %" PRIu64 " voice %" PRIu64 " relayed %" PRIu64
          " joins %" PRIu64 " leaves %" PRIu64 " expiries %" PRIu64 " refused %" PRIu64
          " commands %" PRIu64 " probes %" PRIu64 " dropped_non_member %" PRIu64
          " dropped_length %" PRIu64 " dropped_type %" PRIu64 " send_errors %" PRIu64
          " dropped_socket %" PRIu64 " members %d\n",
          c.received, c.voice, c.relayed, c.joins, c.leaves, c.expiries, c.refused, c.commands,
          c.probes, c.droppedNonMember, c.droppedLength, c.droppedType, c.sendErrors,
          c.droppedSocket, state.memberTotal);
  // The second line appears only with impairment on, so a reader of this output cannot count on
  // it.
  if (!state.impair.on) return;
  const ImpairCounters& i = state.impair.counters;
  fprintf(out,
          "pttrelay impairment: lost %" PRIu64 " delayed %" PRIu64 " reordered %" PRIu64
          " duplicated %" PRIu64 " overflow %" PRIu64 "\n",
          i.lost, i.delayed, i.reordered, i.duplicated, i.overflow);
}
