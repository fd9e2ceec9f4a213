// The relay's event loop: epoll over the channel sockets, a tick timer, the stop
// descriptor and the operator's input. Every decision is made in RelayDatagram,
// RelayTick and RelayConsoleLine; voice held back by impairment goes out when
// the wait for its due time ends.
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "cluster/cluster.h"
#include "keyed/keyed.h"
#include "core/loop.h"
#include "core/members.h"
#include "web/status.h"

namespace {

// epoll keys beyond the channel numbers 0-255.
constexpr uint32_t kKeyStop = 1000, kKeyInput = 1001, kKeyTimer = 1002, kKeyCluster = 1003;
constexpr int kEvents = 64;
constexpr int kInputLine = 256;  // [bytes] longest operator line, terminator included

struct ConsoleInput {
  char line[kInputLine];
  int used = 0;
  bool overlong = false;  // the rest of an overlong line is skipped
  RelayWorkers* workers = nullptr;  // lines go to the worker serving their channel
};

// An operator line for worker threads: handled by the worker serving its
// channel (the first for a line naming none), between its events.
bool WorkersConsoleLine(RelayWorkers& workers, const char* line) {
  const long channel = strtol(line, nullptr, 10);
  const int w = channel > 0 ? static_cast<int>(channel % workers.count) : 0;
  std::lock_guard<std::mutex> hold(workers.busy[w]);
  return RelayConsoleLine(workers.state[w], line);
}

// Feeds bytes into lines; returns false when a line said "quit".
bool ConsumeInput(RelayState& state, ConsoleInput& input, const char* bytes, ssize_t n) {
  for (ssize_t i = 0; i < n; ++i) {
    const char ch = bytes[i];
    if (ch != '\n') {
      if (input.used < kInputLine - 1)
        input.line[input.used++] = ch;
      else
        input.overlong = true;
      continue;
    }
    input.line[input.used] = '\0';
    const bool goOn = input.overlong ? (RelayLog(state, "invalid command: line too long"), true)
                     : input.workers != nullptr ? WorkersConsoleLine(*input.workers, input.line)
                                                : RelayConsoleLine(state, input.line);
    input.used = 0;
    input.overlong = false;
    if (!goOn) return false;
  }
  return true;
}

// One read of the operator's input; returns false on "quit". At its end the
// descriptor leaves the loop (a last unterminated line still counts).
bool ReadInput(RelayState& state, ConsoleInput& input, int epoll, int fd, bool* open) {
  char bytes[kInputLine];
  const ssize_t n = read(fd, bytes, sizeof bytes);
  if (n > 0) return ConsumeInput(state, input, bytes, n);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
  if (epoll >= 0) epoll_ctl(epoll, EPOLL_CTL_DEL, fd, nullptr);
  *open = false;
  return input.used == 0 || ConsumeInput(state, input, "\n", 1);
}

// One batch from the socket of `channel`, handled in the order it arrived.
void ReceiveChannel(RelayState& state, RelayInbox& inbox, int fd, int channel) {
  const int n = RelayReceiveMany(fd, inbox, state.socketDrops[channel]);
  if (n == 0) return;
  const int64_t nowMs = RelayNowMs();
  for (int i = 0; i < n; ++i) {
    RelaySocketDrops(state, channel, inbox.drops[i], nowMs);
    RelayKeyedDatagram(state, channel, inbox.local[i], inbox.address[i], inbox.port[i],
                       inbox.data[i], inbox.length[i], nowMs);
  }
}

int OpenTimer(int64_t periodMs) {
  const int fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (fd < 0) return -1;
  itimerspec ticks{};
  ticks.it_interval.tv_sec = periodMs / 1000;
  ticks.it_interval.tv_nsec = (periodMs % 1000) * 1000000;
  ticks.it_value = ticks.it_interval;
  timerfd_settime(fd, 0, &ticks, nullptr);
  return fd;
}

bool Watch(int epoll, int fd, uint32_t key) {
  epoll_event e{};
  e.events = EPOLLIN;
  e.data.u32 = key;
  return epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &e) == 0;
}

