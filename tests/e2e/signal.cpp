// Test signals and their alignment.
#include "signal.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>

// Builds tone signals, carries them to and from raw 16-bit files, and measures how well a
// recording matches what was played. Onset underlies both FindHoles and Align: they start from the
// first loud sample and return a default result when there is none. Align's lag is the starting
// point MedianWindowCorrelation takes, and both score through Correlation, where sample i of the
// reference meets sample i + lag of the recording. No state is kept between calls.
Samples Tones(int rate, double leadSeconds, double seconds, const std::vector<double>& frequencies,
              double peak) {
  const long lead = std::lround(leadSeconds * rate), length = std::lround(seconds * rate);
  Samples s(static_cast<size_t>(lead + length), 0);
  for (long i = 0; i < length; ++i) {
    double v = 0;
    for (size_t k = 0; k < frequencies.size(); ++k)
      v += std::sin(2 * M_PI * frequencies[k] * i / rate + 0.7 * static_cast<double>(k));
    // Dividing by the number of tones keeps the sum within +-peak even where all tones crest
    // together.
    s[static_cast<size_t>(lead + i)] = static_cast<int16_t>(std::lround(peak * v / frequencies.size()));
  }
  return s;
}

Samples Interleave(const Samples& mono, int channels) {
  Samples out;
  for (int16_t v : mono)
    for (int c = 0; c < channels; ++c) out.push_back(v);
  return out;
}

Samples FirstChannel(const Samples& interleaved, int channels) {
  Samples out;
  for (size_t i = 0; i < interleaved.size(); i += static_cast<size_t>(channels)) out.push_back(interleaved[i]);
  return out;
}

void WriteRaw(const std::string& path, const Samples& samples) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(samples.size() * 2));
}

Samples ReadRaw(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // An odd last byte is dropped, and a file that cannot be opened gives an empty signal.
  Samples s(bytes.size() / 2);
  // Low byte first: 0x34 0x12 gives 0x1234. Going through uint8_t stops a byte of 0x80 or more
  // from sign-extending over the other half.
  for (size_t i = 0; i < s.size(); ++i)
    s[i] = static_cast<int16_t>(static_cast<uint8_t>(bytes[2 * i]) | (static_cast<uint8_t>(bytes[2 * i + 1]) << 8));
  return s;
}

long Onset(const Samples& s, int threshold) {
  for (size_t i = 0; i < s.size(); ++i)
    if (std::abs(s[i]) >= threshold) return static_cast<long>(i);
  return -1;
}

Holes FindHoles(const Samples& heard, int quiet, long holeSamples) {
  Holes h;
  const long first = Onset(heard, quiet);
  if (first < 0) return h;
  long last = static_cast<long>(heard.size()) - 1;
  while (last > first && std::abs(heard[static_cast<size_t>(last)]) < quiet) --last;
  // Both ends count: with quiet 100 and holeSamples 3, the signal 0, 500, 0, 0, 0, 500, 0 runs
  // from index 1 to 5, so span is 5 and silent 3.
  h.span = last - first + 1;
  long run = 0;
  for (long i = first; i <= last; ++i) {
    if (std::abs(heard[static_cast<size_t>(i)]) < quiet) {
      ++run;
      continue;
    }
    // A run is booked when a loud sample ends it. The sample at `last` is loud, so no run is left
    // open after the loop.
    if (run >= holeSamples) h.silent += run;
    run = 0;
  }
  return h;
}

namespace {

// Correlation of a[begin, end) with b shifted by lag.
double Correlation(const Samples& a, const Samples& b, long lag, size_t begin, size_t end) {
  double ab = 0, aa = 0, bb = 0;
  for (size_t i = begin; i < end && i < a.size(); ++i) {
    const long j = static_cast<long>(i) + lag;
    // Pairs outside b are left out of all three sums, so a partial overlap is normalised by its
    // own energy.
    if (j < 0 || j >= static_cast<long>(b.size())) continue;
    ab += double(a[i]) * b[static_cast<size_t>(j)];
    aa += double(a[i]) * a[i];
    bb += double(b[static_cast<size_t>(j)]) * b[static_cast<size_t>(j)];
  }
  return aa > 0 && bb > 0 ? ab / std::sqrt(aa * bb) : 0.0;
}

}  // namespace

Alignment Align(const Samples& reference, const Samples& heard, long search) {
  Alignment best;
  const long a = Onset(reference, 1000), b = Onset(heard, 1000);
  if (a < 0 || b < 0) return best;
  // Onsets at 16000 and 16500 with search 400 try lags 100 to 900. Equal scores keep the smallest
  // lag.
  for (long lag = b - a - search; lag <= b - a + search; ++lag) {
    const double c = Correlation(reference, heard, lag, 0, reference.size());
    if (!best.found || c > best.correlation) best = Alignment{true, lag, c};
  }
  return best;
}

double MedianWindowCorrelation(const Samples& reference, const Samples& heard, long lag, long firstSample,
                               long lastSample, long window, long search) {
  std::vector<double> windows;
  // An incomplete last window is skipped: samples 0 to 1000 in windows of 300 start at 0, 300 and
  // 600.
  for (long start = firstSample; start + window <= lastSample; start += window) {
    double best = 0;
    for (long d = -search; d <= search; ++d)
      best = std::max(best, Correlation(reference, heard, lag + d, static_cast<size_t>(start),
                                        static_cast<size_t>(start + window)));
    windows.push_back(best);
  }
  if (windows.empty()) return 0.0;
  std::sort(windows.begin(), windows.end());
  // With an even count this is the upper of the two middle values.
  return windows[windows.size() / 2];
}

// Level [dB re full scale] of the tone `hz` in samples [from, to), by Goertzel.
double ToneLevel(const Samples& s, size_t from, size_t to, double hz, int rate) {
  const double w = 2.0 * M_PI * hz / rate;
  double s1 = 0.0, s2 = 0.0;
  to = std::min(to, s.size());
  for (size_t i = from; i < to; ++i) {
    const double s0 = s[i] + 2.0 * std::cos(w) * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  const double power = s1 * s1 + s2 * s2 - 2.0 * std::cos(w) * s1 * s2;
  const double n = static_cast<double>(to > from ? to - from : 1);
  // A sine of amplitude A gives a power near (A * n / 2)^2, so full scale reads about 0 dB and a
  // tenth of it -20 dB. The 1e-20 keeps the logarithm finite: silence reads -200 dB.
  return 10.0 * std::log10(power / (n * n / 4.0) / (32768.0 * 32768.0) + 1e-20);
}
