// The relay's event loop: epoll over the channel sockets, a tick timer, the stop
// descriptor and the operator's input. Every decision is made in RelayDatagram,
// RelayTick and RelayConsoleLine; voice held back by impairment goes out when
// the wait for its due time ends.
#include <sys/epoll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "keyed.h"
#include "loop.h"
#include "members.h"
#include "status.h"

namespace {

// epoll keys beyond the channel numbers 0-255.
constexpr uint32_t kKeyStop = 1000, kKeyInput = 1001, kKeyTimer = 1002;
constexpr int kEvents = 64;
constexpr int kInputLine = 256;  // [bytes] longest operator line, terminator included

struct ConsoleInput {
  char line[kInputLine];
  int used = 0;
  bool overlong = false;  // the rest of an overlong line is skipped
};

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
    int timeoutMs = -1;
    if (state.impair.on) {
      RelayImpairRelease(state, RelayNowMs());
      timeoutMs = RelayImpairWaitMs(state, RelayNowMs());
    }
    const int n = epoll_wait(epoll, events, kEvents, timeoutMs);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return kStopError;
    for (int i = 0; i < n; ++i) {
      const uint32_t key = events[i].data.u32;
      if (key == kKeyStop) return kStopSignal;
      if (key == kKeyInput) {
        if (inputOpen && !ReadInput(state, input, epoll, inputFd, &inputOpen)) return kStopQuit;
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
