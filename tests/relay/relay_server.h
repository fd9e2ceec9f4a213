// pttrelay as a child process on a free port range, and UDP peers at other
// loopback addresses, for the process tests of the relay.
#pragma once
#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "net/packet.h"
#include "process.h"

// The relay with --base-port 0 --channels 8 and `args`. One still running at
// the end is stopped as Stop does: every relay must stop cleanly.
class RelayServer {
 public:
  static constexpr int kWaitMs = 10000;  // generous: the machine may be busy

  explicit RelayServer(std::vector<std::string> args, bool stdinFromDevNull = false)
      : child_(Options(std::move(args), stdinFromDevNull)) {
    const int ready = child_.WaitForLine("pttrelay ready", kWaitMs);
    if (ready < 0) return;
    sscanf(child_.Lines()[static_cast<size_t>(ready)].c_str(),
           "pttrelay ready: address %*s ports %d-", &basePort_);
  }
  ~RelayServer() {
    if (!child_.ended()) ExpectCleanStop(child_, kWaitMs);
  }
  RelayServer(const RelayServer&) = delete;
  RelayServer& operator=(const RelayServer&) = delete;
  bool ready() const { return basePort_ > 0; }
  uint16_t Port(int channel) const { return static_cast<uint16_t>(basePort_ + channel); }
  ChildProcess& child() { return child_; }
  // Stops the relay with SIGTERM and expects exit status 0; returns its line
  // that starts with `prefix` ("" if none).
  std::string Stop(const std::string& prefix = "pttrelay counters:") {
    ExpectCleanStop(child_, kWaitMs);
    for (const std::string& line : child_.Lines())
      if (line.rfind(prefix, 0) == 0) return line;
    return "";
  }

 private:
  static ProcessOptions Options(std::vector<std::string> args, bool stdinFromDevNull) {
    ProcessOptions options;
    options.program = PTT_RELAY_BIN;
    options.args = {"--base-port", "0", "--channels", "8"};
    options.args.insert(options.args.end(), args.begin(), args.end());
    options.stdinFromDevNull = stdinFromDevNull;
    return options;
  }

  ChildProcess child_;
  int basePort_ = 0;
};

// A UDP socket bound to `address` (a free port) that sends to the relay on 127.0.0.1.
class PeerAt {
 public:
  explicit PeerAt(const char* address) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = inet_addr(address);
    bound_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    const timeval wait{RelayServer::kWaitMs / 1000, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  }
  ~PeerAt() { close(fd_); }
  PeerAt(const PeerAt&) = delete;
  PeerAt& operator=(const PeerAt&) = delete;
  bool bound() const { return bound_; }
  void SendTo(uint16_t port, const std::vector<uint8_t>& data) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = inet_addr("127.0.0.1");
    sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  // The first datagram that arrives within kWaitMs; empty on timeout.
  std::vector<uint8_t> Receive() {
    std::vector<uint8_t> data(kMaxPacketLength);
    const ssize_t n = recv(fd_, data.data(), data.size(), 0);
    data.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return data;
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
};
