// The relay's UDP sockets: one per channel, bound to consecutive ports.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "loop.h"

namespace {

// Binds a run of non-blocking IPv4 UDP sockets to neighbouring ports, sends datagrams from a
// chosen one and reads a monotonic millisecond clock. Opening yields the full range or closes what
// it had bound. The channel count in RelaySockets covers the descriptors open so far, and closing
// relies on it. Addresses are used as given, in network byte order; ports are in host order.
constexpr int kSocketBuffer = 1 << 20;  // [bytes] room for bursts of voice
constexpr int kRangeAttempts = 50;      // free ranges tried when basePort is 0

int BindChannel(uint32_t address, int port) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kSocketBuffer, sizeof kSocketBuffer);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSocketBuffer, sizeof kSocketBuffer);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = address;
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int BoundPort(int fd) {
  sockaddr_in a{};
  socklen_t length = sizeof a;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) != 0) return -1;
  return ntohs(a.sin_port);
}

// Channel 0 at `basePort` (0: any), then the others next to it.
bool OpenRange(RelaySockets& sockets, uint32_t address, int basePort, int channels) {
  // The count is dropped here without closing anything, so a struct with open sockets must be
  // closed before it is opened again.
  sockets.channels = 0;
  const int first = BindChannel(address, basePort);
  if (first < 0) return false;
  sockets.fd[0] = first;
  sockets.channels = 1;
  const int base = BoundPort(first);
  // The last port is base + channels - 1: base 65530 with 8 channels would need 65537, which the
  // 16-bit cast in BindChannel would wrap to 1.
  if (base < 0 || base + channels - 1 > 65535) {
    RelayCloseSockets(sockets);
    return false;
  }
  sockets.basePort = static_cast<uint16_t>(base);
  for (int c = 1; c < channels; ++c) {
    sockets.fd[c] = BindChannel(address, base + c);
    if (sockets.fd[c] < 0) {
      RelayCloseSockets(sockets);
      return false;
    }
    // Raised only after a successful bind, so a failure at channel 3 closes entries 0 to 2 and not
    // the -1 in fd[3].
    sockets.channels = c + 1;
  }
  return true;
}

}  // namespace

bool RelayOpenSockets(RelaySockets& sockets, uint32_t address, int basePort, int channels) {
  // With port 0 the kernel chooses channel 0's port on each attempt, so a taken neighbour may be
  // avoided next time; a fixed base would only ask for the same ports again.
  const int attempts = basePort == 0 ? kRangeAttempts : 1;
  for (int i = 0; i < attempts; ++i)
    if (OpenRange(sockets, address, basePort, channels)) return true;
  return false;
}

void RelayCloseSockets(RelaySockets& sockets) {
  for (int c = 0; c < sockets.channels; ++c) close(sockets.fd[c]);
  sockets.channels = 0;
}

bool RelaySendFromChannel(void* context, int channel, uint32_t address, uint16_t port,
                          const uint8_t* data, int length) {
  const RelaySockets& sockets = *static_cast<const RelaySockets*>(context);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = address;
  to.sin_port = htons(port);
  return sendto(sockets.fd[channel], data, static_cast<size_t>(length), MSG_DONTWAIT,
                reinterpret_cast<const sockaddr*>(&to), sizeof to) == length;
}

int64_t RelayNowMs() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}
