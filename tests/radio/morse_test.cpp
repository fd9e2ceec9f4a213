// Morse code of the identification: element lengths on the PARIS timing,
// measured on the sound itself, at two speeds.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "morse_decode.h"
#include "radio/morse.h"

namespace {

// Call signs as the ITU table writes them, characters apart by spaces.
struct CallCase {
  const char* call;
  const char* code;
};
const CallCase kCalls[] = {
    {"N0CALL", "-. ----- -.-. .- .-.. .-.."},
    {"K1ABC", "-.- .---- .- -... -.-."},
    {"DL/W1AW", "-.. .-.. -..-. .-- .---- .- .--"},
    {"PARIS", ".--. .- .-. .. ..."},
    {"e5", ". ....."},
};

// The element lengths [dots] the code spells: tones of 1 and 3, gaps of 1
// inside a character and 3 between characters, after a lead gap of 3.
std::vector<MorseElement> Expected(const char* code) {
  std::vector<MorseElement> out = {{false, 3}};
  bool first = true;
  for (const char* c = code; *c != '\0'; ++c) {
    if (*c == ' ') {
      out.push_back({false, 3});
      first = true;
      continue;
    }
    if (!first) out.push_back({false, 1});
    out.push_back({true, *c == '-' ? 3 : 1});
    first = false;
  }
  return out;
}

int Units(const std::vector<MorseElement>& elements) {
  int units = 0;
  for (const MorseElement& e : elements) units += e.units;
  return units;
}

TEST(Morse, ElementsFollowTheCodeTable) {
  for (const CallCase& c : kCalls) {
    SCOPED_TRACE(c.call);
    MorseElement elements[kMaxMorseElements];
    const int count = MorseElements(c.call, elements);
    const std::vector<MorseElement> expected = Expected(c.code);
    ASSERT_EQ(count, static_cast<int>(expected.size()));
    for (int i = 0; i < count; ++i) {
      EXPECT_EQ(elements[i].tone, expected[i].tone) << "element " << i;
      EXPECT_EQ(elements[i].units, expected[i].units) << "element " << i;
    }
  }
}

TEST(Morse, ParisIsFiftyDotsWithItsWordSpace) {
  MorseElement elements[kMaxMorseElements];
  const int count = MorseElements("PARIS", elements);
  // 43 dots of the word, 7 of the word space that follows it; ours leads with 3.
  EXPECT_EQ(Units(std::vector<MorseElement>(elements, elements + count)) - 3 + 7, 50);
  EXPECT_DOUBLE_EQ(MorseDotMs(20), 60.0);
  EXPECT_DOUBLE_EQ(MorseDotMs(12), 100.0);
}

// The sound measured: every tone and gap as long as its element at the
// speed (the shaped edges move the threshold crossings by under 1 ms each),
// and the sound spells the call sign back.
TEST(Morse, TheSoundKeepsTheTimingAtTwoSpeeds) {
  static Sample sound[kMaxIdFrames * kFrameSamples];
  for (int32_t wpm : {20, 12}) {
    for (const CallCase& c : kCalls) {
      SCOPED_TRACE(std::string(c.call) + " at " + std::to_string(wpm) + " wpm");
      const int frames = MorseSound(c.call, wpm, 8000.0, sound, kMaxIdFrames);
      ASSERT_GT(frames, 0);
      const std::vector<MorseElement> expected = Expected(c.code);
      const double dotSamples = MorseDotMs(wpm) * 16;
      EXPECT_EQ(frames, static_cast<int>(std::ceil(Units(expected) * dotSamples / kFrameSamples)));
      const std::vector<ToneRun> runs = ToneRuns(sound, static_cast<long>(frames) * kFrameSamples);
      ASSERT_GE(runs.size(), expected.size());
      for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(runs[i].tone, expected[i].tone) << "run " << i;
        // A gap gains what the tones around it lose below the threshold.
        EXPECT_NEAR(runs[i].length, expected[i].units * dotSamples, 32) << "run " << i;
      }
      std::string upper = c.call;
      for (char& ch : upper) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
      EXPECT_EQ(DecodeMorse(runs, dotSamples), upper);
    }
  }
}

TEST(Morse, EdgesAreShapedAndTheToneIsNear800Hz) {
  static Sample sound[kMaxIdFrames * kFrameSamples];
  const int frames = MorseSound("T", 20, 8000.0, sound, kMaxIdFrames);
  ASSERT_GT(frames, 0);
  const long start = 3 * 960;  // after the lead gap
  // The first millisecond of a tone rises from silence: no step into full level.
  int early = 0;
  for (long i = start; i < start + 16; ++i) early = std::max(early, std::abs(static_cast<int>(sound[i])));
  EXPECT_LT(early, 800);
  int crossings = 0;
  for (long i = start + 1; i < start + 3 * 960; ++i) crossings += (sound[i - 1] < 0) != (sound[i] < 0);
  EXPECT_NEAR(crossings / 2 / 0.180, 800.0, 12.0);  // a dash is 180 ms at 20 wpm
}

TEST(Morse, CallSignsOfOtherCharactersAreRefused) {
  for (const char* call : {"", "N0-CALL", "N0 CALL", "ABCDEFGHIJK", "N0CALL;"}) {
    EXPECT_FALSE(ValidCallSign(call)) << call;
    MorseElement elements[kMaxMorseElements];
    EXPECT_EQ(MorseElements(call, elements), 0) << call;
  }
  EXPECT_TRUE(ValidCallSign("ABCDEFGHIJ"));
  EXPECT_TRUE(ValidCallSign("dl/w1aw"));
}

// The longest call sign of the slowest characters at the slowest speed fits.
TEST(Morse, TheLongestIdentificationFits) {
  static Sample sound[kMaxIdFrames * kFrameSamples];
  EXPECT_GT(MorseSound("0000000000", kMorseMinWpm, 8000.0, sound, kMaxIdFrames), 0);
  EXPECT_EQ(MorseSound("0000000000", kMorseMinWpm - 1, 8000.0, sound, kMaxIdFrames), 0);
}

}  // namespace
