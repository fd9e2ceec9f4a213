// The wire protocol: header, packet types, lengths and the destination rule.
#pragma once
#include <cstdint>

enum PacketType : uint8_t {
  PKT_KEEPALIVE = 0,
  PKT_LEAVE = 1,
  PKT_PRIVATE_KEEPALIVE = 7,
  PKT_16000_8 = 19,
  PKT_COMMAND = 20,
  PKT_WAV_16000_16 = 21,
  PKT_WAV_16000_G711 = 22,
  PKT_WAV_8000_16 = 25,
  PKT_WAV_8000_G711 = 26,
  PKT_WAV_8000_8 = 27,
  PKT_OPUS_16000 = 28,
  PKT_MEMBER_COUNT = 110,
};

// Opens every datagram; `value` is little-endian on the wire.
struct PacketHeader {
  uint8_t type;
  uint8_t channel;
  uint8_t value[2];
};
static_assert(sizeof(PacketHeader) == 4);

constexpr int kHeaderBytes = 4;
constexpr int kControlLength = 4;
constexpr int kCommandLength = 24;
constexpr int kMaxPacketLength = 644;  // type 21, the largest packet
// Type 28: a 2-byte little-endian sequence number (per sender, one step per
// 20 ms frame, wrapping), then one Opus packet of 1 to 400 bytes.
constexpr int kSequenceBytes = 2;
constexpr int kOpusMaxPacketBytes = 400;
constexpr int kOpusMinLength = kHeaderBytes + kSequenceBytes + 1;                    // 7
constexpr int kOpusMaxLength = kHeaderBytes + kSequenceBytes + kOpusMaxPacketBytes;  // 406

inline uint16_t ReadLe16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline void WriteLe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v & 0xFF);
  p[1] = static_cast<uint8_t>(v >> 8);
}

// Total length of a voice packet of `type`, 0 when it is no voice type or
// one of variable length (type 28).
int VoicePacketLength(int type);
// Whether `type` is a voice type, and whether `length` is a length it may have.
bool IsVoiceType(int type);
bool VoiceLengthFits(int type, int length);
// Samples per voice packet of `type` (320 or 160), 0 when it is no voice type.
int VoicePacketSamples(int type);

// Port of every packet sent: PORT_prd + kanal_PRD, kept to 16 bits.
uint16_t DestinationPort();
// Sends `length` bytes to IPservera at DestinationPort() through srv_socket,
// sealed on a keyed channel (nothing goes out while no session stands).
int SendToServer(const void* data, int length);
// The same, as the bytes stand.
int SendPlainToServer(const void* data, int length);
// Builds a 4-byte control packet: type, channel 0, value little-endian.
void BuildControl(uint8_t packet[kControlLength], uint8_t type, uint16_t value);
// Sends a 4-byte control packet to the current destination.
void SendControl(uint8_t type, uint16_t value);
// Join and keep-alive: type 7 with kanal_Secret when it is nonzero, else type 0.
void BuildKeepAlive(uint8_t packet[kControlLength]);
// Around a change of channel or server: the leave to the destination as it
// stands, and the join to the new one, each only while PChannel is nonzero.
void LeaveChannel();
void JoinChannel();
