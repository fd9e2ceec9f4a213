// The relay's sockets and its event loop.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <mutex>

#include "keyed/keyed.h"
#include "core/relay.h"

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

// Datagrams taken from a socket in one call, with room allocated once.
constexpr int kRelayInbox = 64;
struct RelayInbox {
  uint8_t data[kRelayInbox][kRelayReceiveBytes];
  int length[kRelayInbox];
  uint32_t local[kRelayInbox], address[kRelayInbox];  // network order
  uint16_t port[kRelayInbox];
  uint32_t drops[kRelayInbox];
};

// Takes up to kRelayInbox waiting datagrams from `fd` without blocking; returns
// how many (0: none). Each comes with its source address:port (network order,
// host order) and the local address it arrived at (network order; 0 on a
// socket bound to one address). Entry i's `drops` is the number of datagrams
// the kernel had dropped at the socket since it was opened, as it stood at
// that datagram (it wraps); `drops` as given when the kernel does not say.
int RelayReceiveMany(int fd, RelayInbox& inbox, uint32_t drops);

// RelaySendFn over a RelaySockets: sends from the socket of the channel, from
// source address `local` when it is not 0.
bool RelaySendFromChannel(void* sockets, int channel, uint32_t local, uint32_t address,
                          uint16_t port, const uint8_t* data, int length);

// RelaySendManyFn over a RelaySockets: the destinations go out in sendmmsg
// calls of up to a few hundred datagrams.
void RelaySendManyFromChannel(void* sockets, int channel, RelayDestination* to, int count,
                              const uint8_t* data, int length);

// [ms] CLOCK_MONOTONIC, the time base of RelayDatagram and RelayTick.
int64_t RelayNowMs();

// [ms] The loop's tick: a tenth of the expiry or probe interval, 10 to 100 ms.
int64_t RelayTickPeriod(const RelayConfig& config);

enum RelayStop { kStopSignal, kStopQuit, kStopError };

// Serves the sockets until `stopFd` becomes readable (a signalfd or eventfd) or
// an operator line says "quit". `inputFd` carries operator lines (-1: none);
// its end of input is not a reason to stop.
RelayStop RelayRun(RelayState& state, const RelaySockets& sockets, int stopFd, int inputFd);

// Worker threads, each serving a share of the channels: channel c belongs to
// worker c % count, which alone touches its members.
struct RelayWorkers {
  int count = 1;
  RelayState state[kRelayMaxWorkers];
  std::mutex busy[kRelayMaxWorkers];  // state[w].busy
};

// Makes workers 1 .. count - 1 copies of worker 0's state, which is set up
// for serving (sends, keys) and has no members yet; all share its member table.
void RelayWorkersInit(RelayWorkers& workers, int count);

// RelayRun with a thread per worker. This thread reads the operator's lines
// (each handled by the worker of its channel) and publishes the status page.
// On return the threads have ended and worker 0's counters and member total
// are those of all workers.
RelayStop RelayRunWorkers(RelayWorkers& workers, const RelaySockets& sockets, int stopFd,
                          int inputFd);
