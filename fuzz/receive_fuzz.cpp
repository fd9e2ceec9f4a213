// Fuzz target: the receive thread's datagram handler with slots, scales and
// settings as at start. Records (records.h): control bit 0 = from a stranger
// instead of the server, bits 1-7 = milliseconds since the datagram before
// (times 8); the bytes are the datagram.
#include <arpa/inet.h>

#include <cstdint>
#include <cstdio>

#include "audio/slots.h"
#include "config/settings.h"
#include "directory/phonebook.h"
#include "dsp/filterbank.h"
#include "net/receive.h"
#include "net/socket.h"
#include "quiet.h"
#include "records.h"
#include "shared/runstate.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  QuietOutput();
  PrepareFilterBank();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ResetRunState();
  ResetSettings();
  ResetDirectory();
  ResetSlots();
  InitSlots();
  srv_socket = -1;  // the join and probe answers fail with EBADF
  GetTelefonListFrom(nullptr);  // the built-in identity: channel 9
  IPservera = inet_addr("127.0.0.1");
  static ReceiveState state;
  state = ReceiveState{};
  const DatagramSource server{inet_addr("127.0.0.1"), 16000};
  const DatagramSource stranger{inet_addr("127.0.0.2"), 16000};
  int64_t nowMs = 1000000;
  FuzzRecord record;
  while (NextRecord(data, size, record)) {
    nowMs += (record.control >> 1) * 8;
    HandleDatagram(record.data, record.length, (record.control & 1) ? stranger : server, nowMs,
                   state);
    FlushReceiveNotices(state, nowMs);
  }
  return 0;
}
