// pttclient: start-up, worker threads, console and shutdown.
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

#include "app/console.h"
#include "audio/capture.h"
#include "audio/mixer.h"
#include "audio/slots.h"
#include "config/settings.h"
#include "directory/phonebook.h"
#include "dsp/filterbank.h"
#include "net/receive.h"
#include "net/socket.h"
#include "net/timer.h"
#include "shared/runstate.h"

namespace {

// SIGINT and SIGTERM end the client as "exit" does. They are blocked in every
// thread (the workers inherit the mask) and taken by the console from a signalfd.
int TakeStopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);
  return signalfd(-1, &set, SFD_CLOEXEC);
}

void StartThreads() {
  pthread_attr_t detached;
  pthread_attr_init(&detached);
  pthread_attr_setdetachstate(&detached, PTHREAD_CREATE_DETACHED);
  pthread_t receive;
  pthread_create(&receive, nullptr, prmudp, &srv_socket);
  pthread_t timer;
  pthread_create(&timer, nullptr, Timer, &srv_socket);
  pthread_t capture;
  pthread_create(&capture, &detached, GetSound, nullptr);
  pthread_t playback;
  pthread_create(&playback, &detached, SetSound, nullptr);
  pthread_attr_destroy(&detached);
}

void Shutdown() {
  Set(STOP, 1);
  // Wakes the receive thread from its blocking receive so that it sees STOP.
  shutdown(srv_socket, SHUT_RDWR);
  closesocket(srv_socket);
  sleep(1);
}

}  // namespace

int main(int, char**) {
  // Line by line also when standard output is a pipe or a log file.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  // Before anything else: a signal during start-up then waits for the console.
  const int signalFd = TakeStopSignals();
  ReadSettings();
  puts(FormatName(RooT));
  PrepareFilterBank();
  InitSlots();
  GetTelefonList();
  srv_socket = opensocket(PORT_prm);
  StartThreads();
  RunConsole(signalFd);
  Shutdown();
  return 0;
}