// An input that epoll cannot watch (a regular file, /dev/null) is read to its end at once.
bool ReadWholeInput(RelayState& state, ConsoleInput& input, int fd) {
  bool open = true;
  while (open)
    if (!ReadInput(state, input, -1, fd, &open)) return false;
  return true;
}

RelayStop Serve(RelayState& state, const RelaySockets& sockets, int epoll, int timer, int inputFd,
                bool inputOpen) {
  ConsoleInput input;
  static thread_local RelayInbox inbox;  // a batch of datagrams from one socket
  epoll_event events[kEvents];
  for (;;) {
    std::unique_lock<std::mutex> hold;
    if (state.busy != nullptr) hold = std::unique_lock<std::mutex>(*state.busy);
    int timeoutMs = -1;
    if (state.impair.on) {
      RelayImpairRelease(state, RelayNowMs());
      timeoutMs = RelayImpairWaitMs(state, RelayNowMs());
    }
    if (hold.owns_lock()) hold.unlock();
    const int n = epoll_wait(epoll, events, kEvents, timeoutMs);
    if (hold.mutex() != nullptr) hold.lock();
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return kStopError;
    for (int i = 0; i < n; ++i) {
      const uint32_t key = events[i].data.u32;
      if (key == kKeyStop) return kStopSignal;
      if (key == kKeyInput) {
        if (inputOpen && !ReadInput(state, input, epoll, inputFd, &inputOpen)) return kStopQuit;
      } else if (key == kKeyCluster) {
        RelayClusterReceive(state, RelayNowMs());
      } else if (key == kKeyTimer) {
        uint64_t expirations;
        if (read(timer, &expirations, sizeof expirations) > 0) {
          RelayKeyedTick(state, RelayNowMs());
          RelayStatusTick(state, RelayNowMs());
        }
      } else {
        ReceiveChannel(state, inbox, sockets.fd[key], static_cast<int>(key));
      }
    }
  }
}

}  // namespace

int64_t RelayTickPeriod(const RelayConfig& config) {
  int64_t period = config.expiryMs / 10;
  if (config.probeIntervalMs > 0) period = std::min(period, config.probeIntervalMs / 10);
  return std::clamp<int64_t>(period, 10, 100);
}

RelayStop RelayRun(RelayState& state, const RelaySockets& sockets, int stopFd, int inputFd) {
  const int epoll = epoll_create1(EPOLL_CLOEXEC);
  const int timer = OpenTimer(RelayTickPeriod(state.config));
  if (epoll < 0 || timer < 0 || !Watch(epoll, stopFd, kKeyStop) || !Watch(epoll, timer, kKeyTimer)) {
    if (epoll >= 0) close(epoll);
    if (timer >= 0) close(timer);
    return kStopError;
  }
  for (int c = 0; c < sockets.channels; ++c) Watch(epoll, sockets.fd[c], static_cast<uint32_t>(c));
  if (state.clusterFd >= 0) Watch(epoll, state.clusterFd, kKeyCluster);
  bool inputOpen = false;
  if (inputFd >= 0) {
    inputOpen = Watch(epoll, inputFd, kKeyInput);
    ConsoleInput input;
    if (!inputOpen && errno == EPERM && !ReadWholeInput(state, input, inputFd)) {
      close(timer);
      close(epoll);
      return kStopQuit;
    }
  }
  const RelayStop why = Serve(state, sockets, epoll, timer, inputFd, inputOpen);
  close(timer);
  close(epoll);
  return why;
}

void RelayWorkersInit(RelayWorkers& workers, int count) {
  workers.count = count;
  for (int w = 1; w < count; ++w) workers.state[w] = workers.state[0];
  for (int w = 0; count > 1 && w < count; ++w) workers.state[w].busy = &workers.busy[w];
}

