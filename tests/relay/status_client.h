// The tests' side of the relay's status page: a plain-socket HTTP client
// (single requests, the event stream read as it comes, the port a relay
// announced) and the datagrams of members that join and talk.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include <vector>

#include "net/packet.h"
#include "process.h"

namespace status_client {

constexpr int kWaitMs = 10000;  // generous: the machine may be busy (sanitizers)

using Clock = std::chrono::steady_clock;

inline int64_t ElapsedMs(Clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

// The port of a relay's "pttrelay http: http://127.0.0.1:PORT/" line; 0 when none came.
inline uint16_t HttpPortOf(ChildProcess& relay) {
  const int line = relay.WaitForLine("pttrelay http: ", kWaitMs);
  int port = 0;
  if (line >= 0)
    sscanf(relay.Lines()[static_cast<size_t>(line)].c_str(), "pttrelay http: http://127.0.0.1:%d/",
           &port);
  return static_cast<uint16_t>(port);
}

// A TCP connection to the relay's HTTP port from `source` (any 127.x address).
inline int Connect(uint16_t port, const char* source = "127.0.0.1") {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  inet_pton(AF_INET, source, &from.sin_addr);
  bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

inline void SendAll(int fd, const std::string& text) {
  for (size_t done = 0; done < text.size();) {
    const ssize_t n = send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// Reads until the peer closes or `timeoutMs` passes; returns what arrived.
inline std::string ReadAll(int fd, int timeoutMs) {
  std::string text;
  const Clock::time_point start = Clock::now();
  char buffer[4096];
  for (;;) {
    const int left = timeoutMs - static_cast<int>(ElapsedMs(start));
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || poll(&p, 1, left) <= 0) break;
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  return text;
}

// One request; the whole response (status line, headers, body), "" when none.
inline std::string Request(uint16_t port, const std::string& request,
                           const char* source = "127.0.0.1") {
  const int fd = Connect(port, source);
  if (fd < 0) return "";
  SendAll(fd, request);
  const std::string response = ReadAll(fd, kWaitMs);
  close(fd);
  return response;
}

inline std::string Get(uint16_t port, const std::string& path, const char* source = "127.0.0.1") {
  return Request(port, "GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
                 source);
}

inline std::string Body(const std::string& response) {
  const size_t at = response.find("\r\n\r\n");
  return at == std::string::npos ? "" : response.substr(at + 4);
}

inline std::string Status(const std::string& response) { return response.substr(0, 12); }

// Polls /api/status until `needle` is in it.
inline std::string StatusWith(uint16_t port, const std::string& needle) {
  std::string body;
  const Clock::time_point start = Clock::now();
  while (ElapsedMs(start) < kWaitMs) {
    body = Body(Get(port, "/api/status"));
    if (body.find(needle) != std::string::npos) break;
    usleep(20000);
  }
  return body;
}

// The event stream, read as it comes.
class EventStream {
 public:
  explicit EventStream(uint16_t port) : fd_(Connect(port)) {
    SendAll(fd_, "GET /api/events HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  ~EventStream() { close(fd_); }
  EventStream(const EventStream&) = delete;
  EventStream& operator=(const EventStream&) = delete;
  // Waits for the next "event: NAME" line; returns the name ("" on timeout).
  // `data`, when given, receives the event's data line.
  std::string Next(int timeoutMs, std::string* data = nullptr) {
    const Clock::time_point start = Clock::now();
    for (;;) {
      const size_t at = text_.find("event: ", used_);
      const size_t end = at == std::string::npos ? at : text_.find('\n', at);
      const size_t dataAt = end == std::string::npos ? end : text_.find("data: ", end);
      const size_t dataEnd = dataAt == std::string::npos ? dataAt : text_.find('\n', dataAt);
      if (dataEnd != std::string::npos) {
        used_ = dataEnd;
        if (data) *data = text_.substr(dataAt + 6, dataEnd - dataAt - 6);
        return text_.substr(at + 7, end - at - 7);
      }
      const int left = timeoutMs - static_cast<int>(ElapsedMs(start));
      if (left <= 0 || !Read(left)) return "";
    }
  }
  bool ok() const { return text_.rfind("HTTP/1.1 200", 0) == 0; }
  // Waits for the stream's first comment: from then on every event reaches it.
  bool WaitOpen(int timeoutMs) {
    const Clock::time_point start = Clock::now();
    while (text_.find(": events of pttrelay") == std::string::npos) {
      const int left = timeoutMs - static_cast<int>(ElapsedMs(start));
      if (left <= 0 || !Read(left)) return false;
    }
    return ok();
  }

 private:
  bool Read(int timeoutMs) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) return false;
    char buffer[4096];
    const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    text_.append(buffer, static_cast<size_t>(n));
    return true;
  }
  int fd_;
  std::string text_;
  size_t used_ = 0;
};

// pttrelay (PTT_RELAY_BIN) with a status page on a free port, its channels on
// free ports. One still running at the end is stopped as Stop does.
class StatusRelay {
 public:
  // `more`: further options.
  explicit StatusRelay(int channels = 4, const std::vector<std::string>& more = {})
      : child_(Options(channels, more)) {
    int line = child_.WaitForLine("pttrelay ready", kWaitMs);
    if (line >= 0) sscanf(child_.Lines()[static_cast<size_t>(line)].c_str(),
                          "pttrelay ready: address %*s ports %d-", &basePort_);
    httpPort_ = HttpPortOf(child_);
  }
  ~StatusRelay() {
    if (!child_.ended()) Stop();
  }
  StatusRelay(const StatusRelay&) = delete;
  StatusRelay& operator=(const StatusRelay&) = delete;
  // SIGTERM: the page's server and the relay end, with exit status 0.
  void Stop() { ExpectCleanStop(child_, kWaitMs); }
  bool ready() const { return basePort_ > 0 && httpPort_ > 0; }
  uint16_t Port(int channel) const { return static_cast<uint16_t>(basePort_ + channel); }
  uint16_t http() const { return static_cast<uint16_t>(httpPort_); }
  ChildProcess& child() { return child_; }

 private:
  static ProcessOptions Options(int channels, const std::vector<std::string>& more) {
    ProcessOptions options;
    options.program = PTT_RELAY_BIN;
    // A long expiry: under a sanitizer on a loaded machine a test's members
    // may fall silent for longer than the default between their datagrams.
    options.args = {"--base-port", "0", "--channels", std::to_string(channels), "--expiry", "60000",
                    "--http", "127.0.0.1:0"};
    options.args.insert(options.args.end(), more.begin(), more.end());
    return options;
  }
  ChildProcess child_;
  int basePort_ = 0, httpPort_ = 0;
};

inline std::vector<uint8_t> Control(uint8_t type) {
  std::vector<uint8_t> p(kControlLength, 0);
  p[0] = type;
  return p;
}

inline std::vector<uint8_t> Voice() {
  std::vector<uint8_t> p(static_cast<size_t>(VoicePacketLength(PKT_WAV_8000_8)), 0x55);
  p[0] = PKT_WAV_8000_8;
  return p;
}

}  // namespace status_client
