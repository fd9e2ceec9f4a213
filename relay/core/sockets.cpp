// The relay's UDP sockets: one per channel, bound to consecutive ports. Bound
// to every address (0.0.0.0), a socket learns which local address each
// datagram arrived at (IP_PKTINFO) and answers from that address, so a member
// hears the relay from the address it sent to.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "core/loop.h"

namespace {

constexpr int kSocketBuffer = 1 << 20;  // [bytes] room for bursts of voice
constexpr int kRangeAttempts = 50;      // free ranges tried when basePort is 0

int BindChannel(uint32_t address, int port) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kSocketBuffer, sizeof kSocketBuffer);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSocketBuffer, sizeof kSocketBuffer);
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on);  // the kernel's drop count
  if (address == htonl(INADDR_ANY)) setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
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
  sockets.channels = 0;
  const int first = BindChannel(address, basePort);
  if (first < 0) return false;
  sockets.fd[0] = first;
  sockets.channels = 1;
  const int base = BoundPort(first);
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
    sockets.channels = c + 1;
  }
  return true;
}

constexpr size_t kControlSpace = CMSG_SPACE(sizeof(in_pktinfo));  // [bytes]
constexpr size_t kReceiveControlSpace = kControlSpace + CMSG_SPACE(sizeof(uint32_t));

// The local address a received datagram arrived at, 0 without IP_PKTINFO. It
// is the address a reply should come from: the destination of a unicast
// datagram, the interface's own address for a broadcast one. `drops`: the
// socket's count of datagrams the kernel dropped (SO_RXQ_OVFL), when given.
uint32_t ArrivedAt(msghdr& message, uint32_t* drops) {
  uint32_t local = 0;
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL) {
      memcpy(drops, CMSG_DATA(c), sizeof *drops);
    } else if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      in_pktinfo info;
      memcpy(&info, CMSG_DATA(c), sizeof info);
      local = info.ipi_spec_dst.s_addr;
    }
  }
  return local;
}

// Makes `message` go out from source address `local`, with `control` (kControlSpace bytes).
void SetSource(msghdr& message, uint8_t* control, uint32_t local) {
  message.msg_control = control;
  message.msg_controllen = kControlSpace;
  cmsghdr* c = CMSG_FIRSTHDR(&message);
  c->cmsg_level = IPPROTO_IP;
  c->cmsg_type = IP_PKTINFO;
  c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
  in_pktinfo info{};
  info.ipi_spec_dst.s_addr = local;
  memcpy(CMSG_DATA(c), &info, sizeof info);
}

}  // namespace

bool RelayOpenSockets(RelaySockets& sockets, uint32_t address, int basePort, int channels) {
  const int attempts = basePort == 0 ? kRangeAttempts : 1;
  for (int i = 0; i < attempts; ++i)
    if (OpenRange(sockets, address, basePort, channels)) return true;
  return false;
}

void RelayCloseSockets(RelaySockets& sockets) {
  for (int c = 0; c < sockets.channels; ++c) close(sockets.fd[c]);
  sockets.channels = 0;
}

bool RelaySendFromChannel(void* context, int channel, uint32_t local, uint32_t address,
                          uint16_t port, const uint8_t* data, int length) {
  const RelaySockets& sockets = *static_cast<const RelaySockets*>(context);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = address;
  to.sin_port = htons(port);
  iovec iov{const_cast<uint8_t*>(data), static_cast<size_t>(length)};
  alignas(cmsghdr) uint8_t control[kControlSpace] = {};
  msghdr message{};
  message.msg_name = &to;
  message.msg_namelen = sizeof to;
  message.msg_iov = &iov;
  message.msg_iovlen = 1;
  if (local != 0) SetSource(message, control, local);
  return sendmsg(sockets.fd[channel], &message, MSG_DONTWAIT) == length;
}

int RelayReceiveMany(int fd, RelayInbox& inbox, uint32_t drops) {
  sockaddr_in from[kRelayInbox];
  iovec iov[kRelayInbox];
  alignas(cmsghdr) uint8_t control[kRelayInbox][kReceiveControlSpace];
  mmsghdr messages[kRelayInbox];
  for (int i = 0; i < kRelayInbox; ++i) {
    iov[i] = iovec{inbox.data[i], sizeof inbox.data[i]};
    msghdr& m = messages[i].msg_hdr;
    m = msghdr{};
    m.msg_name = &from[i];
    m.msg_namelen = sizeof from[i];
    m.msg_iov = &iov[i];
    m.msg_iovlen = 1;
    m.msg_control = control[i];
    m.msg_controllen = sizeof control[i];
  }
  const int n = recvmmsg(fd, messages, kRelayInbox, MSG_DONTWAIT, nullptr);
  for (int i = 0; i < n; ++i) {
    inbox.local[i] = ArrivedAt(messages[i].msg_hdr, &drops);
    inbox.drops[i] = drops;
    inbox.length[i] = static_cast<int>(messages[i].msg_len);
    inbox.address[i] = from[i].sin_addr.s_addr;
    inbox.port[i] = ntohs(from[i].sin_port);
  }
  return n < 0 ? 0 : n;
}

namespace {

// Sends `data` (or a destination's own) to the `count` (up to kRelaySendBatch)
// destinations of `to`; one the socket refuses is skipped, the rest still go.
void SendBatch(int fd, RelayDestination* to, int count, const uint8_t* data, int length) {
  sockaddr_in address[kRelaySendBatch];
  iovec iov[kRelaySendBatch];
  alignas(cmsghdr) uint8_t control[kRelaySendBatch][kControlSpace];
  mmsghdr messages[kRelaySendBatch];
  for (int i = 0; i < count; ++i) {
    const uint8_t* bytes = to[i].data != nullptr ? to[i].data : data;
    iov[i] = iovec{const_cast<uint8_t*>(bytes), static_cast<size_t>(length)};
    address[i] = sockaddr_in{};
    address[i].sin_family = AF_INET;
    address[i].sin_addr.s_addr = to[i].address;
    address[i].sin_port = htons(to[i].port);
    msghdr& m = messages[i].msg_hdr;
    m = msghdr{};
    m.msg_name = &address[i];
    m.msg_namelen = sizeof address[i];
    m.msg_iov = &iov[i];
    m.msg_iovlen = 1;
    if (to[i].local != 0) {
      memset(control[i], 0, sizeof control[i]);
      SetSource(m, control[i], to[i].local);
    }
  }
  for (int i = 0; i < count;) {
    const int n = sendmmsg(fd, messages + i, static_cast<unsigned>(count - i), MSG_DONTWAIT);
    if (n <= 0) {
      to[i++].sent = false;
      continue;
    }
    for (int k = i; k < i + n; ++k) to[k].sent = messages[k].msg_len == static_cast<unsigned>(length);
    i += n;
  }
}

}  // namespace

void RelaySendManyFromChannel(void* context, int channel, RelayDestination* to, int count,
                              const uint8_t* data, int length) {
  const RelaySockets& sockets = *static_cast<const RelaySockets*>(context);
  for (int first = 0; first < count; first += kRelaySendBatch)
    SendBatch(sockets.fd[channel], to + first, std::min(kRelaySendBatch, count - first), data,
              length);
}

int64_t RelayNowMs() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}
