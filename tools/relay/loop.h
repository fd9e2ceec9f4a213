// The relay's sockets and its event loop.
#pragma once
#include <sys/types.h>

#include <cstdint>

#include "relay.h"

struct RelaySockets {
  int fd[kRelayMaxChannels];  // fd[c] listens on basePort + c
  int channels = 0;
  uint16_t basePort = 0;
};

// Binds one UDP socket per channel at `address` (network order), ports
// basePort .. basePort + channels - 1; basePort 0 lets the system choose a free
// range. Returns false (nothing left open) when a port cannot be bound.
bool RelayOpenSockets(RelaySockets& sockets, uint32_t address, int basePort, int channels);
void RelayCloseSockets(RelaySockets& sockets);

// Takes one waiting datagram from `fd` without blocking: its length (-1: none),
// its source address:port (network order, host order) and the local address it
// arrived at (network order; 0 on a socket bound to one address). `drops`
// becomes the number of datagrams the kernel has dropped at the socket since
// it was opened (it wraps; left as it is when the kernel does not say).
ssize_t RelayReceive(int fd, uint8_t* buffer, size_t size, uint32_t* local, uint32_t* address,
                     uint16_t* port, uint32_t* drops);

// RelaySendFn over a RelaySockets: sends from the socket of the channel, from
// source address `local` when it is not 0.
bool RelaySendFromChannel(void* sockets, int channel, uint32_t local, uint32_t address,
                          uint16_t port, const uint8_t* data, int length);

// [ms] CLOCK_MONOTONIC, the time base of RelayDatagram and RelayTick.
int64_t RelayNowMs();

enum RelayStop { kStopSignal, kStopQuit, kStopError };

// Serves the sockets until `stopFd` becomes readable (a signalfd or eventfd) or
// an operator line says "quit". `inputFd` carries operator lines (-1: none);
// its end of input is not a reason to stop.
RelayStop RelayRun(RelayState& state, const RelaySockets& sockets, int stopFd, int inputFd);
