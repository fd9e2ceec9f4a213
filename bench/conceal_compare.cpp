// Loss concealment methods on speech: the client's own 16 kHz waveform
// repetition against spandsp's plc_rx/plc_fillin, run at 8 kHz between a
// decimator and an interpolator, and run at 16 kHz as it is.
//   conceal_compare SPEECH.raw [LOSS_PERCENT [MEAN_BURST [RUNS]]]
// SPEECH.raw: 16 kHz mono signed 16-bit little-endian. Frames are lost at
// random (MEAN_BURST 1) or in bursts of that mean length (a two-state model),
// each run with its own seed. Frames that arrive are played unchanged by every
// method; only the lost frames of the spoken passage (within 40 dB of the
// loudest frame) are judged: level error (sent minus played level, played
// floored at one 16-bit step) and the share played more than 20 dB below the
// sent frame (gaps).
#include <spandsp.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "audio/conceal.h"

namespace {

using Samples = std::vector<Sample>;

constexpr int kHalf = kFrameSamples / 2;  // 20 ms at 8 kHz [samples]
constexpr int kTaps = 47;                 // half-band low-pass, 3.8 kHz at 16 kHz

struct LowPass {
  double h[kTaps];
  LowPass() {
    for (int k = 0; k < kTaps; ++k) {
      const double m = k - (kTaps - 1) / 2.0;
      const double sinc = m == 0 ? 2 * 3800.0 / 16000 : std::sin(2 * M_PI * 3800.0 / 16000 * m) / (M_PI * m);
      h[k] = sinc * (0.54 - 0.46 * std::cos(2 * M_PI * k / (kTaps - 1)));  // Hamming
    }
  }
} const kLowPass;

Sample Clip(double v) { return static_cast<Sample>(std::lround(std::fmax(-32768.0, std::fmin(32767.0, v)))); }

// spandsp at 8 kHz: every received frame is decimated into its history; a lost
// frame is filled at 8 kHz and interpolated back to 16 kHz.
struct Spandsp8 {
  plc_state_t* plc = plc_init(nullptr);
  double in[kTaps] = {};   // 16 kHz history of the decimator, newest last
  double up[kTaps] = {};   // 16 kHz zero-stuffed history of the interpolator, newest last
  ~Spandsp8() { plc_free(plc); }

  static void Push(double* line, double v) {
    for (int k = 0; k + 1 < kTaps; ++k) line[k] = line[k + 1];
    line[kTaps - 1] = v;
  }
  static double Filter(const double* line) {
    double y = 0;
    for (int k = 0; k < kTaps; ++k) y += kLowPass.h[k] * line[kTaps - 1 - k];
    return y;
  }
  Sample Interpolate(Sample s8, bool odd) {
    Push(up, odd ? 0.0 : 2.0 * s8);
    return Clip(Filter(up));
  }
  void Keep(const Sample* frame) {
    int16_t low[kHalf];
    for (int i = 0; i < kFrameSamples; ++i) {
      Push(in, frame[i]);
      if (i % 2 == 1) low[i / 2] = Clip(Filter(in));
    }
    for (int i = 0; i < kHalf; ++i) Interpolate(low[i], false), Interpolate(0, true);
    plc_rx(plc, low, kHalf);
  }
  void Lost(Sample* out) {
    int16_t low[kHalf];
    plc_fillin(plc, low, kHalf);
    for (int i = 0; i < kHalf; ++i) out[2 * i] = Interpolate(low[i], false), out[2 * i + 1] = Interpolate(0, true);
  }
};

// spandsp on the 16 kHz frames as they are (its pitch range and fade then run twice as fast).
struct Spandsp16 {
  plc_state_t* plc = plc_init(nullptr);
  ~Spandsp16() { plc_free(plc); }
  void Keep(const Sample* frame) {
    int16_t copy[kFrameSamples];
    for (int i = 0; i < kFrameSamples; ++i) copy[i] = frame[i];
    plc_rx(plc, copy, kFrameSamples);
  }
  void Lost(Sample* out) { plc_fillin(plc, out, kFrameSamples); }
};

// The client's own concealer, as the mixer uses it.
struct Own {
  Concealer c{};
  Own() { ConcealStart(c); }
  void Keep(const Sample* frame) { ConcealKeep(c, frame); }
  void Lost(Sample* out) {
    const bool concealed = ConcealNext(c);
    for (int i = 0; i < kFrameSamples; ++i) out[i] = concealed ? c.frame[i] : 0;
  }
};

double Rms(const Sample* x) {
  double sum = 0;
  for (int i = 0; i < kFrameSamples; ++i) sum += static_cast<double>(x[i]) * x[i];
  return std::sqrt(sum / kFrameSamples);
}

// Which frames are lost: a two-state model, bad state left with 1/burst.
std::vector<bool> LossPattern(int frames, double loss, double burst, unsigned seed) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> u(0, 1);
  const double leave = 1.0 / burst;
  const double enter = loss * leave / (1 - loss);
  std::vector<bool> lost(static_cast<size_t>(frames));
  bool bad = false;
  for (int f = 0; f < frames; ++f) {
    bad = bad ? u(random) >= leave : u(random) < enter;
    lost[static_cast<size_t>(f)] = bad;
  }
  return lost;
}

