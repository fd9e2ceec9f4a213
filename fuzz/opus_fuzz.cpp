// Fuzz target: the Opus format from the receive thread's handler through the
// mixer's decoding. Records (records.h): control bits 0-1 = mixer cycles
// after the datagram, bit 2 = JitterAdapt, bits 3-7 = milliseconds since the
// datagram before (times 4); the bytes are the sender id's low byte, the
// sequence number (little-endian) and the Opus packet, sent as a type-28
// datagram on channel 9 (cut to 644 bytes as the receive buffer cuts).
#include <arpa/inet.h>

#include <cstdint>
#include <cstring>

#include "audio/mixer.h"
#include "audio/opus_playout.h"
#include "audio/slots.h"
#include "config/settings.h"
#include "directory/phonebook.h"
#include "dsp/filterbank.h"
#include "dsp/opuscodec.h"
#include "net/packet.h"
#include "net/receive.h"
#include "net/socket.h"
#include "quiet.h"
#include "records.h"
#include "shared/runstate.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  QuietOutput();
  PrepareFilterBank();
  OpusSetup(24, 10, 5, kSlotCount);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ResetRunState();
  ResetSettings();
  ResetDirectory();
  ResetSlots();
  for (int k = 0; k < kSlotCount; ++k) ResetPlayout(k);
  srv_socket = -1;
  GetTelefonListFrom(nullptr);  // the built-in identity: channel 9
  IPservera = inet_addr("127.0.0.1");
  static ReceiveState state;
  static MixerState mixer;
  state = ReceiveState{};
  mixer = MixerState{};
  const DatagramSource server{inet_addr("127.0.0.1"), 16000};
  int64_t nowMs = 1000000;
  FuzzRecord record;
  while (NextRecord(data, size, record)) {
    nowMs += (record.control >> 3) * 4;
    JitterAdapt = (record.control >> 2) & 1;
    uint8_t datagram[kMaxPacketLength] = {PKT_OPUS_16000, 9, 0, 0};
    const int body = record.length < kMaxPacketLength - 3 ? record.length : kMaxPacketLength - 3;
    if (body > 0) datagram[2] = record.data[0];
    if (body > 1) memcpy(datagram + kHeaderBytes, record.data + 1, static_cast<size_t>(body - 1));
    HandleDatagram(datagram, body + 3, server, nowMs, state);
    for (int cycle = 0; cycle < (record.control & 3); ++cycle) {
      Sample mixed[kFrameSamples];
      MixCycle(mixer, mixed);
    }
  }
  return 0;
}
