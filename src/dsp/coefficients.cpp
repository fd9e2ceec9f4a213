// The coefficient sets, computed at compile time by the windowed-sinc design rule.
#include "dsp/coefficients.h"

#include <array>

#include "dsp/tablefill.h"

namespace {

using CoefficientSet = std::array<float, kCoefficientCount>;

constexpr double kPi = 3.14159265358979323846;

// sin(pi * x) in double precision, usable in constant expressions. The
// argument is reduced to [-0.5, 0.5] before the series, so that 14 terms
// reach the last bit.
constexpr double SinPi(double x) {
  double r = x - 2.0 * static_cast<double>(static_cast<long long>(x / 2.0));  // (-2, 2)
  if (r > 1.0) r -= 2.0;
  if (r < -1.0) r += 2.0;                 // [-1, 1]
  if (r > 0.5) r = 1.0 - r;               // sin(pi r) = sin(pi (1 - r))
  if (r < -0.5) r = -1.0 - r;
  const double u = kPi * r;
  const double u2 = u * u;
  double term = u;
  double sum = u;
  for (int k = 1; k <= 14; ++k) {
    term *= -u2 / static_cast<double>((2 * k) * (2 * k + 1));
    sum += term;
  }
  return sum;
}

constexpr double CosPi(double x) { return SinPi(x + 0.5); }

// Windowed-sinc low-pass, edge fc at fs: 2 (fc/fs) sinc(2 (fc/fs)(n - 31.5)),
// Hamming window. Not scaled to unit gain; the edge lies at -6 dB.
constexpr double LowPass(double fc, double fs, int n) {
  const double twoCut = 2.0 * (fc / fs);
  const double x = twoCut * (n - 31.5);  // never 0: the centre lies between taps
  const double sinc = SinPi(x) / (kPi * x);
  const double window = 0.54 - 0.46 * CosPi(2.0 * n / 63.0);
  return twoCut * sinc * window;
}

constexpr CoefficientSet LowPassSet(double fc, double fs) {
  CoefficientSet set{};
  for (int n = 0; n < kCoefficientCount; ++n) set[n] = static_cast<float>(LowPass(fc, fs, n));
  return set;
}

// Band-pass f1 .. f2: the low-pass of f2 minus the low-pass of f1, in double.
constexpr CoefficientSet BandPassSet(double f1, double f2, double fs) {
  CoefficientSet set{};
  for (int n = 0; n < kCoefficientCount; ++n) {
    set[n] = static_cast<float>(LowPass(f2, fs, n) - LowPass(f1, fs, n));
  }
  return set;
}

constexpr CoefficientSet kLowPass48000_5 = LowPassSet(5000.0, 48000.0);
constexpr CoefficientSet kLowPass48000_8 = LowPassSet(8000.0, 48000.0);
constexpr CoefficientSet kLowPass44100_5 = LowPassSet(5000.0, 44100.0);
constexpr CoefficientSet kLowPass16000_4 = LowPassSet(4000.0, 16000.0);
constexpr CoefficientSet kBandPass16000_34 = BandPassSet(300.0, 3400.0, 16000.0);
constexpr CoefficientSet kBandPass16000_27 = BandPassSet(300.0, 2700.0, 16000.0);
constexpr CoefficientSet kBandPass16000_24 = BandPassSet(300.0, 2400.0, 16000.0);

}  // namespace

constinit const float coef_fil_48000_5[kCoefficientCount] = {PTT_TABLE_64(kLowPass48000_5, 0)};
constinit const float coef_fil_48000_8[kCoefficientCount] = {PTT_TABLE_64(kLowPass48000_8, 0)};
constinit const float coef_fil_44100_5[kCoefficientCount] = {PTT_TABLE_64(kLowPass44100_5, 0)};
constinit const float coef_fil_16000_4[kCoefficientCount] = {PTT_TABLE_64(kLowPass16000_4, 0)};
constinit const float coef_fil_16000_4_1[kCoefficientCount] = {PTT_TABLE_64(kLowPass16000_4, 0)};
constinit const float coef_fil_16000_34[kCoefficientCount] = {PTT_TABLE_64(kBandPass16000_34, 0)};
constinit const float coef_fil_16000_27[kCoefficientCount] = {PTT_TABLE_64(kBandPass16000_27, 0)};
constinit const float coef_fil_16000_24[kCoefficientCount] = {PTT_TABLE_64(kBandPass16000_24, 0)};
