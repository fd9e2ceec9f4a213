// Health for a service manager: the decisions, and the thread that sends them through sd_notify.
#include "app/supervisor.h"

#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "audio/slots.h"
#include "net/receive.h"
#include "directory/phonebook.h"
#include "net/monitor.h"
#include "radio/radio.h"
#include "shared/clock.h"
#include "shared/runstate.h"

namespace {

// Watches the worker loops and reports the client's health to the service manager and the console.
// Supervise samples the beat counters and shared run state on each pass, SupervisorTick decides
// what is due, and Supervise sends it. The decision functions take beats, inputs and time as
// arguments and keep their memory in a SupervisorState, which StartSupervisor must fill before the
// first tick. PrintStatusLine formats the same inputs on demand and learns of stuck loops through
// supervisorStalled. The names here are indexed by loop number, so their order must match the
// beats and the stall bits.
const char* const kLoopNames[kWorkerLoops] = {"receive", "timer", "capture", "playback"};
// Written by the supervisor thread and read by PrintStatusLine; it stays 0 when no supervisor
// runs.
std::atomic<unsigned> supervisorStalled{0};  // the supervisor's last finding

// Any value other than the two named ones reads as "starting".
const char* DeviceWord(int32_t health) {
  switch (health) {
    case kDeviceUp:
      return "up";
    case kDeviceRetrying:
      return "retrying";
    default:
      return "starting";
  }
}

// The capture thread sends only while the operator or VOX asks and neither
// remote audio nor the pause after it holds the transmission back.
const char* TalkWord(const StatusInputs& in) {
  if (in.transmit == 0) return "listening";
  return in.reception == 0 && in.pause == 0 ? "talking" : "waiting to talk";
}

void ReadBeats(uint32_t* beats) {
  for (int i = 0; i < kWorkerLoops; ++i) beats[i] = LoopBeat[i].load(std::memory_order_relaxed);
}

int ActiveSlots() {
  int count = 0;
  for (const ChannelSlot& slot : cirbuf) count += slot.active.load(std::memory_order_relaxed) != 0;
  return count;
}

// Kanal and entry of a place of the monitors' heard array (0: the current entry).
void PlaceKanal(int place, int32_t& kanal, int32_t& entry) {
  // Place 0 is the current entry and place n is monitors[n - 1]. A negative place also lands here,
  // and ReadMonitorInputs then sets the kanal to 0 for "none".
  if (place <= 0) {
    kanal = kanal_PRD.load(std::memory_order_relaxed);
    entry = -1;
    return;
  }
  kanal = monitors[place - 1].kanal.load(std::memory_order_relaxed);
  entry = monitors[place - 1].entry.load(std::memory_order_relaxed);
}

void ReadMonitorInputs(StatusInputs& in) {
  in.monitoring = Monitoring();
  // The heard and talk fields stay zero here; FormatStatus reads them only when monitoring is set.
  if (!in.monitoring) return;
  ChannelHeard heard[kHeardPlaces];
  SnapshotHeard(heard);
  const int place = HeardPlace(heard, kHeardPlaces, MonotonicMs());
  PlaceKanal(place, in.heardKanal, in.heardEntry);
  if (place < 0) in.heardKanal = 0;
  // talkMonitor is an index into monitors, so adding 1 makes it a place; a negative index becomes
  // the current entry.
  PlaceKanal(talkMonitor.load(std::memory_order_relaxed) + 1, in.talkKanal, in.talkEntry);
}

// ", heard kanal 10 (entry 2)" and the like.
int FormatPlace(char* out, size_t capacity, const char* what, int32_t kanal, int32_t entry) {
  if (kanal == 0) return snprintf(out, capacity, ", %s none", what);
  if (entry < 0) return snprintf(out, capacity, ", %s kanal %d (current)", what, kanal);
  return snprintf(out, capacity, ", %s kanal %d (entry %d)", what, kanal, entry);
}

// Each field is loaded on its own, so the values may come from slightly different moments. stalled
// stays 0 for the caller to fill in.
StatusInputs ReadStatusInputs() {
  StatusInputs in{};
  in.channel = MySave.PChannel.load(std::memory_order_relaxed);
  in.kanal = kanal_PRD.load(std::memory_order_relaxed);
  in.transmit = Get(P_Prd);
  in.reception = Get(P_Prm);
  in.pause = Get(TicPause);
  in.senders = ActiveSlots();
  in.capture = CaptureHealth.load(std::memory_order_relaxed);
  in.playback = PlaybackHealth.load(std::memory_order_relaxed);
  in.radios = RadioDeviceCount.load(std::memory_order_relaxed);
  for (int i = 0; i < kRadioHealthSlots; ++i) in.radio[i] = RadioHealth[i].load(std::memory_order_relaxed);
  in.key = RadioKeyWanted.load(std::memory_order_relaxed);
  ReadMonitorInputs(in);
  return in;
}

// One line on standard output per loop that stops or starts going round again,
// so that the journal keeps why the watchdog fired.
void ReportStallChanges(unsigned before, unsigned now) {
  for (int i = 0; i < kWorkerLoops; ++i) {
    // With before 0 and now 4, only bit 2 differs, and "capture loop stuck" is printed once; later
    // passes with 4 in both print nothing.
    const unsigned bit = 1u << i;
    if ((now & bit) != 0 && (before & bit) == 0) printf("%s loop stuck\n", kLoopNames[i]);
    if ((now & bit) == 0 && (before & bit) != 0) printf("%s loop running again\n", kLoopNames[i]);
  }
}

}  // namespace

