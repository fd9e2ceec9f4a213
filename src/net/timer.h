// The 100 ms timer: keep-alive about once a second and the pause after remote audio.
#pragma once

struct TimerState {
  int tickCounter = 0;        // ticks since the last keep-alive slot
  int previousReception = 0;  // whether P_Prm was nonzero at the previous tick
};

// One tick. Returns 1 when this tick was a keep-alive slot (a packet went out
// if PChannel is nonzero), else 0.
int TimerTick(TimerState& state);

// Reception has ended: starts the pause after it (TicPause := 1) unless the
// pause is off. The mixer calls it before it lets P_Prm fall, so that no
// block can leave between the fall and the pause; the timer's next tick
// starts it again at 1, and the pause runs on that tick's clock.
void StartPause();

// Thread entry; the argument (the address of srv_socket) is returned unused.
void* Timer(void* arg);
