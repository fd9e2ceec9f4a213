// A speech-like test signal: harmonics of a gliding pitch under a syllable envelope, 16 kHz.
#pragma once
#include <cmath>
#include <cstdint>
#include <vector>

// `frames` 20 ms frames: f0 glides 110 .. 190 Hz, harmonics up to 4 kHz fall
// at 6 dB per octave, four syllables a second with a little noise between.
inline std::vector<int16_t> VoicedSignal(int frames, double peak = 8000.0) {
  std::vector<int16_t> out(static_cast<size_t>(frames) * 320);
  double phase = 0.0;
  uint32_t noise = 12345;
  for (size_t n = 0; n < out.size(); ++n) {
    const double t = static_cast<double>(n) / 16000.0;
    const double f0 = 150.0 + 40.0 * std::sin(2 * M_PI * 0.7 * t);
    phase += 2 * M_PI * f0 / 16000.0;
    double v = 0.0;
    for (int h = 1; h * f0 < 4000.0; ++h) v += std::sin(h * phase + 0.3 * h) / h;
    const double envelope = 0.5 - 0.5 * std::cos(2 * M_PI * 4.0 * t);
    noise = noise * 1664525u + 1013904223u;
    const double hiss = (static_cast<double>(noise >> 8) / 16777216.0 - 0.5) * 0.02;
    out[n] = static_cast<int16_t>(peak * (0.5 * v * envelope + hiss));
  }
  return out;
}
