// UDP socket operations.
#include "net/socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

int srv_socket = -1;

int opensocket(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return -1;
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
  // No SO_REUSEADDR: on Linux it would let a second instance, or any local
  // user's socket with the option, bind this UDP port too and take the
  // datagrams meant for the client. A datagram socket has no TIME_WAIT to
  // wait out, so a restart does not need it.
  struct sockaddr_in address;
  memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(port);
  if (bind(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address) < 0) {
    const int error = errno;  // the caller reports why bind failed
    close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

int ReceiveDatagram(void* buffer, int capacity, int socket, uint32_t* source, uint16_t* port) {
  struct sockaddr_in from;
  socklen_t fromLength = sizeof from;
  const ssize_t n = recvfrom(socket, buffer, static_cast<size_t>(capacity), 0,
                             reinterpret_cast<struct sockaddr*>(&from), &fromLength);
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? kReceiveTimedOut : -1;
  if (source != nullptr) *source = from.sin_addr.s_addr;
  if (port != nullptr) *port = ntohs(from.sin_port);
  return static_cast<int>(n);
}

int SetReceiveTimeout(int socket, int milliseconds) {
  struct timeval timeout;
  timeout.tv_sec = milliseconds / 1000;
  timeout.tv_usec = (milliseconds % 1000) * 1000;
  return setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) < 0 ? -1 : 0;
}

int prMsocket(void* buffer, int capacity, int socket, uint32_t* source) {
  // An empty datagram leaves the source alone, as an error does.
  uint32_t from = 0;
  const int n = ReceiveDatagram(buffer, capacity, socket, &from, nullptr);
  if (n <= 0) return 0;
  if (source != nullptr) *source = from;
  return n;
}

int prDsocket(int socket, uint32_t address, uint16_t port, const void* data, int length) {
  struct sockaddr_in to;
  memset(&to, 0, sizeof to);
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = address;
  to.sin_port = htons(port);
  return static_cast<int>(sendto(socket, data, static_cast<size_t>(length), 0,
                                 reinterpret_cast<const struct sockaddr*>(&to), sizeof to));
}

int closesocket(int socket) { return close(socket); }
