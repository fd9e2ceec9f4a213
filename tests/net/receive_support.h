// Test support for the receive thread: state reset to program start, the thread on a socket of its own, a polling wait.
#pragma once
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "audio/slots.h"
#include "config/settings.h"
#include "directory/phonebook.h"
#include "net/receive.h"
#include "net/socket.h"
#include "shared/runstate.h"
#include "udp.h"
#include "wait.h"

// Everything the receive thread reads or writes back at program start, with the server on 127.0.0.1.
inline void ResetReceiveWorld() {
  ResetRunState();
  ResetSettings();
  ResetDirectory();
  ResetSlots();
  IPservera = inet_addr("127.0.0.1");
  srv_socket = -1;
}

// prmudp over reset state on a fresh socket of its own (also srv_socket), and
// the server on 127.0.0.1 that sends to it.
class ReceiveThread {
 public:
  ReceiveThread() {
    ResetReceiveWorld();
    port_ = FreeUdpPort();
    socket_ = opensocket(port_);
    EXPECT_GE(socket_, 0);
    srv_socket = socket_;
    thread_ = std::thread(prmudp, &socket_);
  }
  ~ReceiveThread() { Stop(); }
  ReceiveThread(const ReceiveThread&) = delete;
  ReceiveThread& operator=(const ReceiveThread&) = delete;

  uint16_t port() const { return port_; }
  void Send(const std::vector<uint8_t>& datagram) { server_.SendTo(port_, datagram); }

  // Sets STOP, wakes the blocking receive with one datagram, joins, clears STOP.
  void Stop() {
    if (!thread_.joinable()) return;
    Set(STOP, 1);
    Send(std::vector<uint8_t>{0});
    thread_.join();
    closesocket(socket_);
    Set(STOP, 0);
  }

 private:
  UdpPeer server_;
  uint16_t port_ = 0;
  int socket_ = -1;
  std::thread thread_;
};