namespace {

// Makes an eventfd readable (it cannot overflow from a few writes).
void Wake(int fd) {
  const uint64_t one = 1;
  const ssize_t written = write(fd, &one, sizeof one);
  (void)written;
}

// The sockets of worker `w`: those of its channels; the others are -1.
RelaySockets WorkerSockets(const RelaySockets& sockets, int w, int count) {
  RelaySockets own = sockets;
  for (int c = 0; c < sockets.channels; ++c)
    if (c % count != w) own.fd[c] = -1;
  return own;
}

// Publishes the status page from every worker, each held between its events.
void PublishWorkers(RelayWorkers& workers) {
  if (!RelayStatusOn(workers.state[0])) return;
  const RelayState* states[kRelayMaxWorkers];
  for (int w = 0; w < workers.count; ++w) {
    workers.busy[w].lock();
    states[w] = &workers.state[w];
  }
  RelayStatusPublish(states, workers.count, RelayNowMs());
  for (int w = 0; w < workers.count; ++w) workers.busy[w].unlock();
}

// Until a stop: operator lines and the status page's period.
RelayStop ServeOperator(RelayWorkers& workers, int epoll, int timer, int inputFd, bool inputOpen) {
  ConsoleInput input;
  input.workers = &workers;
  epoll_event events[4];
  for (;;) {
    const int n = epoll_wait(epoll, events, 4, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return kStopError;
    for (int i = 0; i < n; ++i) {
      const uint32_t key = events[i].data.u32;
      if (key == kKeyStop) return kStopSignal;
      if (key == kKeyInput) {
        if (inputOpen && !ReadInput(workers.state[0], input, epoll, inputFd, &inputOpen))
          return kStopQuit;
      } else {
        uint64_t expirations;
        if (read(timer, &expirations, sizeof expirations) > 0) PublishWorkers(workers);
      }
    }
  }
}

}  // namespace

RelayStop RelayRunWorkers(RelayWorkers& workers, const RelaySockets& sockets, int stopFd,
                          int inputFd) {
  const int epoll = epoll_create1(EPOLL_CLOEXEC);
  const int timer = OpenTimer(kPublishEveryMs);
  const int quit = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);  // readable: the workers stop
  bool inputOpen = false;
  RelayStop why = kStopError;
  // A worker that fails stops them all.
  if (epoll >= 0 && timer >= 0 && quit >= 0 && Watch(epoll, stopFd, kKeyStop) &&
      Watch(epoll, quit, kKeyStop) && Watch(epoll, timer, kKeyTimer)) {
    PublishWorkers(workers);  // from here on this thread publishes
    static RelaySockets own[kRelayMaxWorkers];
    static RelayStop stopped[kRelayMaxWorkers];
    std::thread threads[kRelayMaxWorkers];
    for (int w = 0; w < workers.count; ++w) {
      own[w] = WorkerSockets(sockets, w, workers.count);
      threads[w] = std::thread(
          [&workers, quit](int k) {
            stopped[k] = RelayRun(workers.state[k], own[k], quit, -1);
            if (stopped[k] == kStopError) Wake(quit);
          },
          w);
    }
    if (inputFd >= 0) inputOpen = Watch(epoll, inputFd, kKeyInput);
    ConsoleInput whole;
    whole.workers = &workers;
    const bool quitRead = inputFd >= 0 && !inputOpen && errno == EPERM &&
                          !ReadWholeInput(workers.state[0], whole, inputFd);
    why = quitRead ? kStopQuit : ServeOperator(workers, epoll, timer, inputFd, inputOpen);
    Wake(quit);
    for (int w = 0; w < workers.count; ++w) {
      threads[w].join();
      if (stopped[w] == kStopError) why = kStopError;
    }
    for (int w = 1; w < workers.count; ++w) {
      RelayAddCounters(workers.state[0].counters, workers.state[w].counters);
      workers.state[0].memberTotal += workers.state[w].memberTotal;
    }
  }
  for (const int fd : {epoll, timer, quit})
    if (fd >= 0) close(fd);
  return why;
}
