// The one UDP socket of the process and its four operations.
#pragma once
#include <cstdint>

// Opened by main before the threads start; -1 when it could not be opened.
extern int srv_socket;

// A UDP socket bound to `port` on every local address, broadcast allowed, the
// port not shared with any other socket; -1 on failure, with errno from the
// call that failed (socket or bind).
int opensocket(uint16_t port);
// One blocking receive. Returns the length (cut to `capacity`), or 0 for an
// error or an empty datagram; the source address is stored only for a datagram.
int prMsocket(void* buffer, int capacity, int socket, uint32_t* source);
// The same receive, telling the two apart: -1 for an error, 0 for an empty
// datagram (its source is stored), else the length cut to `capacity`; and
// kReceiveTimedOut when the socket's receive timeout passed without one.
// `port` (host order) may be nullptr.
constexpr int kReceiveTimedOut = -2;
int ReceiveDatagram(void* buffer, int capacity, int socket, uint32_t* source, uint16_t* port);
// A receive on `socket` waits at most `milliseconds`; returns -1 on failure.
int SetReceiveTimeout(int socket, int milliseconds);
// Sends one datagram to `address` (network order) at `port` (host order).
int prDsocket(int socket, uint32_t address, uint16_t port, const void* data, int length);
int closesocket(int socket);