// n adds up the lengths snprintf wanted, which can exceed the space once the text is cut. Each
// append therefore first checks that n is below capacity; otherwise the unsigned subtraction would
// wrap to a huge size. For a cut line the result can be larger than what was stored.
int FormatStatus(char* line, size_t capacity, const StatusInputs& in) {
  char channel[48];
  if (in.channel == 0)
    snprintf(channel, sizeof channel, "no channel");
  else
    snprintf(channel, sizeof channel, "channel %d (kanal %d)", in.channel, in.kanal);
  int n = snprintf(line, capacity, "STATUS=%s, %s, %d %s heard, IN %s, OUT %s", channel,
                   TalkWord(in), in.senders, in.senders == 1 ? "sender" : "senders",
                   DeviceWord(in.capture), DeviceWord(in.playback));
  for (int i = 0; i < in.radios && i < kRadioHealthSlots && n >= 0 && static_cast<size_t>(n) < capacity; ++i)
    n += snprintf(line + n, capacity - static_cast<size_t>(n), ", RADIO %s%s", DeviceWord(in.radio[i]),
                  i + 1 == in.radios ? (in.key != 0 ? ", key on" : ", key off") : "");
  if (in.monitoring && n >= 0 && static_cast<size_t>(n) < capacity)
    n += FormatPlace(line + n, capacity - static_cast<size_t>(n), "heard", in.heardKanal, in.heardEntry);
  if (in.monitoring && n >= 0 && static_cast<size_t>(n) < capacity)
    n += FormatPlace(line + n, capacity - static_cast<size_t>(n), "talk to", in.talkKanal, in.talkEntry);
  // The first stuck loop brings the heading and later ones a comma: stalled 12 gives ", stuck:
  // capture, playback".
  const char* separator = ", stuck: ";
  for (int i = 0; i < kWorkerLoops && n >= 0 && static_cast<size_t>(n) < capacity; ++i) {
    if ((in.stalled & (1u << i)) == 0) continue;
    n += snprintf(line + n, capacity - static_cast<size_t>(n), "%s%s", separator, kLoopNames[i]);
    separator = ", ";
  }
  return n;
}

void StartSupervisor(SupervisorState& state, const uint32_t* beats, int64_t nowMs,
                     int64_t pingIntervalMs) {
  for (int i = 0; i < kWorkerLoops; ++i) {
    state.beat[i] = beats[i];
    state.movedAt[i] = nowMs;
  }
  state.stalled = 0;
  state.pingIntervalMs = pingIntervalMs;
  state.lastPingMs = nowMs;
  state.lastStatusMs = nowMs;
  // An empty status makes the first tick format and report a line without waiting for
  // kStatusCheckMs.
  state.status[0] = '\0';
}

