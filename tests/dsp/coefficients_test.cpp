// The coefficient sets against the windowed-sinc rule and the figures of the design table.
#include "dsp/coefficients.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace {

constexpr int kTaps = kCoefficientCount;

// The rule in double precision with the C library's sin and cos.
double LowPassRule(double fc, double fs, int n) {
  const double pi = std::numbers::pi;
  const double a = 2.0 * fc / fs;
  const double x = a * (n - 31.5);
  const double window = 0.54 - 0.46 * std::cos(2.0 * pi * n / 63.0);
  return a * (std::sin(pi * x) / (pi * x)) * window;
}

struct SetCase {
  const char* name;
  const float* set;
  double fs;
  double f1;  // lower edge of a band-pass, 0 for a low-pass
  double f2;  // (upper) edge
  // Figures of the design table, six decimal places.
  double sum;
  double outer;
  double centre;
};

// The table prints 0.001180 as the outer taps of the 300-2700 Hz set; the rule
// gives 0.001176, as every other figure of the table agrees with it.
const SetCase kSets[] = {
    {"coef_fil_48000_5", coef_fil_48000_5, 48000, 0, 5000, 1.001118, 0.000793, 0.204518},
    {"coef_fil_48000_8", coef_fil_48000_8, 48000, 0, 8000, 1.000765, 0.000808, 0.318128},
    {"coef_fil_44100_5", coef_fil_44100_5, 44100, 0, 5000, 1.001400, -0.000351, 0.221866},
    {"coef_fil_16000_4", coef_fil_16000_4, 16000, 0, 4000, 0.998891, -0.000572, 0.449901},
    {"coef_fil_16000_4_1", coef_fil_16000_4_1, 16000, 0, 4000, 0.998891, -0.000572, 0.449901},
    {"coef_fil_16000_34", coef_fil_16000_34, 16000, 300, 3400, 0.085839, -0.000323, 0.356445},
    {"coef_fil_16000_27", coef_fil_16000_27, 16000, 300, 2700, 0.087449, 0.001176, 0.284271},
    {"coef_fil_16000_24", coef_fil_16000_24, 16000, 300, 2400, 0.085709, -0.000363, 0.251397},
};

TEST(Coefficients, FollowTheDesignRule) {
  for (const SetCase& c : kSets) {
    for (int n = 0; n < kTaps; ++n) {
      double rule = LowPassRule(c.f2, c.fs, n);
      if (c.f1 > 0) rule -= LowPassRule(c.f1, c.fs, n);
      EXPECT_NEAR(c.set[n], rule, 3e-8) << c.name << "[" << n << "]";
    }
  }
}

TEST(Coefficients, AreSymmetric) {
  for (const SetCase& c : kSets) {
    for (int n = 0; n < kTaps / 2; ++n) EXPECT_EQ(c.set[n], c.set[kTaps - 1 - n]) << c.name << "[" << n << "]";
  }
}

TEST(Coefficients, MatchTheSumsOuterAndCentreTaps) {
  for (const SetCase& c : kSets) {
    double sum = 0.0;
    for (int n = 0; n < kTaps; ++n) sum += c.set[n];
    EXPECT_NEAR(sum, c.sum, 5e-7) << c.name;
    EXPECT_NEAR(c.set[0], c.outer, 5e-7) << c.name;
    EXPECT_NEAR(c.set[63], c.outer, 5e-7) << c.name;
    EXPECT_NEAR(c.set[31], c.centre, 5e-7) << c.name;
    EXPECT_NEAR(c.set[32], c.centre, 5e-7) << c.name;
  }
}

// Gain of a set at frequency f, in dB.
double GainDb(const float* set, double f, double fs) {
  double re = 0.0, im = 0.0;
  for (int n = 0; n < kTaps; ++n) {
    re += set[n] * std::cos(2.0 * std::numbers::pi * f / fs * n);
    im -= set[n] * std::sin(2.0 * std::numbers::pi * f / fs * n);
  }
  return 10.0 * std::log10(re * re + im * im);
}

// The properties the sets are designed for: -6 dB at each edge, a flat pass
// band from 0.03 fs inside the edges, a stop band from 0.045 fs above the upper edge.
TEST(Coefficients, HaveTheirPassAndStopBands) {
  for (const SetCase& c : kSets) {
    EXPECT_NEAR(GainDb(c.set, c.f2, c.fs), -6.0, 0.1) << c.name;
    const double passFrom = c.f1 > 0 ? c.f1 + 0.03 * c.fs : 0.0;
    for (double f = passFrom; f <= c.f2 - 0.03 * c.fs; f += 10.0) {
      EXPECT_NEAR(GainDb(c.set, f, c.fs), 0.0, 0.03) << c.name << " at " << f << " Hz";
    }
    for (double f = c.f2 + 0.045 * c.fs; f <= c.fs / 2; f += 10.0) {
      EXPECT_LT(GainDb(c.set, f, c.fs), -54.0) << c.name << " at " << f << " Hz";
    }
  }
}

}  // namespace
