// G.711 mu-law tables and the 8-bit linear encoder.
#include "dsp/codecs.h"

#include <array>

#include "dsp/tablefill.h"

namespace {

// G.711 mu-law expansion of one code.
constexpr int16_t UlawExpand(int code) {
  const int c = ~code & 0xFF;
  int t = ((c & 0x0F) << 3) + 132;
  t <<= (c & 0x70) >> 4;
  return static_cast<int16_t>((c & 0x80) != 0 ? 132 - t : t - 132);
}

// G.711 mu-law compression of one sample: 14-bit magnitude, bias 33,
// segment by the first end (64 << g) - 1 that holds it.
constexpr uint8_t UlawCompress(int16_t s) {
  int p = s >> 2;  // arithmetic: -1 .. -4 give -1
  int mask = 0xFF;
  if (p < 0) {
    p = -p;
    mask = 0x7F;
  }
  if (p > 8159) p = 8159;
  p += 33;
  if (p > 0x1FFF) return static_cast<uint8_t>(0x7F ^ mask);
  int g = 0;
  while (p > (64 << g) - 1) ++g;
  return static_cast<uint8_t>(((g << 4) | ((p >> (g + 1)) & 0x0F)) ^ mask);
}

constexpr std::array<int16_t, 256> MakeDecoder() {
  std::array<int16_t, 256> table{};
  for (int code = 0; code < 256; ++code) table[code] = UlawExpand(code);
  return table;
}

// Indexed by the sample's 16-bit pattern: 32768 .. 65535 are -32768 .. -1.
constexpr std::array<uint8_t, 65536> MakeEncoder() {
  std::array<uint8_t, 65536> table{};
  for (int pattern = 0; pattern < 65536; ++pattern) {
    table[pattern] = UlawCompress(static_cast<int16_t>(pattern < 32768 ? pattern : pattern - 65536));
  }
  return table;
}

constexpr std::array<int16_t, 256> kDecoder = MakeDecoder();
constexpr std::array<uint8_t, 65536> kEncoder = MakeEncoder();

}  // namespace

constinit const int16_t b711[256] = {PTT_TABLE_256(kDecoder, 0)};
constinit const uint8_t s711[65536] = {PTT_TABLE_65536(kEncoder, 0)};

uint8_t lin8_encode(int16_t s) {
  const auto high = static_cast<int32_t>(static_cast<float>(s) / 256.0f);  // toward zero
  return static_cast<uint8_t>(high & 0xFF);
}
