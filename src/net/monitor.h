// Monitored channels: phonebook entries heard besides the current one, with
// priorities, and the channel that talk goes to after one of them was heard.
#pragma once
#include <atomic>
#include <cstdint>

#include "config/settings.h"

constexpr int64_t kNeverMs = INT64_MIN / 2;  // a channel never heard
// [ms] a channel counts as carrying voice this long after its last frame:
// a few frames of arrival jitter, so that a lower priority does not slip in
// between two frames of a higher one.
constexpr int64_t kCarrierHangMs = 300;

// One monitored channel. The console fills the fields and then stores the
// entry (release); it clears the entry before it sends the leave. The
// receive and timer threads read the fields only after an entry >= 0.
struct MonitoredChannel {
  std::atomic<int32_t> entry{-1};  // phonebook entry; -1: the place is free
  std::atomic<int32_t> priority{0};
  std::atomic<uint32_t> ip{0};     // the entry's server, network order
  std::atomic<uint16_t> port{0};   // the server's base port
  std::atomic<int32_t> kanal{0};
  std::atomic<uint16_t> secret{0};
  std::atomic<int64_t> voiceMs{kNeverMs};   // receive thread: last frame that arrived
  std::atomic<int64_t> playedMs{kNeverMs};  // receive thread: last frame that was played
  std::atomic<int32_t> members{-1};         // the relay's last member count; -1: none yet
};
extern MonitoredChannel monitors[kMaxMonitors];
// The current entry's voice, as for a monitor (receive thread).
extern std::atomic<int64_t> currentVoiceMs;
extern std::atomic<int64_t> currentPlayedMs;
// Where talk goes: a monitor's place, or -1 for the current entry (timer thread).
extern std::atomic<int32_t> talkMonitor;

// The decisions, as functions of what they look at. Place 0 of the arrays
// is the current entry, place i + 1 monitor i; an unused place has
// priority 0 and kNeverMs.
struct ChannelHeard {
  int32_t priority;
  int64_t voiceMs;   // last frame arrived
  int64_t playedMs;  // last frame played
};
constexpr int kHeardPlaces = kMaxMonitors + 1;
// Whether a frame of `place` arriving at `nowMs` is dropped: another place of
// higher priority has carried voice within kCarrierHangMs.
bool GivesWay(int place, const ChannelHeard* heard, int count, int64_t nowMs);
// The place talk goes to: the monitor played last while `holdMs` has not
// passed since its last frame and nothing was played on the current entry
// after it; else 0, the current entry. `holdMs` 0: always 0.
int TalkPlace(const ChannelHeard* heard, int count, int64_t holdMs, int64_t nowMs);
// The place being heard: the one played last within kCarrierHangMs; -1: none.
int HeardPlace(const ChannelHeard* heard, int count, int64_t nowMs);
// The shared state as the decisions take it.
void SnapshotHeard(ChannelHeard heard[kHeardPlaces]);

// Start-up, after the phonebook: the monitors of init.ini line 12 take their
// places (each refused with a line when its entry does not exist). Sends
// nothing: the timer's keep-alives join them.
void StartMonitors();
// Whether any monitor is configured (line 12 or the console).
bool Monitoring();
// Console, while receiving: adds entry n at `priority`, sending its join /
// removes it, sending its leave. False after a line saying why not.
bool AddMonitor(int n, int32_t priority);
bool RemoveMonitor(int n);
// Exit: every monitor's leave.
void LeaveMonitors();
// The monitor place whose channel a datagram from `address` with channel byte
// `channel` belongs to; -1: none (also when it is the current channel's).
int MonitorOf(uint32_t address, int32_t channel, bool current);
// Timer thread, on its keep-alive turn: one keep-alive to each monitor.
void MonitorKeepAlives();
// Timer thread, each tick while not transmitting: updates talkMonitor and
// prints a line when it changes.
void UpdateTalkTarget(int64_t nowMs);
// Sends one voice datagram where talk goes.
int SendTalk(const void* data, int length);
// A monitor's control packet: its member count is kept, a probe answered.
void MonitorControl(int place, const uint8_t* data);
// "kanal 10 (entry 2)" or "kanal 9 (current)" for a place of the heard array.
int DescribePlace(int place, char* out, size_t capacity);
// The console's "m": one line per monitor.
void PrintMonitors();

// Puts the monitors back to program start (tests only).
void ResetMonitors();
