// Moving between a phonebook entry's own relay and its alternates.
#include "net/failover.h"

#include <arpa/inet.h>

#include <atomic>
#include <cstdio>

#include "directory/phonebook.h"
#include "net/keyed_client.h"
#include "net/packet.h"
#include "net/socket.h"

namespace {

// Written by the console (a selection) and the timer thread, read by the receive thread.
std::atomic<int> entryNow{0};
std::atomic<int> current{0};  // 0: the entry's own relay, k: alternate k
std::atomic<int64_t> sinceMs{0}, heardMs{-1}, ownHeardMs{-1};
int64_t askedMs = 0;  // timer thread only

// Relay k of the entry (0: its own server as a selection makes it current).
void RelayOf(int entry, int k, uint32_t& ip, uint16_t& port) {
  if (k == 0) return EntryServer(entry, ip, port);
  ip = listalternates[entry].relay[k - 1].ip;
  port = listalternates[entry].relay[k - 1].port;
}

const char* Text(uint32_t ip, uint16_t port, char* text, size_t size) {
  char dotted[INET_ADDRSTRLEN];
  in_addr a{};
  a.s_addr = ip;
  inet_ntop(AF_INET, &a, dotted, sizeof dotted);
  snprintf(text, size, "%s:%u", dotted, port);
  return text;
}

void MoveTo(int entry, int k, int64_t nowMs) {
  uint32_t ip = 0;
  uint16_t port = 0;
  RelayOf(entry, k, ip, port);
  char from[32], to[32];
  Text(IPservera.load(), PORT_prd.load(), from, sizeof from);
  Text(ip, port, to, sizeof to);
  if (k == 0)
    printf("relay %s answers again, back to it from %s\n", to, from);
  else
    printf("relay %s silent for %lld s, moving to %s\n", from,
           static_cast<long long>(kFailoverSilenceMs / 1000), to);
  LeaveChannel();
  IPservera = ip;
  PORT_prd = port;
  JoinChannel();
  current = k;
  sinceMs = nowMs;
  heardMs = -1;
}

// While away: a keep-alive to the own relay, whose answer brings the client back.
void AskOwn(int entry, int64_t nowMs) {
  if (nowMs - askedMs < kFailoverAskMs) return;
  askedMs = nowMs;
  uint32_t ip = 0;
  uint16_t port = 0;
  RelayOf(entry, 0, ip, port);
  uint8_t packet[kControlLength];
  BuildKeepAlive(packet);
  prDsocket(srv_socket, ip, static_cast<uint16_t>(port + kanal_PRD.load()), packet,
            kControlLength);
}

}  // namespace

FailoverMove FailoverDecide(int alternates, int current, int64_t nowMs, int64_t sinceMs,
                            int64_t heardMs, int64_t ownHeardMs) {
  if (alternates <= 0) return kFailoverStay;
  if (current != 0 && ownHeardMs > sinceMs) return kFailoverBack;
  const int64_t quietSince = heardMs > sinceMs ? heardMs : sinceMs;
  return nowMs - quietSince > kFailoverSilenceMs ? kFailoverNext : kFailoverStay;
}

void FailoverSelect(int entry, int64_t nowMs) {
  entryNow = entry;
  current = 0;
  sinceMs = nowMs;
  heardMs = -1;
  ownHeardMs = -1;
}

void FailoverHeard(uint32_t address, uint16_t port, int64_t nowMs) {
  if (address == IPservera.load(std::memory_order_relaxed) && port == DestinationPort()) {
    heardMs.store(nowMs, std::memory_order_relaxed);
    return;
  }
  if (current.load(std::memory_order_relaxed) == 0) return;
  uint32_t ip = 0;
  uint16_t base = 0;
  RelayOf(entryNow.load(std::memory_order_relaxed), 0, ip, base);
  if (address == ip && port == static_cast<uint16_t>(base + kanal_PRD.load()))
    ownHeardMs.store(nowMs, std::memory_order_relaxed);
}

void FailoverTick(int64_t nowMs) {
  const int entry = entryNow.load();
  const int alternates = listalternates[entry].count;
  // A keyed session belongs to one relay: keyed clients stay.
  if (alternates == 0 || MySave.PChannel.load() == 0 || KeyedClient()) return;
  const int k = current.load();
  switch (FailoverDecide(alternates, k, nowMs, sinceMs.load(), heardMs.load(), ownHeardMs.load())) {
    case kFailoverBack: return MoveTo(entry, 0, nowMs);
    case kFailoverNext: return MoveTo(entry, (k + 1) % (alternates + 1), nowMs);
    case kFailoverStay: break;
  }
  if (k != 0) AskOwn(entry, nowMs);
}
