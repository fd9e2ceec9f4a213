// What the relay shows on its status page: per-member statistics the loop keeps,
// a snapshot the loop publishes for the HTTP thread, and an event ring (one
// producer: the loop; readers: the HTTP thread). The loop never waits on a reader.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "core/relay.h"

constexpr int64_t kTalkGapMs = 400;       // [ms] no voice for longer: the talker stopped
constexpr int64_t kPublishEveryMs = 100;  // [ms] snapshot period
constexpr int kEventRing = 1024;          // events kept for the readers; a power of two
constexpr int kStatusTitle = 64;          // [bytes] title of the page, terminator included

constexpr int kStatusName = 17;  // [bytes] a keyed member's name, terminator included

struct RelayMemberStats {
  int64_t joinedMs, lastHeardMs, talkStartMs;  // talkStartMs -1: not talking
  int64_t lastVoiceMs;
  uint64_t inDatagrams, inBytes, outDatagrams, outBytes;
  char name[kStatusName];  // the member's name on a keyed channel; empty: none
};

struct RelayMemberView {
  int32_t channel;
  uint16_t sender, port;
  uint32_t address;  // network order
  uint16_t group;
  RelayMemberStats stats;
};

struct RelayChannelView {
  int32_t members;
  uint64_t refused;  // joins refused on this channel
  uint64_t voice;    // voice datagrams accepted from its members
};

// Everything a page or a scraper reads; times are monotonic [ms].
struct RelaySnapshot {
  char title[kStatusTitle];
  int64_t startMs, nowMs;
  RelayConfig config;
  RelayCounters counters;
  int32_t memberTotal;
  std::vector<RelayChannelView> channels;  // config.channels
  std::vector<RelayMemberView> members;    // live members, by channel
  uint64_t eventsLost;                     // events a reader could not keep up with
};

enum RelayEventType : uint8_t { kEventJoin, kEventLeave, kEventExpire, kEventTalkStart, kEventTalkStop };

struct RelayEvent {
  RelayEventType type;
  uint8_t channel;
  uint16_t sender, port;
  uint32_t address;  // network order
  int64_t timeMs;  // [ms] since the relay started
  char name[kStatusName];  // the member's name; empty: none
};

// The recorder attached to the server's RelayState, or to the states of its
// worker threads (all sharing one member table).
struct RelayStatus {
  const RelayState* state = nullptr;
  const RelayTable* table = nullptr;  // the states recorded: those with this table
  // Whether RelayStatusTick publishes; with several states, RelayStatusPublish does.
  bool loopPublishes = true;
  std::mutex post;  // between threads posting events
  int64_t startMs = 0;
  int64_t nextPublishMs = 0;
  char title[kStatusTitle] = "pttrelay";
  std::vector<RelayMemberStats> stats;  // one per member slot
  std::vector<uint64_t> refused, voice;  // per channel
  // Two snapshots: the loop fills one it can lock without waiting, the reader
  // renders the latest.
  RelaySnapshot snapshot[2];
  std::mutex lock[2];
  std::atomic<int> latest{-1};
  // Event ring: slot i % kEventRing holds event i; seq is i + 1 once written.
  std::atomic<uint64_t> head{0};
  std::atomic<uint64_t> seq[kEventRing];
  std::atomic<uint64_t> word[kEventRing][5];  // the last two: the member's name
};

extern RelayStatus gRelayStatus;

// Sizes the tables for `state` (before the loop runs) and starts recording.
void RelayStatusAttach(const RelayState& state, const char* title, int64_t nowMs);
void RelayStatusDetach();
inline bool RelayStatusOn(const RelayState& state) {
  return gRelayStatus.table != nullptr && state.table.get() == gRelayStatus.table;
}

// Hooks of the relay's decisions; each does nothing unless status is attached to `state`.
void RelayStatusJoined(const RelayState& state, int member, int64_t nowMs);
void RelayStatusRemoved(const RelayState& state, int member, const char* why);
void RelayStatusRefused(const RelayState& state, int channel);
void RelayStatusHeard(const RelayState& state, int member, int length, bool voice, int64_t nowMs);
inline void RelayStatusSent(const RelayState& state, int member, int length) {
  if (!RelayStatusOn(state)) return;
  RelayMemberStats& s = gRelayStatus.stats[static_cast<size_t>(member)];
  ++s.outDatagrams;
  s.outBytes += static_cast<uint64_t>(length);
}
// Ends talks gone quiet and publishes a snapshot when one is due.
void RelayStatusTick(const RelayState& state, int64_t nowMs);
// Publishes a snapshot of `count` states sharing a member table, channel c
// from states[c % count], and from now on only this publishes; the caller
// keeps every one of them from changing meanwhile.
void RelayStatusPublish(const RelayState* const* states, int count, int64_t nowMs);

// Reader side. Copies the latest snapshot under its lock; false when none yet.
bool RelayStatusRead(RelaySnapshot& out);
// Takes the events from `*cursor` on (at most `max`); a reader that fell more
// than kEventRing behind skips to the oldest kept and `*lost` grows.
int RelayStatusEvents(uint64_t* cursor, RelayEvent* out, int max, uint64_t* lost);
uint64_t RelayStatusEventHead();

// Renderings, functions of the snapshot alone.
void RelayJsonString(std::string& out, const char* text);
void RelayRenderJson(const RelaySnapshot& s, std::string& out);
void RelayRenderMetrics(const RelaySnapshot& s, std::string& out);
void RelayRenderEvent(const RelayEvent& e, std::string& out);  // one SSE message, appended
const char* RelayEventName(RelayEventType type);

// Fills a snapshot from a state and its statistics (the loop's side of publishing).
void RelayFillSnapshot(const RelayState& state, const RelayStatus& status, int64_t nowMs,
                       RelaySnapshot& out);
// The same of `count` states, channel c from states[c % count]; counters summed.
void RelayFillSnapshotOf(const RelayState* const* states, int count, const RelayStatus& status,
                         int64_t nowMs, RelaySnapshot& out);
