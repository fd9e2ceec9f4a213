// UDP sockets for tests, on 127.0.0.1 only.
#include "udp.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <stdexcept>

namespace {

// Opens UDP sockets for tests and finds ports for the programs they start. Binding to port 0 lets
// the system choose, and getsockname then tells which port it was. The functions that return only
// a port close their socket first, so another program may take the port before the caller binds
// it.
int BindUdp(uint32_t address, uint16_t port) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = address;
  a.sin_port = htons(port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

uint16_t BoundPort(int fd) {
  sockaddr_in a{};
  socklen_t length = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
  return ntohs(a.sin_port);
}

}  // namespace

UdpPeer::UdpPeer(uint16_t port) {
  fd_ = BindUdp(inet_addr("127.0.0.1"), port);
  if (fd_ < 0) throw std::runtime_error("UdpPeer: bind failed");
  port_ = BoundPort(fd_);
}

UdpPeer::~UdpPeer() { close(fd_); }

bool UdpPeer::Receive(std::vector<uint8_t>& data, int timeoutMs, sockaddr_in* from) {
  pollfd p{fd_, POLLIN, 0};
  if (poll(&p, 1, timeoutMs) <= 0) return false;
  // No UDP datagram is longer than 65535 bytes, so none is cut off. The vector shrinks to the
  // received length below.
  data.resize(65536);
  sockaddr_in source{};
  socklen_t length = sizeof source;
  const ssize_t n = recvfrom(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&source), &length);
  // Zero is not an error here: an empty datagram returns true with empty data.
  if (n < 0) return false;
  data.resize(static_cast<size_t>(n));
  if (from != nullptr) *from = source;
  return true;
}

std::vector<std::vector<uint8_t>> UdpPeer::ReceiveAll(int timeoutMs) {
  std::vector<std::vector<uint8_t>> all;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now()).count();
    // Only the deadline ends the loop; each datagram shortens the next wait. A remainder below one
    // millisecond rounds down to 0 and ends it too.
    if (left <= 0) break;
    std::vector<uint8_t> data;
    if (Receive(data, static_cast<int>(left))) all.push_back(std::move(data));
  }
  return all;
}

void UdpPeer::SendTo(uint16_t port, const void* data, size_t length, const char* address) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = inet_addr(address);
  a.sin_port = htons(port);
  sendto(fd_, data, length, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
}

uint16_t FreeUdpPort() {
  const int fd = BindUdp(htonl(INADDR_ANY), 0);
  if (fd < 0) throw std::runtime_error("FreeUdpPort");
  const uint16_t port = BoundPort(fd);
  close(fd);
  return port;
}

uint16_t FreeTcpPort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    throw std::runtime_error("FreeTcpPort");
  const uint16_t port = BoundPort(fd);
  close(fd);
  return port;
}

// The caller owns the returned descriptor, and the port stays taken until it is closed.
int HoldUdpPort(uint16_t* port) {
  const int fd = BindUdp(htonl(INADDR_ANY), 0);
  if (fd < 0) throw std::runtime_error("HoldUdpPort");
  *port = BoundPort(fd);
  return fd;
}

uint16_t FreeUdpPortRange(int count) {
  for (int attempt = 0; attempt < 200; ++attempt) {
    const uint16_t base = FreeUdpPort();
    // Keeps base + i within 16 bits: with count 6, base 65530 gives 65536 and another base is
    // tried.
    if (base + count > 65535) continue;
    bool free = true;
    // Starts at 1 because FreeUdpPort has just bound base itself. Each probe is closed at once, so
    // the range is free but not reserved.
    for (int i = 1; i < count && free; ++i) {
      const int fd = BindUdp(inet_addr("127.0.0.1"), static_cast<uint16_t>(base + i));
      if (fd < 0) free = false; else close(fd);
    }
    if (free) return base;
  }
  throw std::runtime_error("FreeUdpPortRange");
}
