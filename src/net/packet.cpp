// Packet lengths, the destination rule and the control packets.
#include "net/packet.h"

#include "directory/phonebook.h"
#include "net/keyed_client.h"
#include "net/socket.h"

// Answers what lengths and sample counts each packet type has, and builds and sends the client's
// packets to the current server. SendToServer is the common way out: it seals on a keyed client
// and then hands over to SendPlainToServer, which the keyed client also calls directly for bytes
// that are ready to go.
int VoicePacketLength(int type) {
  switch (type) {
    case PKT_16000_8: return 324;
    // Header plus samples: 4 + 320 samples of 2 bytes.
    case PKT_WAV_16000_16: return 644;
    case PKT_WAV_16000_G711: return 324;
    case PKT_WAV_8000_16: return 324;
    case PKT_WAV_8000_G711: return 164;
    case PKT_WAV_8000_8: return 164;
    default: return 0;
  }
}

int VoicePacketSamples(int type) {
  switch (type) {
    case PKT_16000_8:
    case PKT_WAV_16000_16:
    case PKT_WAV_16000_G711:
    case PKT_OPUS_16000: return 320;
    case PKT_WAV_8000_16:
    case PKT_WAV_8000_G711:
    case PKT_WAV_8000_8: return 160;
    default: return 0;
  }
}

// Asks for samples and not for the length, which is 0 for type 28 although it is voice.
bool IsVoiceType(int type) { return VoicePacketSamples(type) != 0; }

bool VoiceLengthFits(int type, int length) {
  if (type == PKT_OPUS_16000) return length >= kOpusMinLength && length <= kOpusMaxLength;
  // The test against 0 keeps an empty datagram of an unknown type from matching the 0 that stands
  // for no fixed length.
  return length == VoicePacketLength(type) && length != 0;
}

uint16_t DestinationPort() {
  return static_cast<uint16_t>(PORT_prd.load(std::memory_order_relaxed) +
                               kanal_PRD.load(std::memory_order_relaxed));
}

int SendToServer(const void* data, int length) {
  if (!KeyedClient()) return SendPlainToServer(data, length);
  uint8_t sealed[kMaxKeyedLength];
  const int n = KeyedClientSeal(static_cast<const uint8_t*>(data), length, sealed);
  // -1 tells the caller that nothing was sent because no session could seal it.
  return n > 0 ? SendPlainToServer(sealed, n) : -1;
}

int SendPlainToServer(const void* data, int length) {
  return prDsocket(srv_socket, IPservera.load(std::memory_order_relaxed), DestinationPort(), data,
                   length);
}

void BuildControl(uint8_t packet[kControlLength], uint8_t type, uint16_t value) {
  packet[0] = type;
  packet[1] = 0;
  WriteLe16(packet + 2, value);
}

void SendControl(uint8_t type, uint16_t value) {
  uint8_t packet[kControlLength];
  BuildControl(packet, type, value);
  SendToServer(packet, kControlLength);
}

void BuildKeepAlive(uint8_t packet[kControlLength]) {
  const uint16_t secret = kanal_Secret.load(std::memory_order_relaxed);
  if (secret != 0)
    BuildControl(packet, PKT_PRIVATE_KEEPALIVE, secret);
  else
    BuildControl(packet, PKT_KEEPALIVE, 0);
}

void LeaveChannel() {
  // Has to run before the destination changes, since SendControl reads it at the moment of
  // sending.
  if (MySave.PChannel.load(std::memory_order_relaxed) != 0) SendControl(PKT_LEAVE, 0);
}

void JoinChannel() {
  // Comes before the PChannel test so that the old session ends even when no channel is joined.
  if (KeyedClient()) return KeyedClientJoin();
  if (MySave.PChannel.load(std::memory_order_relaxed) == 0) return;
  uint8_t packet[kControlLength];
  BuildKeepAlive(packet);
  SendToServer(packet, kControlLength);
}
