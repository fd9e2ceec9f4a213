// A UDP socket on 127.0.0.1 that stands in for a server or a peer in tests.
#pragma once
#include <netinet/in.h>

#include <cstdint>
#include <vector>

class UdpPeer {
 public:
  // Binds 127.0.0.1 at `port` (0: a free port chosen by the system).
  explicit UdpPeer(uint16_t port = 0);
  ~UdpPeer();
  UdpPeer(const UdpPeer&) = delete;
  UdpPeer& operator=(const UdpPeer&) = delete;

  uint16_t port() const { return port_; }
  int fd() const { return fd_; }
  // Waits up to `timeoutMs` for one datagram; false on timeout.
  bool Receive(std::vector<uint8_t>& data, int timeoutMs, sockaddr_in* from = nullptr);
  // Everything that arrives within `timeoutMs` (quiet time ends it early only at the deadline).
  std::vector<std::vector<uint8_t>> ReceiveAll(int timeoutMs);
  void SendTo(uint16_t port, const void* data, size_t length, const char* address = "127.0.0.1");
  void SendTo(uint16_t port, const std::vector<uint8_t>& data) { SendTo(port, data.data(), data.size()); }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// A UDP port that is free on every local address at the time of the call.
uint16_t FreeUdpPort();
// A TCP port free on 127.0.0.1 at the time of the call.
uint16_t FreeTcpPort();
// A free UDP port held on every local address without SO_REUSEADDR, as most
// programs bind: returns the descriptor (close it to free the port) and stores the port.
int HoldUdpPort(uint16_t* port);
// Two consecutive free UDP ports p and p + 1 .. p + count - 1 on 127.0.0.1; returns p.
uint16_t FreeUdpPortRange(int count);