// A beat last seen moving at 10000 ms is still fine at 15000, since 5000 is not above the limit,
// and stuck at 15100. The caller stores the result in state.stalled.
unsigned StalledLoops(SupervisorState& state, const uint32_t* beats, int64_t nowMs) {
  unsigned stalled = 0;
  for (int i = 0; i < kWorkerLoops; ++i) {
    if (beats[i] != state.beat[i]) {
      state.beat[i] = beats[i];
      state.movedAt[i] = nowMs;
    } else if (nowMs - state.movedAt[i] > kStallLimitMs) {
      stalled |= 1u << i;
    }
  }
  return stalled;
}

unsigned SupervisorTick(SupervisorState& state, const uint32_t* beats, StatusInputs in,
                        int64_t nowMs) {
  unsigned send = 0;
  state.stalled = StalledLoops(state, beats, nowMs);
  // Stalls are computed on every tick but the line is rebuilt only once a second, so a stuck loop
  // can show in the status up to about a second late.
  if (state.status[0] == '\0' || nowMs - state.lastStatusMs >= kStatusCheckMs) {
    state.lastStatusMs = nowMs;
    in.stalled = state.stalled;
    char line[kStatusCapacity];
    FormatStatus(line, sizeof line, in);
    if (strcmp(line, state.status) != 0) {
      // Copies the whole array, so line and state.status must both have kStatusCapacity bytes.
      memcpy(state.status, line, sizeof line);
      send |= kSendStatus;
    }
  }
  // A stuck loop stops the pings: the service manager then restarts the client.
  if (state.pingIntervalMs > 0 && state.stalled == 0 &&
      nowMs - state.lastPingMs >= state.pingIntervalMs) {
    // Not advanced while a loop is stuck, so after recovery a ping that is overdue goes out on the
    // same tick.
    state.lastPingMs = nowMs;
    send |= kSendPing;
  }
  return send;
}

int64_t WatchdogPingInterval() {
  uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) <= 0) return 0;
  // Microseconds to half the timeout in milliseconds: 30000000 gives 15000.
  const int64_t half = static_cast<int64_t>(usec / 2000);
  // A timeout under 2000 microseconds divides to 0, which would mean no watchdog, so it is raised
  // to 1.
  return half > 0 ? half : 1;
}

bool Supervised() { return getenv("NOTIFY_SOCKET") != nullptr; }

void PrintStatusLine() {
  StatusInputs in = ReadStatusInputs();
  in.stalled = supervisorStalled.load(std::memory_order_relaxed);
  char line[kStatusCapacity];
  FormatStatus(line, sizeof line, in);
  char named[32];
  LastTalker(named, sizeof named);
  // Skips the "STATUS=" that FormatStatus puts in front.
  printf("STATUS %s%s%s\n", line + strlen("STATUS="), named[0] != '\0' ? " talker " : "", named);
}

void NotifyStartFailure(const char* reason, int error) {
  sd_notifyf(0, "STATUS=%s\nERRNO=%d", reason, error);
}

void* Supervise(void* arg) {
  SupervisorState state;
  uint32_t beats[kWorkerLoops];
  ReadBeats(beats);
  StartSupervisor(state, beats, MonotonicMs(), WatchdogPingInterval());
  // Run for its side effect of filling state.status, which goes out with READY=1 below, so the
  // returned flags aren't needed.
  SupervisorTick(state, beats, ReadStatusInputs(), MonotonicMs());
  char ready[kStatusCapacity + 16];
  snprintf(ready, sizeof ready, "READY=1\n%s", state.status);
  sd_notify(0, ready);
  while (Get(STOP) == 0) {
    usleep(kSuperviseTickMs * 1000);
    ReadBeats(beats);
    // Saved first because SupervisorTick overwrites state.stalled.
    const unsigned before = state.stalled;
    const unsigned send = SupervisorTick(state, beats, ReadStatusInputs(), MonotonicMs());
    ReportStallChanges(before, state.stalled);
    supervisorStalled.store(state.stalled, std::memory_order_relaxed);
    if ((send & kSendStatus) != 0) sd_notify(0, state.status);
    if ((send & kSendPing) != 0) sd_notify(0, "WATCHDOG=1");
  }
  sd_notify(0, "STOPPING=1");
  return arg;
}
