// Fuzz target: the relay's keyed datagram path. Channel 0 is keyed, channel 1 open.
// Records (records.h): bits 0-1 pick one of four clients (ports), bit 2 the
// channel, bits 4-5 what the bytes become:
//   0  a datagram as it stands (forged, or junk),
//   1  an open datagram the client seals with its session (past the tag),
//   2  a hello of the client under the key (bytes[1] bit 0: authenticate),
//   3  the client's last sealed datagram once more, bit `bytes[1]` flipped.
// The first byte of the bytes is milliseconds since the record before (times
// 16). On the keyed channel the relay must never send an open datagram.
#include <arpa/inet.h>
#include <sodium.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "keyed/keyed.h"
#include "records.h"
#include "core/relay.h"

namespace {

constexpr int kClients = 4;
const uint8_t kKey[kKeyBytes] = {1, 2, 3, 4, 5, 6, 7, 8};

struct FuzzClient {
  uint8_t random[kRandomBytes];
  KeyedMode mode;
  bool helloOut;
  SessionKeys keys;
  bool on;
  uint32_t sent;
  uint8_t last[kMaxKeyedLength];
  int lastLength;
};

FuzzClient clients[kClients];
FILE* log;
uint64_t drawn;

uint16_t Port(int client) { return static_cast<uint16_t>(40000 + client); }

// The relay's randoms follow a counter: every run of an input is the same.
void CountingBytes(void* out, size_t size) {
  auto* bytes = static_cast<uint8_t*>(out);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(++drawn * 0x9E3779B1u >> 24);
}
uint32_t CountingRandom() {
  uint32_t v;
  CountingBytes(&v, sizeof v);
  return v;
}
const char* CountingName() { return "counting"; }
randombytes_implementation counting = {CountingName, CountingRandom, nullptr, nullptr,
                                       CountingBytes, nullptr};

bool Receive(void*, int channel, uint32_t, uint32_t, uint16_t port, const uint8_t* data,
             int length) {
  if (channel != 0) return true;
  if (length < kControlLength + kKeyedOverhead) abort();  // an open datagram on a keyed channel
  const int client = port - 40000;
  if (client < 0 || client >= kClients) return true;
  FuzzClient& c = clients[client];
  if (length == kHandshakeLength && c.helloOut &&
      CheckHandshake(kKey, kAnswer, data, length, c.random)) {
    DeriveSession(kKey, c.mode, c.random, HandshakeRandom(data), c.keys);
    c.on = true;
    c.sent = 0;
    c.helloOut = false;
  }
  return true;
}

void Hello(FuzzClient& c, const uint8_t* bytes, int length, uint8_t* out) {
  memset(c.random, 0, sizeof c.random);
  memcpy(c.random, bytes, static_cast<size_t>(length < kRandomBytes ? length : kRandomBytes));
  c.mode = length > 1 && (bytes[1] & 1) ? kModeAuthenticate : kModeEncrypt;
  c.helloOut = true;
  const uint8_t header[4] = {PKT_KEEPALIVE, 0, 0, 0};
  BuildHandshake(kKey, kHello, header, c.mode, c.random, nullptr, out);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  log = fopen("/dev/null", "w");
  randombytes_set_implementation(&counting);
  if (sodium_init() < 0) abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static RelayState state;
  RelayConfig config;
  config.channels = 2;
  config.expiryMs = 1000;
  config.maxMembers = 4;
  config.maxPerAddress = 3;
  config.probeIntervalMs = 300;
  config.logPackets = true;
  drawn = 0;
  memset(clients, 0, sizeof clients);
  RelayKeyedReset();
  RelaySetChannelKey(0, kKey);
  RelayInit(state, config, Receive, nullptr, log);
  RelayKeyedInit(state, Receive, nullptr);
  const uint32_t address = htonl(0x7F000001u);
  int64_t nowMs = 0;
  FuzzRecord record;
  uint8_t buffer[kMaxKeyedLength + 64];
  while (NextRecord(data, size, record)) {
    if (record.length < 1) continue;
    nowMs += record.data[0] * 16;
    RelayKeyedTick(state, nowMs);
    const uint8_t* bytes = record.data + 1;
    int length = record.length - 1;
    if (length > static_cast<int>(sizeof buffer) - kKeyedOverhead)
      length = static_cast<int>(sizeof buffer) - kKeyedOverhead;
    const int client = record.control & 3;
    const int channel = (record.control >> 2) & 1;
    FuzzClient& c = clients[client];
    switch ((record.control >> 4) & 3) {
      case 0: memcpy(buffer, bytes, static_cast<size_t>(length)); break;
      case 1:
        if (!c.on || length < kControlLength || length > kMaxPacketLength) continue;
        length = KeyedSeal(c.keys.up, ++c.sent, bytes, length, buffer);
        memcpy(c.last, buffer, static_cast<size_t>(length));
        c.lastLength = length;
        break;
      case 2:
        Hello(c, bytes, length, buffer);
        length = kHandshakeLength;
        break;
      default:
        if (c.lastLength == 0) continue;
        memcpy(buffer, c.last, static_cast<size_t>(c.lastLength));
        length = c.lastLength;
        if (record.length > 1 && bytes[0] != 0) buffer[(bytes[0] / 8) % length] ^= 1 << (bytes[0] % 8);
        break;
    }
    RelayKeyedDatagram(state, channel, 0, address, Port(client), buffer, length, nowMs);
  }
  RelayKeyedReset();
  return 0;
}
