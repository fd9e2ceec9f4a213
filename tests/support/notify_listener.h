// The service manager's end of NOTIFY_SOCKET, for tests that run the client
// as a service manager would.
#pragma once
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

// An AF_UNIX datagram socket at a path.
class NotifyListener {
 public:
  explicit NotifyListener(const std::string& path) : path_(path) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    EXPECT_LT(path.size(), sizeof a.sun_path);
    strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << strerror(errno);
  }
  ~NotifyListener() { close(fd_); }

  const std::string& path() const { return path_; }

  // One message, or "" after `timeoutMs`.
  std::string Receive(int timeoutMs) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) return "";
    char buffer[4096];
    const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) return "";
    const std::string message(buffer, static_cast<size_t>(n));
    const size_t at = message.find("STATUS=");
    if (at != std::string::npos) status_ = message.substr(at, message.find('\n', at) - at);
    return message;
  }

  // Waits until the last status line sent contains `needle`; returns that line or "".
  std::string WaitForStatus(const std::string& needle, int timeoutMs) {
    for (int waited = 0; status_.find(needle) == std::string::npos; waited += 100) {
      if (waited >= timeoutMs) return "";
      for (std::string m = Receive(100); !m.empty(); m = Receive(0)) {
      }
    }
    return status_;
  }

  // Reads messages until one contains `needle`; returns it, or "" after `timeoutMs`.
  std::string WaitFor(const std::string& needle, int timeoutMs) {
    for (int waited = 0; waited < timeoutMs; waited += 100) {
      for (std::string m = Receive(100); !m.empty(); m = Receive(0))
        if (m.find(needle) != std::string::npos) return m;
    }
    return "";
  }

 private:
  std::string path_;
  int fd_ = -1;
  std::string status_;  // the last STATUS= line
};