struct Tally {
  int frames = 0, gaps = 0;
  double error = 0, absError = 0;
  void Add(double sent, double played) {
    const double e = 20 * std::log10(sent / std::fmax(played, 1.0));
    ++frames;
    error += e;
    absError += std::fabs(e);
    if (played < 0.1 * sent) ++gaps;
  }
};

// Every lost frame of the spoken passage goes into `all`, those within the
// first 60 ms of a loss also into `within`.
template <typename Method>
void Run(const Samples& speech, const std::vector<bool>& lost, const std::vector<bool>& spoken, Tally& all,
         Tally& within) {
  Method method;
  Sample out[kFrameSamples];
  int run = 0;
  for (size_t f = 0; f < lost.size(); ++f) {
    const Sample* sent = speech.data() + f * kFrameSamples;
    if (!lost[f]) {
      method.Keep(sent);
      run = 0;
      continue;
    }
    method.Lost(out);
    ++run;
    if (!spoken[f]) continue;
    all.Add(Rms(sent), Rms(out));
    if (run <= kConcealLimitFrames) within.Add(Rms(sent), Rms(out));
  }
}

void Print(const char* name, const Tally& t) {
  std::printf("%-28s %7d %9.1f %%   %+8.1f dB %8.1f dB\n", name, t.frames, 100.0 * t.gaps / t.frames,
              t.error / t.frames, t.absError / t.frames);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: conceal_compare SPEECH.raw [LOSS_PERCENT [MEAN_BURST [RUNS]]]\n");
    return 2;
  }
  FILE* file = std::fopen(argv[1], "rb");
  if (file == nullptr) return std::perror(argv[1]), 1;
  Samples speech;
  Sample s;
  while (std::fread(&s, sizeof s, 1, file) == 1) speech.push_back(s);
  std::fclose(file);
  const double loss = (argc > 2 ? std::atof(argv[2]) : 5.0) / 100;
  const double burst = argc > 3 ? std::atof(argv[3]) : 1.0;
  const int runs = argc > 4 ? std::atoi(argv[4]) : 20;
  const int frames = static_cast<int>(speech.size() / kFrameSamples);
  double loudest = 0;
  for (int f = 0; f < frames; ++f) loudest = std::fmax(loudest, Rms(speech.data() + f * kFrameSamples));
  std::vector<bool> spoken(static_cast<size_t>(frames));
  for (int f = 0; f < frames; ++f) spoken[static_cast<size_t>(f)] = Rms(speech.data() + f * kFrameSamples) >= 0.01 * loudest;

  Tally own[2], low[2], full[2];
  for (int run = 0; run < runs; ++run) {
    const std::vector<bool> lost = LossPattern(frames, loss, burst, static_cast<unsigned>(run + 1));
    Run<Own>(speech, lost, spoken, own[0], own[1]);
    Run<Spandsp8>(speech, lost, spoken, low[0], low[1]);
    Run<Spandsp16>(speech, lost, spoken, full[0], full[1]);
  }
  const char* const parts[] = {"all lost frames", "lost frames within 60 ms of the loss's start"};
  for (int part = 0; part < 2; ++part) {
    std::printf("loss %.0f %%, mean burst %.1f, %d runs; %s of the spoken passage:\n", loss * 100, burst,
                runs, parts[part]);
    std::printf("%-28s %7s %11s %11s %11s\n", "method", "frames", "gaps", "level err", "|level err|");
    Print("own, 16 kHz", own[part]);
    Print("spandsp, 8 kHz resampled", low[part]);
    Print("spandsp, 16 kHz as is", full[part]);
  }
  return 0;
}
