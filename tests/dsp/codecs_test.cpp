// mu-law against python's audioop, the 8-bit linear codec and the filter input.
#include "dsp/codecs.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

namespace {

// Checks the sample codecs over their whole input range where that is cheap, and at hand-picked
// edge values elsewhere. The mu-law comparisons walk every 16-bit pattern and every code against a
// reference file, which each of the two tests reads for itself; the other tests need no file.
// AsSample links the loops to the samples, since the encoder part of the file is indexed by bit
// pattern and not by signed value.
constexpr int kPatterns = 65536;
constexpr int kCodes = 256;

// The reference file: 65536 codes by 16-bit pattern, then 256 samples int16 LE.
std::vector<uint8_t> ReadReference() {
  std::vector<uint8_t> bytes(kPatterns + 2 * kCodes);
  FILE* file = fopen(ULAW_REFERENCE, "rb");
  if (file == nullptr) return {};
  const size_t got = fread(bytes.data(), 1, bytes.size(), file);
  fclose(file);
  // A short file counts as unreadable, so the callers' single empty check covers both a missing
  // and a truncated reference.
  if (got != bytes.size()) return {};
  return bytes;
}

// Reinterprets the pattern as two's complement: 32767 stays as it is, 32768 becomes -32768 and
// 65535 becomes -1.
int16_t AsSample(int pattern) { return static_cast<int16_t>(pattern < 32768 ? pattern : pattern - 65536); }

TEST(Ulaw, EncoderAgreesWithAudioopOnEverySample) {
  const std::vector<uint8_t> reference = ReadReference();
  ASSERT_FALSE(reference.empty()) << "cannot read " << ULAW_REFERENCE;
  int mismatches = 0;
  for (int pattern = 0; pattern < kPatterns; ++pattern) {
    if (ulaw_encode(AsSample(pattern)) == reference[pattern]) continue;
    // Lists the first ten mismatches only; the count checked after the loop still covers them all.
    if (++mismatches <= 10) ADD_FAILURE() << "sample " << AsSample(pattern);
  }
  EXPECT_EQ(mismatches, 0);
}

TEST(Ulaw, DecoderAgreesWithAudioopOnEveryCode) {
  const std::vector<uint8_t> reference = ReadReference();
  ASSERT_FALSE(reference.empty()) << "cannot read " << ULAW_REFERENCE;
  for (int code = 0; code < kCodes; ++code) {
    // Samples start after the 65536 codes, two bytes each, so code 0x80 is read at 65536 + 256 =
    // 65792.
    const uint8_t* le = &reference[kPatterns + 2 * code];
    const auto expected = static_cast<int16_t>(le[0] | (le[1] << 8));
    EXPECT_EQ(ulaw_decode(static_cast<uint8_t>(code)), expected) << "code " << code;
  }
}

// Every code but the second zero (0x7F) survives decode and encode again.
TEST(Ulaw, DecodedCodesEncodeBack) {
  for (int code = 0; code < kCodes; ++code) {
    const uint8_t expected = code == 0x7F ? 0xFF : static_cast<uint8_t>(code);
    EXPECT_EQ(ulaw_encode(ulaw_decode(static_cast<uint8_t>(code))), expected) << "code " << code;
  }
}

TEST(Ulaw, NamedCases) {
  const struct {
    int16_t sample;
    uint8_t code;
  } encodes[] = {{0, 0xFF}, {1, 0xFF}, {-1, 0x7E}, {32767, 0x80}, {-32768, 0x00}};
  for (const auto& c : encodes) EXPECT_EQ(ulaw_encode(c.sample), c.code) << "sample " << c.sample;
  const struct {
    uint8_t code;
    int16_t sample;
  } decodes[] = {{0x00, -32124}, {0x80, 32124}, {0x7F, 0}, {0xFF, 0}};
  for (const auto& c : decodes) EXPECT_EQ(ulaw_decode(c.code), c.sample) << "code " << int{c.code};
}

TEST(Linear8, NamedCases) {
  // Magnitudes below 256 collapse to 0. The negative cases pin the rounding: -257 / 256 truncates
  // to -1, byte 0xFF, where an arithmetic shift would give -2, byte 0xFE.
  const struct {
    int16_t sample;
    uint8_t byte;
  } encodes[] = {{255, 0x00}, {-255, 0x00}, {256, 0x01}, {-256, 0xFF},
                 {32767, 0x7F}, {-32768, 0x80}, {0, 0x00}, {-257, 0xFF}, {-512, 0xFE}};
  for (const auto& c : encodes) EXPECT_EQ(lin8_encode(c.sample), c.byte) << "sample " << c.sample;
  const struct {
    uint8_t byte;
    int16_t sample;
  } decodes[] = {{0x7F, 32512}, {0x80, -32768}, {0xFF, -256}, {0x00, 0}, {0x01, 256}};
  for (const auto& c : decodes) EXPECT_EQ(lin8_decode(c.byte), c.sample) << "byte " << int{c.byte};
}

// Dividing by 256 is exact in single precision, so the encoder must agree
// with integer division (which truncates toward zero) on every sample.
TEST(Linear8, EncoderIsTheHighByteTowardZero) {
  for (int pattern = 0; pattern < kPatterns; ++pattern) {
    const int16_t s = AsSample(pattern);
    ASSERT_EQ(lin8_encode(s), static_cast<uint8_t>((s / 256) & 0xFF)) << "sample " << s;
  }
}

// Holds without exception because decoded values are multiples of 256, so the encoder has no
// remainder to drop.
TEST(Linear8, DecodedBytesEncodeBack) {
  for (int byte = 0; byte < 256; ++byte) {
    EXPECT_EQ(lin8_encode(lin8_decode(static_cast<uint8_t>(byte))), byte) << "byte " << byte;
  }
}

TEST(Normalise, DividesBy32767InSinglePrecision) {
  EXPECT_EQ(normalise(32767), 1.0f);
  EXPECT_EQ(normalise(0), 0.0f);
  // The lowest sample lands just below -1, so filter inputs are not confined to [-1, 1].
  EXPECT_EQ(normalise(-32768), -32768.0f / 32767.0f);
  EXPECT_NEAR(normalise(-32768), -1.0000305, 1e-7);
}

}  // namespace
