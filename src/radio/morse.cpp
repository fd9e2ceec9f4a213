// Morse code for station identification: element timing and the shaped tone.
#include "radio/morse.h"

#include <cctype>
#include <cmath>
#include <cstring>

namespace {

constexpr double kEdgeMs = 5.0;  // raised-cosine rise and fall [ms]
constexpr int kLeadUnits = 3;
constexpr int kCharacterGapUnits = 3;

struct MorseCode {
  char character;
  const char* code;
};

// No code is longer than five elements, and kMaxMorseElements relies on that: five tones, four
// gaps inside the character and the gap before it fill its ten slots. A longer code here could
// overrun the array in MorseSound.
constexpr MorseCode kCodes[] = {
    {'A', ".-"},    {'B', "-..."},  {'C', "-.-."},  {'D', "-.."},   {'E', "."},
    {'F', "..-."},  {'G', "--."},   {'H', "...."},  {'I', ".."},    {'J', ".---"},
    {'K', "-.-"},   {'L', ".-.."},  {'M', "--"},    {'N', "-."},    {'O', "---"},
    {'P', ".--."},  {'Q', "--.-"},  {'R', ".-."},   {'S', "..."},   {'T', "-"},
    {'U', "..-"},   {'V', "...-"},  {'W', ".--"},   {'X', "-..-"},  {'Y', "-.--"},
    {'Z', "--.."},  {'0', "-----"}, {'1', ".----"}, {'2', "..---"}, {'3', "...--"},
    {'4', "....-"}, {'5', "....."}, {'6', "-...."}, {'7', "--..."}, {'8', "---.."},
    {'9', "----."}, {'/', "-..-."},
};

const char* CodeOf(char c) {
  // toupper is undefined for a negative char, hence the cast; lower case thus finds the same code.
  const char upper = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  for (const MorseCode& m : kCodes)
    if (m.character == upper) return m.code;
  return nullptr;
}

// Rises 0 -> 1 over [0, width] along half a cosine.
double RaisedCosine(double t, double width) {
  return t >= width ? 1.0 : 0.5 - 0.5 * std::cos(M_PI * t / width);
}

}  // namespace

bool ValidCallSign(const char* call) {
  const size_t length = strlen(call);
  if (length == 0 || length > kCallSignSize - 1) return false;
  for (size_t i = 0; i < length; ++i)
    if (CodeOf(call[i]) == nullptr) return false;
  return true;
}

int MorseElements(const char* call, MorseElement elements[kMaxMorseElements]) {
  // Refusing here bounds the count and guarantees that CodeOf finds a code for every character
  // below.
  if (!ValidCallSign(call)) return 0;
  int count = 0;
  elements[count++] = {false, kLeadUnits};
  for (const char* c = call; *c != '\0'; ++c) {
    if (c != call) elements[count++] = {false, kCharacterGapUnits};
    for (const char* e = CodeOf(*c); *e != '\0'; ++e) {
      // CodeOf returns the table's own pointer, so this comparison is false only at the
      // character's first element. "EA" gives gap 3, tone 1, gap 3, tone 1, gap 1, tone 3.
      if (e != CodeOf(*c)) elements[count++] = {false, 1};
      elements[count++] = {true, *e == '-' ? 3 : 1};
    }
  }
  return count;
}

void ShapedTone(double hz, double peak, long samples, Sample* out) {
  const double edge = kEdgeMs / 1000.0;
  const double seconds = static_cast<double>(samples) / kMorseRate;
  for (long i = 0; i < samples; ++i) {
    const double t = static_cast<double>(i) / kMorseRate;
    // The second factor mirrors the rise at the end. A tone shorter than two edges would not reach
    // `peak`; the shortest dot, at 40 wpm, lasts 30 ms.
    const double envelope = RaisedCosine(t, edge) * RaisedCosine(seconds - t, edge);
    out[i] = static_cast<Sample>(std::lround(peak * envelope * std::sin(2 * M_PI * hz * t)));
  }
}

int MorseSound(const char* call, int32_t wpm, double peak, Sample* out, int capacityFrames) {
  MorseElement elements[kMaxMorseElements];
  const int count = MorseElements(call, elements);
  if (count == 0 || wpm < kMorseMinWpm || wpm > kMorseMaxWpm) return 0;
  // Kept fractional so that rounding happens once per element: at 35 wpm a dot is 548.57 samples
  // and a dash 1646, not three times 549.
  const double dotSamples = MorseDotMs(wpm) * kMorseRate / 1000.0;
  const long capacity = static_cast<long>(capacityFrames) * kFrameSamples;
  long at = 0;
  for (int k = 0; k < count; ++k) {
    const long length = std::lround(elements[k].units * dotSamples);
    // Checked before each write. A refusal here leaves the earlier elements in `out`, so only the
    // returned count tells whether the sound is usable.
    if (at + length > capacity) return 0;
    if (elements[k].tone)
      ShapedTone(kMorseToneHz, peak, length, out + at);
    else
      memset(out + at, 0, sizeof(Sample) * static_cast<size_t>(length));
    at += length;
  }
  // Rounded up to whole frames; the padding still fits, because `capacity` is itself a whole
  // number of frames.
  const int frames = static_cast<int>((at + kFrameSamples - 1) / kFrameSamples);
  memset(out + at, 0, sizeof(Sample) * static_cast<size_t>(static_cast<long>(frames) * kFrameSamples - at));
  return frames;
}
