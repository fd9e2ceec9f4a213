// Health for a service manager (systemd Type=notify): ready, a status line
// and watchdog pings while every worker loop goes round.
#pragma once
#include <cstddef>
#include <cstdint>

#include "shared/health.h"

// A loop whose beat has stood still for longer than this is stuck. It is
// above the longest wait a loop makes between beats (a receive or a device
// retry back-off beat at least once a second) and well under the usual
// watchdog timeouts of tens of seconds.
constexpr int64_t kStallLimitMs = 5000;
constexpr int64_t kStatusCheckMs = 1000;   // the status line is looked at once a second
constexpr int64_t kSuperviseTickMs = 100;  // [ms] one pass of the supervisor thread
constexpr size_t kStatusCapacity = 288;    // "STATUS=" and the line, NUL included

// What the status line tells.
struct StatusInputs {
  int32_t channel;    // PChannel; 0: on no channel
  int32_t kanal;      // kanal_PRD
  int32_t transmit;   // P_Prd
  int32_t reception;  // P_Prm
  int32_t pause;      // TicPause
  int senders;        // active channel slots
  int32_t capture;    // CaptureHealth
  int32_t playback;   // PlaybackHealth
  unsigned stalled;   // stuck loops, bit 1 << WorkerLoop
  int32_t radios;     // RadioDeviceCount
  int32_t radio[kRadioHealthSlots];  // RadioHealth
  int32_t key;        // RadioKeyWanted
  // With monitored channels: the channel heard (kanal 0: none) and the one
  // talk goes to, each with its phonebook entry (-1: the current entry).
  bool monitoring;
  int32_t heardKanal, heardEntry;
  int32_t talkKanal, talkEntry;
};

// Writes "STATUS=channel 3 (kanal 1003), listening, 2 senders heard, IN up,
// OUT retrying" (then ", heard kanal 10 (entry 2), talk to kanal 9 (current)"
// with monitored channels, then ", RADIO up, key off" per radio device when there are
// any, and ", stuck: capture, playback" while loops are stuck) into `line`;
// returns its length.
int FormatStatus(char* line, size_t capacity, const StatusInputs& in);

// What the supervisor has seen and sent.
struct SupervisorState {
  uint32_t beat[kWorkerLoops];     // each loop's beat when it last moved
  int64_t movedAt[kWorkerLoops];   // [ms] when that was
  unsigned stalled;                // loops found stuck at the last tick
  int64_t pingIntervalMs;          // 0: no watchdog asked for
  int64_t lastPingMs;              // [ms]
  int64_t lastStatusMs;            // [ms]
  char status[kStatusCapacity];    // the status line last sent
};

// Every loop counts as just moved at `nowMs`; pings fall due `pingIntervalMs`
// after start (0: never).
void StartSupervisor(SupervisorState& state, const uint32_t* beats, int64_t nowMs,
                     int64_t pingIntervalMs);

// Takes the beats seen at `nowMs`; returns the loops whose beat has not
// moved for more than kStallLimitMs (bit 1 << WorkerLoop). The counters may
// wrap: only a change counts.
unsigned StalledLoops(SupervisorState& state, const uint32_t* beats, int64_t nowMs);

enum SupervisorSend : unsigned {
  kSendStatus = 1,  // state.status holds a new line
  kSendPing = 2,    // WATCHDOG=1
};

// One pass: decides from the beats, the status inputs (their `stalled` is
// filled in here) and the time what to send, and records it as sent.
unsigned SupervisorTick(SupervisorState& state, const uint32_t* beats, StatusInputs in,
                        int64_t nowMs);

// The watchdog ping interval the service manager asks for: half its
// timeout [ms], 0 when it asks for none.
int64_t WatchdogPingInterval();

// Sends READY=1 and then the status and pings until STOP, then STOPPING=1.
// Started only when NOTIFY_SOCKET is set.
void* Supervise(void* arg);
// Whether a service manager listens (NOTIFY_SOCKET is set).
bool Supervised();
// Prints the status line as it stands ("STATUS channel 3 (kanal 1003), ...");
// the stuck loops are those the supervisor found, when it runs.
void PrintStatusLine();
// Tells the service manager why start-up failed (a STATUS line and ERRNO).
void NotifyStartFailure(const char* reason, int error);
