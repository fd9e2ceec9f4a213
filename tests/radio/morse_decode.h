// Reads Morse code back from a recording: the runs of tone and silence of its
// envelope, and the characters they spell, from an independent code table.
#pragma once
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

struct ToneRun {
  bool tone;
  long start, length;  // [samples]
};

// Runs of `s` where the magnitude reaches `threshold` (tone) or not; a dip
// shorter than `bridge` samples inside a tone (its zero crossings) is tone.
inline std::vector<ToneRun> ToneRuns(const int16_t* s, long n, int threshold = 400, long bridge = 32) {
  std::vector<ToneRun> runs;
  long lastOn = -1;
  for (long i = 0; i < n; ++i) {
    if (std::abs(static_cast<int>(s[i])) < threshold) continue;
    if (lastOn >= 0 && i - lastOn <= bridge) {
      runs.back().length = i + 1 - runs.back().start;
    } else {
      const long gapStart = lastOn < 0 ? 0 : lastOn + 1;
      if (i > gapStart) runs.push_back({false, gapStart, i - gapStart});
      runs.push_back({true, i, 1});
    }
    lastOn = i;
  }
  const long tail = lastOn < 0 ? 0 : lastOn + 1;
  if (n > tail) runs.push_back({false, tail, n - tail});
  return runs;
}

// The characters of tones in `runs` at `dotSamples` a dot: a tone under two
// dots is a dot, else a dash; a gap of two dots or more ends a character.
inline std::string DecodeMorse(const std::vector<ToneRun>& runs, double dotSamples) {
  static const char* const kTable[][2] = {
      {"A", ".-"},    {"B", "-..."},  {"C", "-.-."},  {"D", "-.."},   {"E", "."},
      {"F", "..-."},  {"G", "--."},   {"H", "...."},  {"I", ".."},    {"J", ".---"},
      {"K", "-.-"},   {"L", ".-.."},  {"M", "--"},    {"N", "-."},    {"O", "---"},
      {"P", ".--."},  {"Q", "--.-"},  {"R", ".-."},   {"S", "..."},   {"T", "-"},
      {"U", "..-"},   {"V", "...-"},  {"W", ".--"},   {"X", "-..-"},  {"Y", "-.--"},
      {"Z", "--.."},  {"0", "-----"}, {"1", ".----"}, {"2", "..---"}, {"3", "...--"},
      {"4", "....-"}, {"5", "....."}, {"6", "-...."}, {"7", "--..."}, {"8", "---.."},
      {"9", "----."}, {"/", "-..-."}};
  std::string text, symbol;
  auto flush = [&] {
    if (symbol.empty()) return;
    std::string c = "?";
    for (const auto& entry : kTable)
      if (symbol == entry[1]) c = entry[0];
    text += c;
    symbol.clear();
  };
  for (const ToneRun& r : runs) {
    if (r.tone)
      symbol += r.length < 2 * dotSamples ? '.' : '-';
    else if (r.length >= 2 * dotSamples)
      flush();
  }
  flush();
  return text;
}
