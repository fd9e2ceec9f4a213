// The releases of the radio outputs that a fatal or a stop signal's handler writes.
#include "radio/release.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "radio/radio.h"

namespace {

// One device's release. `fd` is stored last (release) when the device opens
// and set to -1 before it closes; a handler loads it first (acquire), so the
// prepared bytes it reads belong to the descriptor it writes to.
struct Release {
  std::atomic<int> fd{-1};
  bool gpio = false;
  uint8_t report[kCm108OutputReportBytes] = {};
  gpio_v2_line_values values{};
};

Release releases[kReleaseSlots];
// Handlers between their load of a descriptor and their write to it: a
// withdrawal waits for them, so no write lands on a closed (or reused) descriptor.
std::atomic<int> handlersWriting{0};

static_assert(std::atomic<int>::is_always_lock_free);

// The signals that end the process by default; SIGPIPE (ignored), SIGINT,
// SIGTERM and SIGHUP (taken by the console) are not among them.
constexpr int kFatalSignals[] = {SIGQUIT, SIGILL,  SIGTRAP, SIGABRT,   SIGBUS,  SIGFPE,
                                 SIGUSR1, SIGSEGV, SIGUSR2, SIGALRM,   SIGSTKFLT,
                                 SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGPOLL,
                                 SIGPWR,  SIGSYS};
// The terminal's stops; SIGSTOP cannot be caught.
constexpr int kStopSignals[] = {SIGTSTP, SIGTTIN, SIGTTOU};

std::atomic<uint32_t> stops{0};

void Publish(int slot, int fd, bool gpio) {
  Release& r = releases[slot];
  r.gpio = gpio;
  r.fd.store(fd, std::memory_order_release);
}

void ReleaseAndDie(int sig) {
  const int savedErrno = errno;
  WritePublishedReleases();
  struct sigaction dfl;
  memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(sig, &dfl, nullptr);
  // Blocked while the handler runs: taken with the default action when it
  // returns (a fault that recurs on return is taken at once).
  raise(sig);
  errno = savedErrno;
}

// The process stops inside the handler, with the signal's default action, and
// runs on from there after SIGCONT.
void ReleaseAndStop(int sig) {
  const int savedErrno = errno;
  WritePublishedReleases();
  struct sigaction dfl, own;
  memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(sig, &dfl, &own);
  // Pending while the handler blocks it; taken, and the process stopped, when unblocked.
  raise(sig);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  sigaction(sig, &own, nullptr);
  stops.fetch_add(1, std::memory_order_seq_cst);
  WakeRadio();
  errno = savedErrno;
}

void CatchIfDefault(int sig, const struct sigaction& action) {
  struct sigaction old;
  if (sigaction(sig, nullptr, &old) != 0) return;
  if ((old.sa_flags & SA_SIGINFO) != 0 || old.sa_handler != SIG_DFL) return;
  sigaction(sig, &action, nullptr);
}

}  // namespace

void PublishCm108Release(int slot, int fd, const uint8_t report[kCm108OutputReportBytes]) {
  memcpy(releases[slot].report, report, kCm108OutputReportBytes);
  Publish(slot, fd, false);
}

void PublishGpioRelease(int slot, int requestFd, const gpio_v2_line_values& values) {
  releases[slot].values = values;
  Publish(slot, requestFd, true);
}

void WithdrawRelease(int slot) {
  releases[slot].fd.store(-1, std::memory_order_seq_cst);
  while (handlersWriting.load(std::memory_order_seq_cst) != 0) sched_yield();
}

void WritePublishedReleases() {
  handlersWriting.fetch_add(1, std::memory_order_seq_cst);
  for (Release& r : releases) {
    const int fd = r.fd.load(std::memory_order_acquire);
    if (fd < 0) continue;
    if (r.gpio) {
      gpio_v2_line_values values = r.values;
      ioctl(fd, GPIO_V2_LINE_SET_VALUES_IOCTL, &values);
    } else if (write(fd, r.report, sizeof r.report) < 0) {
      // Nothing more can be done from here; the service manager's stop command follows.
    }
  }
  handlersWriting.fetch_sub(1, std::memory_order_seq_cst);
}

void ReleaseOnFatalSignals() {
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = ReleaseAndDie;
  sigfillset(&action.sa_mask);  // one handler at a time; the first signal decides the end
  for (int sig : kFatalSignals) CatchIfDefault(sig, action);
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) CatchIfDefault(sig, action);
}

void ReleaseOnStopSignals() {
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = ReleaseAndStop;
  action.sa_flags = SA_RESTART;  // the client runs on afterwards
  sigfillset(&action.sa_mask);
  for (int sig : kStopSignals) CatchIfDefault(sig, action);
}

uint32_t ReleaseStops() { return stops.load(std::memory_order_seq_cst); }
