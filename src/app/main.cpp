// pttclient: start-up, worker threads, console and shutdown.
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <initializer_list>

#include "app/check.h"
#include "app/cmdline.h"
#include "app/console.h"
#include "app/supervisor.h"
#include "audio/alsa_log.h"
#include "audio/capture.h"
#include "audio/mixer.h"
#include "radio/radio.h"
#include "radio/release.h"
#include "audio/slots.h"
#include "config/settings.h"
#include "dsp/opuscodec.h"
#include "directory/phonebook.h"
#include "dsp/filterbank.h"
#include "net/keyed_client.h"
#include "net/monitor.h"
#include "net/receive.h"
#include "net/socket.h"
#include "net/timer.h"
#include "shared/runstate.h"

namespace {

// SIGINT, SIGTERM and SIGHUP (a closed terminal or ssh session) end the
// client as "exit" does. During start-up a handler ends it at once, since a
// start-up call may wait (a full standard output, a slow disk). From the
// radio's start on they are blocked in every thread (the threads inherit the
// mask) and taken by the console from the signalfd.
sigset_t SignalSet(std::initializer_list<int> signals) {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : signals) sigaddset(&set, sig);
  return set;
}

const sigset_t kConsoleSet = SignalSet({SIGINT, SIGTERM, SIGHUP});
// The terminal's stops, which the main thread alone takes once the threads run.
const sigset_t kTerminalStopSet = SignalSet({SIGTSTP, SIGTTIN, SIGTTOU});

// Nothing is open yet that the shutdown would close.
void EndStartUp(int) { _exit(0); }

int TakeStopSignals() {
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = EndStartUp;
  sigfillset(&action.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);
  return signalfd(-1, &kConsoleSet, SFD_CLOEXEC);
}

// Before the first thread: what follows up to the console opens devices
// without blocking, binds and starts threads, and does not wait.
void BlockStopSignals() {
  sigset_t set;
  sigorset(&set, &kConsoleSet, &kTerminalStopSet);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// Once the threads run: a stop is handled in the console's loop, which takes
// the interruption, not in the middle of a worker's device call.
void TakeTerminalStops() { pthread_sigmask(SIG_UNBLOCK, &kTerminalStopSet, nullptr); }

// The worker threads. All four are joinable so that the shutdown can wait for
// them before it closes the socket that they send through. The supervisor
// runs only under a service manager that listens for notifications.
struct Workers {
  pthread_t receive;
  pthread_t timer;
  pthread_t capture;
  pthread_t playback;
  bool supervised;
  pthread_t supervisor;
};

Workers StartThreads() {
  Workers workers;
  pthread_create(&workers.receive, nullptr, prmudp, &srv_socket);
  pthread_create(&workers.timer, nullptr, Timer, &srv_socket);
  pthread_create(&workers.capture, nullptr, GetSound, nullptr);
  pthread_create(&workers.playback, nullptr, SetSound, nullptr);
  // Last: it reports ready once the others run.
  workers.supervised = Supervised() &&
                       pthread_create(&workers.supervisor, nullptr, Supervise, nullptr) == 0;
  return workers;
}

// Waits until `deadline` at most; a thread still running then is left to the process exit.
void JoinBefore(pthread_t thread, const timespec& deadline) {
  if (pthread_timedjoin_np(thread, nullptr, &deadline) != 0) pthread_detach(thread);
}

// Sets STOP and gives the workers one second to end: the receive and timer
// threads end within 100 ms, the audio threads at their next block, closing
// their devices. The socket is closed only after them, since a descriptor
// closed under a running send or receive could be reused by the next open.
void Shutdown(const Workers& workers) {
  Set(STOP, 1);
  shutdown(srv_socket, SHUT_RDWR);  // wakes the receive thread from its blocking receive
  timespec deadline;
  clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_sec += 1;
  for (pthread_t thread : {workers.receive, workers.timer, workers.capture, workers.playback})
    JoinBefore(thread, deadline);
  if (workers.supervised) JoinBefore(workers.supervisor, deadline);
  StopRadio();
  LeaveMonitors();
  closesocket(srv_socket);
  // The rest of the second, as before the threads were waited for.
  clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, &deadline, nullptr);
}

// Start-up failure: the port is held by another program (or no socket can be had).
int CannotBind(int error) {
  char reason[96];
  snprintf(reason, sizeof reason, "cannot bind UDP port %u (%s)", static_cast<unsigned>(PORT_prm),
           strerror(error));
  puts(reason);
  NotifyStartFailure(reason, error);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const CommandLine what = ReadCommandLine(argc, argv);
  const int answered = AnswerCommandLine(what, stdout, stderr);
  if (answered >= 0) return answered;
  // Line by line also when standard output is a pipe or a log file.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  if (what == CommandLine::kReleaseOutputs) {
    ReadSettings();
    return ReleaseRadioOutputs();
  }
  if (what == CommandLine::kCheck) {
    InstallAlsaLog();
    return RunCheck();
  }
  InstallAlsaLog();
  // Before anything else: a stop signal during start-up ends it, and one that
  // ends or stops the process finds the radio's release prepared.
  const int signalFd = TakeStopSignals();
  ReleaseOnFatalSignals();
  ReleaseOnStopSignals();
  ReadSettings();
  if (!LoadClientKey()) return 1;
  puts(FormatName(RooT));
  PrepareFilterBank();
  InitSlots();
  if (!OpusSetup(OpusBitrate, OpusLoss, OpusComplexity, kSlotCount)) return 1;
  GetTelefonList();
  StartMonitors();
  BlockStopSignals();
  // Before the socket: a start-up that fails leaves the radio's outputs released too.
  StartRadio();
  srv_socket = opensocket(PORT_prm);
  // Without its port the client would send nothing and hear nothing for ever.
  if (srv_socket < 0) {
    const int status = CannotBind(errno);
    StopRadio();
    return status;
  }
  const Workers workers = StartThreads();
  TakeTerminalStops();
  RunConsole(signalFd);
  Shutdown(workers);
  return 0;
}
