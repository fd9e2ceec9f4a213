// Operator actions. The table is small and behind its own lock; a relay where none was
// ever asked for pays one atomic load per voice datagram.
#include "keyed/operator.h"

#include <arpa/inet.h>

#include <atomic>
#include <cctype>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/loop.h"
#include "core/relay.h"
#include "keyed/keyed.h"
#include "web/status.h"

namespace {

// Decides whether a voice datagram is held back, and carries out the operator lines that block,
// unblock or kick. RelayOperatorLine splits and checks a line, then changes the block table
// through SetBlock or ends sessions through RelayKeyedKick. RelayVoiceHeld reads the same table
// under the same lock and also keeps, per channel, which priority member spoke last and when. The
// atomic `any` lets it skip the lock until a block or a priority member has been set.
constexpr int kPriorityMembers = 32;
constexpr long kMaxBlockMinutes = 10080;  // a week

// Exactly one of name and address is compared: a block by name follows the member to any address,
// and one by address holds whatever name is used from there.
struct Block {
  char name[kMemberNameBytes + 1];  // empty: by address
  uint32_t address;                 // network order
  int64_t untilMs;                  // [ms] monotonic; 0: free
};

// One entry per channel. Address and port together identify the talker, so two clients behind one
// address are told apart.
struct PriorityTalk {
  char name[kMemberNameBytes + 1];
  uint32_t address;
  uint16_t port;
  int64_t lastMs;  // [ms] its last voice; 0: none
};

struct Operator {
  std::mutex lock;
  std::atomic<bool> any{false};  // a block or a priority member exists
  Block blocks[kOperatorBlocks];
  char priority[kPriorityMembers][kMemberNameBytes + 1];
  int priorities = 0;
  PriorityTalk talking[kRelayMaxChannels];
  FILE* log = stdout;
};

Operator op;

// Reads the priority list, so RelayVoiceHeld calls it with op.lock held. A client without a name
// is never a priority member.
bool IsPriority(const char* name) {
  if (name[0] == '\0') return false;
  for (int i = 0; i < op.priorities; ++i)
    if (strcmp(op.priority[i], name) == 0) return true;
  return false;
}

bool Matches(const Block& b, uint32_t address, const char* name, int64_t nowMs) {
  // The end is exclusive: a block until 60000 no longer holds at 60000. Free slots, with 0, drop
  // out by the same test.
  if (b.untilMs <= nowMs) return false;
  return b.name[0] != '\0' ? strcmp(b.name, name) == 0 : b.address == address;
}

// A target: a member name or an IPv4 address.
bool ParseTarget(const char* text, char name[kMemberNameBytes + 1], uint32_t* address) {
  in_addr a{};
  name[0] = '\0';
  *address = 0;
  // The address form is tried first; the empty `name` then tells the callers that the target is an
  // address.
  if (inet_pton(AF_INET, text, &a) == 1) {
    *address = a.s_addr;
    return true;
  }
  if (!ValidMemberName(text)) return false;
  snprintf(name, kMemberNameBytes + 1, "%s", text);
  return true;
}

void Log(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Log(const char* format, ...) {
  va_list args;
  va_start(args, format);
  // Holding the stream's lock over both writes keeps another thread's output from landing between
  // the text and its newline.
  flockfile(op.log);
  vfprintf(op.log, format, args);
  fputc('\n', op.log);
  funlockfile(op.log);
  va_end(args);
}

// Blocks the target until `untilMs`, or lifts its blocks when `untilMs` is 0: the
// blocks lifted, 1 for a new block, -1 when the table is full.
int SetBlock(const char* name, uint32_t address, int64_t untilMs) {
  std::lock_guard<std::mutex> hold(op.lock);
  int freed = 0, slot = -1;
  for (Block& b : op.blocks) {
    const bool same = name[0] != '\0' ? strcmp(b.name, name) == 0
                                       : b.name[0] == '\0' && b.address == address;
    if (b.untilMs != 0 && same) {
      // Old blocks of the target are freed in the same pass that looks for a slot, so blocking it
      // again replaces its entry and works even when all 64 slots are taken.
      b.untilMs = 0;
      ++freed;
    }
    if (b.untilMs == 0 && slot < 0) slot = static_cast<int>(&b - op.blocks);
  }
  if (untilMs == 0) return freed;
  if (slot < 0) return -1;
  Block& b = op.blocks[slot];
  snprintf(b.name, sizeof b.name, "%s", name);
  b.address = address;
  b.untilMs = untilMs;
  op.any = true;
  return 1;
}

// "VERB TARGET [MINUTES]" into its words; false when the shape is wrong.
bool Words(const char* line, char verb[16], char target[64], char rest[32]) {
  // sscanf leaves words it does not reach untouched, so they start out empty. The widths 15, 63
  // and 31 leave room for each terminator.
  verb[0] = target[0] = rest[0] = '\0';
  const int n = sscanf(line, "%15s %63s %31s", verb, target, rest);
  return n >= 2;
}

}  // namespace

// Takes no lock, so it has to run before the channel threads start, as main does.
bool RelayParsePriority(const char* list) {
  op.priorities = 0;
  const char* p = list;
  while (*p != '\0') {
    const char* comma = strchr(p, ',');
    const size_t n = comma != nullptr ? static_cast<size_t>(comma - p) : strlen(p);
    if (n == 0 || n > kMemberNameBytes || op.priorities == kPriorityMembers) return false;
    char* name = op.priority[op.priorities];
    memcpy(name, p, n);
    name[n] = '\0';
    if (!ValidMemberName(name)) return false;
    ++op.priorities;
    p += n + (comma != nullptr ? 1 : 0);
    // A comma at the very end would otherwise end the loop unnoticed. "A,,B" already fails above
    // with a length of 0, and an empty list fails at the return.
    if (comma != nullptr && *p == '\0') return false;
  }
  op.any = op.priorities > 0;
  return op.priorities > 0;
}

void RelayOperatorInit(FILE* log) { op.log = log; }

void RelayOperatorReset() {
  std::lock_guard<std::mutex> hold(op.lock);
  for (Block& b : op.blocks) b = Block{};
  for (PriorityTalk& t : op.talking) t = PriorityTalk{};
  op.priorities = 0;
  op.any = false;
}

bool RelayOperatorLine(const char* line, const char* who, char* reply, size_t size) {
  char verb[16], target[64], rest[32];
  if (!Words(line, verb, target, rest)) return false;
  const bool block = strcmp(verb, "block") == 0, unblock = strcmp(verb, "unblock") == 0,
             kick = strcmp(verb, "kick") == 0;
  // Returning false here, before the target is looked at, leaves lines with other verbs to the
  // caller.
  if (!block && !unblock && !kick) return false;
  char name[kMemberNameBytes + 1];
  uint32_t address = 0;
  if (!ParseTarget(target, name, &address)) {
    snprintf(reply, size, "invalid %s: %s is neither a member name nor an IPv4 address", verb,
             target);
    return true;
  }
  if (kick) {
    const int ended = RelayKeyedKick(name, address);
    Log("kick %s by %s: %d sessions ended", target, who, ended);
    snprintf(reply, size, "ok: kick %s: %d sessions ended", target, ended);
    return true;
  }
  if (unblock) {
    const int freed = SetBlock(name, address, 0);
    Log("unblock %s by %s: %d blocks lifted", target, who, freed);
    snprintf(reply, size, "ok: unblock %s", target);
    return true;
  }
  char* end = nullptr;
  const long minutes = strtol(rest, &end, 10);
  // A missing number gives end == rest, "5m" stops at the m, and a number too large for long comes
  // back as LONG_MAX and fails the upper bound.
  if (end == rest || *end != '\0' || minutes < 1 || minutes > kMaxBlockMinutes) {
    snprintf(reply, size, "invalid block: MINUTES must be 1-%ld", kMaxBlockMinutes);
    return true;
  }
  // The largest product is 10080 * 60000 = 604800000, which fits even a 32-bit long.
  if (SetBlock(name, address, RelayNowMs() + minutes * 60000) < 0) {
    snprintf(reply, size, "invalid block: %d blocks at once at most", kOperatorBlocks);
    return true;
  }
  Log("block %s for %ld min by %s", target, minutes, who);
  snprintf(reply, size, "ok: block %s for %ld min", target, minutes);
  return true;
}

bool RelayVoiceHeld(int channel, uint32_t address, uint16_t port, const char* name,
                    int64_t nowMs) {
  if (!op.any.load(std::memory_order_acquire)) return false;
  std::lock_guard<std::mutex> hold(op.lock);
  for (const Block& b : op.blocks)
    if (Matches(b, address, name, nowMs)) return true;
  PriorityTalk& t = op.talking[channel];
  if (IsPriority(name)) {
    // Another priority member holds the channel until it has been silent for more than kTalkGapMs.
    // Voice that is held back returns before lastMs is written, so a waiting member cannot prolong
    // the hold.
    const bool other = t.lastMs != 0 && nowMs - t.lastMs <= kTalkGapMs &&
                       (t.address != address || t.port != port);
    if (other) return true;  // the first priority member keeps the channel
    snprintf(t.name, sizeof t.name, "%s", name);
    t.address = address;
    t.port = port;
    t.lastMs = nowMs;
    return false;
  }
  return t.lastMs != 0 && nowMs - t.lastMs <= kTalkGapMs;
}

bool RelayPriorityTalking(int channel, int64_t nowMs, char name[kMemberNameBytes + 1]) {
  if (!op.any.load(std::memory_order_acquire)) return false;
  std::lock_guard<std::mutex> hold(op.lock);
  const PriorityTalk& t = op.talking[channel];
  // Uses the same limit as RelayVoiceHeld, so a talker is reported exactly as long as its hold
  // lasts; `name` stays untouched on false.
  if (t.lastMs == 0 || nowMs - t.lastMs > kTalkGapMs) return false;
  snprintf(name, kMemberNameBytes + 1, "%s", t.name);
  return true;
}
