// Keep-alive and pause timer thread.
#include "net/timer.h"

#include <unistd.h>

#include "config/settings.h"
#include "directory/phonebook.h"
#include "net/failover.h"
#include "net/keyed_client.h"
#include "net/monitor.h"
#include "net/packet.h"
#include "shared/clock.h"
#include "shared/health.h"
#include "shared/runstate.h"

namespace {

constexpr int kTickMicroseconds = 100000;
constexpr int kTickMilliseconds = 100;
constexpr int kTicksPerKeepAlive = 10;

void KeepAliveSlot() {
  MonitorKeepAlives();
  if (KeyedClient()) return KeyedClientKeepAlive();
  uint8_t packet[kControlLength];
  BuildKeepAlive(packet);
  if (MySave.PChannel.load(std::memory_order_relaxed) != 0) SendToServer(packet, kControlLength);
}

void ReceptionEdge(TimerState& state) {
  const int reception = Get(P_Prm) != 0 ? 1 : 0;
  if (reception != state.previousReception) {
    // Reception has just ended: the pause starts.
    if (Get(P_Prm) == 0) StartPause();
    state.previousReception = reception;
  }
}

void PauseClock() {
  int32_t pause = Get(TicPause);
  if (PauseAfterTransmission == 0 || pause == 0) return;
  const int32_t age = pause + kTickMilliseconds;
  // A 1 stored meanwhile (a packet, or the mixer starting the pause as
  // reception ends) wins: the pause starts over instead of being cleared.
  TicPause.compare_exchange_strong(pause, age > PauseAfterTransmission ? 0 : age,
                                   std::memory_order_relaxed);
}

}  // namespace

void StartPause() {
  if (PauseAfterTransmission != 0) Set(TicPause, 1);
}

int TimerTick(TimerState& state) {
  int slot = 0;
  if (++state.tickCounter >= kTicksPerKeepAlive) {
    KeepAliveSlot();
    state.tickCounter = 0;
    slot = 1;
  }
  ReceptionEdge(state);
  PauseClock();
  // A transmission keeps the channel it started on.
  if (Get(P_Prd) == 0) UpdateTalkTarget(MonotonicMs());
  FailoverTick(MonotonicMs());
  return slot;
}

void* Timer(void* arg) {
  TimerState state;
  while (Get(STOP) == 0) {
    TimerTick(state);
    Beat(kTimerLoop);
    usleep(kTickMicroseconds);
  }
  return arg;
}
