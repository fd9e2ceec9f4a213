// Fuzz target: the relay's datagram handler, its tick and its console lines,
// on a small table so that both member limits are reached. Records
// (records.h): control bit 7 = the bytes are an operator line; else bits 0-1
// pick one of four source addresses, bits 2-3 the channel, bits 4-6 one of
// eight ports. The first byte of the bytes is milliseconds since the record
// before (times 16), the rest the datagram or line.
#include <arpa/inet.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "records.h"
#include "core/relay.h"

namespace {

bool SendNowhere(void*, int, uint32_t, uint32_t, uint16_t, const uint8_t*, int) { return true; }

FILE* log;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  log = fopen("/dev/null", "w");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static RelayState state;
  RelayConfig config;
  config.channels = 4;
  config.expiryMs = 1000;
  config.maxMembers = 8;
  config.maxPerAddress = 3;
  config.probeIntervalMs = 300;
  config.logPackets = true;
  RelayInit(state, config, SendNowhere, nullptr, log);
  int64_t nowMs = 0;
  FuzzRecord record;
  while (NextRecord(data, size, record)) {
    if (record.length < 1) continue;
    nowMs += record.data[0] * 16;
    RelayTick(state, nowMs);
    const uint8_t* bytes = record.data + 1;
    const int length = record.length - 1;
    if (record.control & 0x80) {
      char line[256];
      const size_t n = length < 255 ? static_cast<size_t>(length) : 255;
      memcpy(line, bytes, n);
      line[n] = '\0';
      RelayConsoleLine(state, line);
      continue;
    }
    const uint32_t address = htonl(0x7F000001u + (record.control & 3));
    const int channel = (record.control >> 2) & 3;
    const uint16_t port = static_cast<uint16_t>(40000 + ((record.control >> 4) & 7));
    RelayDatagram(state, channel, 0, address, port, bytes, length, nowMs);
  }
  return 0;
}
