// Real-time scheduling for the audio threads.
#include "audio/realtime.h"

#include <pthread.h>
#include <sched.h>

#include <cstdio>
#include <cstring>

// Keeps a FIFO or RR policy the thread already has, at whatever priority, and otherwise requests
// one.
bool AskRealTime(const char* prefix) {
  int policy = SCHED_OTHER;
  sched_param param{};
  if (pthread_getschedparam(pthread_self(), &policy, &param) == 0 &&
      (policy == SCHED_FIFO || policy == SCHED_RR))
    return true;
  param.sched_priority = kAudioPriority;
  const int err = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
  if (err == 0) return true;
  // The pthread call returns its error number instead of setting errno, hence strerror(err).
  printf("%s real-time scheduling not granted (%s), running without\n", prefix, strerror(err));
  return false;
}
