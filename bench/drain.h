// Reading a benchmark's listener sockets empty, 64 datagrams a call.
#pragma once
#include <sys/socket.h>

#include <cstdint>

#include "net/keyed.h"

// Takes every datagram waiting at `fd`; returns how many there were, and adds
// those whose first byte is `type` to `*ofType` (when given).
inline int64_t DrainSocket(int fd, int type = -1, int64_t* ofType = nullptr) {
  static uint8_t buffers[64][kMaxKeyedLength];
  static iovec iov[64];
  static mmsghdr messages[64];
  for (int i = 0; i < 64; ++i) {
    iov[i] = {buffers[i], sizeof buffers[i]};
    messages[i] = {};
    messages[i].msg_hdr.msg_iov = &iov[i];
    messages[i].msg_hdr.msg_iovlen = 1;
  }
  int64_t total = 0;
  for (int n; (n = recvmmsg(fd, messages, 64, MSG_DONTWAIT, nullptr)) > 0;) {
    total += n;
    for (int i = 0; ofType != nullptr && i < n; ++i) *ofType += buffers[i][0] == type ? 1 : 0;
  }
  return total;
}
