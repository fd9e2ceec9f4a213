// Morse code for station identification: the elements of a call sign on the
// PARIS timing, and the call sign as a shaped tone, computed before start.
#pragma once
#include <cstdint>

#include "shared/frame.h"

constexpr int kCallSignSize = 11;   // 10 characters and the terminator
constexpr int32_t kMorseMinWpm = 10;
constexpr int32_t kMorseMaxWpm = 40;
constexpr int32_t kMorseDefaultWpm = 20;
constexpr double kMorseToneHz = 800.0;
constexpr int kMorseRate = 16000;   // the mixer's rate [Hz]

// Whether `call` is a call sign the client can send: 1 to 10 letters, digits and '/'.
bool ValidCallSign(const char* call);

// The length of one dot at `wpm` words a minute: PARIS is 50 dots long [ms].
inline double MorseDotMs(int32_t wpm) { return 1200.0 / wpm; }

// One element: a tone or a gap, `units` dots long.
struct MorseElement {
  bool tone;
  int units;
};

// The elements of the longest call sign: per character at most 5 tones and
// 5 gaps, and a lead gap.
constexpr int kMaxMorseElements = (kCallSignSize - 1) * 10 + 1;

// The elements of `call`: a lead gap of 3 dots (a character space, so the
// call stands apart from what plays before it), then per character its dots
// (1) and dashes (3) with gaps of 1 between them and 3 between characters.
// Returns how many; 0 for a call sign ValidCallSign refuses.
int MorseElements(const char* call, MorseElement elements[kMaxMorseElements]);

// The most 16 kHz frames an identification can take: 10 characters of at
// most 22 dots (a digit 0 and its character space) and the lead, at the slowest speed.
constexpr int kMaxIdFrames =
    static_cast<int>(((kCallSignSize - 1) * 22 + 3) * 1200 / kMorseMinWpm / 20) + 1;

// `samples` of a tone of `hz` at `peak` into `out` at 16 kHz, its edges a
// raised cosine of 5 ms inside its length, so that it starts and ends without a click.
void ShapedTone(double hz, double peak, long samples, Sample* out);

// Writes the tone of `call` at `wpm` into `out` (16 kHz, whole frames, the
// last one padded with silence): kMorseToneHz at `peak`, each tone's edges a
// raised cosine of 5 ms inside its length. Returns the frames, 0 when refused.
int MorseSound(const char* call, int32_t wpm, double peak, Sample* out, int capacityFrames);
