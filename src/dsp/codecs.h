// Per-sample conversions: filter input, mu-law, 8-bit linear.
#pragma once
#include <cstdint>

extern const int16_t b711[256];     // mu-law decoder, indexed by code
extern const uint8_t s711[65536];   // mu-law encoder, indexed by the sample's 16-bit pattern

// A sample as filter input: s / 32767.0 in single precision.
inline float normalise(int16_t s) { return static_cast<float>(s) / 32767.0f; }

inline uint8_t ulaw_encode(int16_t s) { return s711[static_cast<uint16_t>(s)]; }
inline int16_t ulaw_decode(uint8_t code) { return b711[code]; }
// Sample / 256.0 in single precision, truncated toward zero, low 8 bits.
uint8_t lin8_encode(int16_t s);
// The byte as signed 8-bit, times 256.
inline int16_t lin8_decode(uint8_t byte) {
  return static_cast<int16_t>(static_cast<int8_t>(byte) * 256);
}
