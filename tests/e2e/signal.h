// Test signals and their comparison: what one client captured against what another played.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

using Samples = std::vector<int16_t>;

// `seconds` of a sum of tones at `rate` [Hz], amplitude `peak`, after `leadSeconds` of silence.
Samples Tones(int rate, double leadSeconds, double seconds, const std::vector<double>& frequencies,
              double peak);
// Interleaves a mono signal into `channels` equal channels.
Samples Interleave(const Samples& mono, int channels);
// The first channel of an interleaved signal.
Samples FirstChannel(const Samples& interleaved, int channels);
void WriteRaw(const std::string& path, const Samples& samples);
Samples ReadRaw(const std::string& path);

struct Alignment {
  bool found = false;        // both signals have an onset
  long lag = 0;              // [samples] where `reference` sample 0 lies in `heard`; may be
                             // negative when the listener's device started after the talker's
  double correlation = 0.0;  // normalised correlation of the aligned overlap
};
// Finds `reference` (mono, same rate) in `heard` by its onset and refines the
// lag by correlation within +-`search` samples.
Alignment Align(const Samples& reference, const Samples& heard, long search = 400);
// Cuts the span of `reference` from `firstSample` on into windows of `window`
// samples, finds each in `heard` within +-`search` samples of `lag`, and returns
// the median of the windows' correlations: one lost or late frame shifts the
// rest of a recording without lowering this figure.
double MedianWindowCorrelation(const Samples& reference, const Samples& heard, long lag, long firstSample,
                               long lastSample, long window, long search);
// Level [dB re full scale] of the tone `hz` in samples [from, to) of a signal at `rate`, by Goertzel.
double ToneLevel(const Samples& s, size_t from, size_t to, double hz, int rate);
// Index of the first sample whose magnitude reaches `threshold`; -1 if none.
long Onset(const Samples& s, int threshold);

// Silent stretches within a played spurt: from its first sound to its last,
// runs of at least `holeSamples` below `quiet`.
struct Holes {
  long span = 0;     // [samples] from the first sound to the last
  long silent = 0;   // [samples] in such runs within the span
};
Holes FindHoles(const Samples& heard, int quiet, long holeSamples);
