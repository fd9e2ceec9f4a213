// The capture and receive paths of the benchmarks, on process-wide signals and filters.
#include "dsp_paths.h"

#include <cmath>

#include "audio/conceal.h"
#include "audio/mixer.h"
#include "audio/slots.h"
#include "config/settings.h"
#include "dsp/codecs.h"
#include "dsp/coefficients.h"
#include "dsp/filterbank.h"
#include "dsp/fir.h"
#include "dsp/normalise.h"
#include "dsp/scale.h"

namespace {

constexpr int kTaps = 64;
constexpr int kCaptureFrames = 960;     // 20 ms at 48 kHz [frames]
constexpr int kCaptureChannels = 2;
constexpr int kFrame16k = 320;          // 20 ms at 16 kHz [samples]
constexpr int kFrame8k = 160;           // 20 ms at 8 kHz [samples]

// 48 kHz stereo speech-like input: a few partials with a slow swell.
int16_t captureBlock[kCaptureFrames * kCaptureChannels];
int16_t receiveSamples[kFrame8k];
// The same signals as filter values, behind a zero history, for the plain loops.
float plain48k[kTaps + kCaptureFrames];
float plain16k[kTaps + kFrame16k];

FirFilter slotFilter;
Umnov captureScale{32767.0f, 32766};  // capture at 48 kHz, two channels
Umnov format26Scale{32767.0f, 32766}; // transmit format 26
Umnov receiveScale{32767.0f, 32767};  // receive, packet type 26

int16_t speechFrame[kFrame16k];  // every third sample of the capture block
MixerState mixerState;

struct Outputs {
  uint8_t payload[kFrame8k];
  int16_t receivedFrame[kFrame16k];
  float plain[kFrame16k + kFrame8k];
  Sample mixed[kFrame16k];
  Sample device[kMaxBlockSamples];
} outputs;

constexpr int kMostTalkers = kSlotCount;
// Talker k: the speech frame at half amplitude, started 37 k samples later.
int16_t talkerFrames[kMostTalkers][kFrame16k];

// The bare multiply-adds of `count` outputs, one every `step` inputs.
void PlainMacs(const float* coeffs, const float* in, int count, int step, float* out) {
  for (int o = 0; o < count; ++o) {
    const float* window = in + step * o;
    float sum = 0.0f;
    for (int k = 0; k < kTaps; ++k) sum += coeffs[k] * window[k];
    out[o] = sum;
  }
}

}  // namespace

void MakeDspSignals() {
  for (int i = 0; i < kCaptureFrames; ++i) {
    const double t = i / 48000.0;
    const double v = 0.45 * std::sin(2 * M_PI * 220 * t) + 0.25 * std::sin(2 * M_PI * 1330 * t) +
                     0.12 * std::sin(2 * M_PI * 3100 * t) + 0.06 * std::sin(2 * M_PI * 9000 * t);
    const auto s = static_cast<int16_t>(32767.0 * v * (0.6 + 0.4 * std::sin(2 * M_PI * 25 * t)));
    captureBlock[kCaptureChannels * i] = s;
    captureBlock[kCaptureChannels * i + 1] = static_cast<int16_t>(s / 2);
    plain48k[kTaps + i] = normalise(s);
  }
  for (int i = 0; i < kFrame16k; ++i) plain16k[kTaps + i] = plain48k[kTaps + 3 * i];
  for (int i = 0; i < kFrame8k; ++i) receiveSamples[i] = captureBlock[kCaptureChannels * 6 * i];
  PrepareFilterBank();
  filter_setup(slotFilter, 1, coef_fil_16000_4_1);
  for (int i = 0; i < kFrame16k; ++i) speechFrame[i] = captureBlock[kCaptureChannels * 3 * i];
  for (int k = 0; k < kMostTalkers; ++k) {
    for (int i = 0; i < kFrame16k; ++i)
      talkerFrames[k][i] = static_cast<int16_t>(speechFrame[(i + 37 * k) % kFrame16k] / 2);
  }
  InitSlots();
  // Two frames in hand: the slot plays from the first cycle on.
  OutWave(1, speechFrame, sizeof speechFrame);
  OutWave(1, speechFrame, sizeof speechFrame);
}

[[gnu::noinline]] void DspCaptureRun() {
  int16_t frame[kFrame16k];
  int produced = 0;
  float y = 0.0f;
  for (int i = 0; i < kCaptureFrames; ++i) {
    if (filter_run(filter_48000_8, y, normalise(captureBlock[kCaptureChannels * i])) != 0) {
      frame[produced++] = ScaleOutput(captureScale, y);
    }
  }
  int coded = 0;
  for (int i = 0; i < kFrame16k; ++i) {
    if (filter_run(filter_16000_4, y, normalise(frame[i])) != 0) {
      outputs.payload[coded++] = ulaw_encode(ScaleOutput(format26Scale, y));
    }
  }
}

// The same block as the capture thread runs it: the left channel normalised,
// filtered and scaled, the 16 kHz frame again, then encoded.
[[gnu::noinline]] void DspCaptureBlock() {
  float values[kCaptureFrames];
  int16_t frame[kFrame16k + 1];
  NormaliseBlock(captureBlock, kCaptureChannels, kCaptureFrames, values);
  int produced = filter_scale_block(filter_48000_8, captureScale, values, kCaptureFrames, frame);
  NormaliseBlock(frame, 1, produced, values);
  produced = filter_scale_block(filter_16000_4, format26Scale, values, produced, frame);
  for (int i = 0; i < produced; ++i) outputs.payload[i] = ulaw_encode(frame[i]);
}

[[gnu::noinline]] void DspCapturePlain() {
  PlainMacs(coef_fil_48000_8, plain48k + 2, kFrame16k, 3, outputs.plain);
  PlainMacs(coef_fil_16000_4, plain16k + 1, kFrame8k, 2, outputs.plain + kFrame16k);
}

[[gnu::noinline]] void DspReceiveRun() {
  int produced = 0;
  float y = 0.0f;
  for (int i = 0; i < kFrame8k; ++i) {
    const float x = normalise(receiveSamples[i]);
    for (int copy = 0; copy < 2; ++copy) {
      if (filter_run(slotFilter, y, x) != 0) outputs.receivedFrame[produced++] = ScaleOutput(receiveScale, y);
    }
  }
}

[[gnu::noinline]] void DspReceiveBlock() {
  float values[kFrame16k];
  NormaliseDoubled(receiveSamples, kFrame8k, values);
  filter_scale_block(slotFilter, receiveScale, values, kFrame16k, outputs.receivedFrame);
}

[[gnu::noinline]] void DspReceivePlain() { PlainMacs(coef_fil_16000_4_1, plain16k, kFrame16k, 1, outputs.plain); }

namespace {

void MixOneFrame() {
  OutWave(1, speechFrame, sizeof speechFrame);
  MixCycle(mixerState, outputs.receivedFrame);
}

}  // namespace

[[gnu::noinline]] void DspMixPlain() {
  ConcealLoss = 0;
  MixOneFrame();
}

[[gnu::noinline]] void DspMixConceal() {
  ConcealLoss = 1;
  MixOneFrame();
}

[[gnu::noinline]] void DspConcealFirst() {
  ConcealKeep(concealers[0], speechFrame);
  ConcealNext(concealers[0]);
}

[[gnu::noinline]] void DspConcealThree() {
  ConcealKeep(concealers[0], speechFrame);
  for (int n = 0; n < kConcealLimitFrames; ++n) ConcealNext(concealers[0]);
}

// Senders 1 .. talkers; sender 1 keeps the two frames queued at start in hand.
[[gnu::noinline]] void DspMixerCycle(int rate, int talkers) {
  for (int k = 0; k < talkers; ++k) OutWave(k + 1, talkerFrames[k], sizeof talkerFrames[k]);
  const int contributing = MixCycle(mixerState, outputs.mixed);
  BuildBlock(outputs.mixed, contributing, rate, 2, outputs.device);
}

[[gnu::noinline]] void DspDeviceBlock(int rate, int channels) {
  BuildBlock(speechFrame, 1, rate, channels, outputs.device);
}

const void* DspOutputs() { return &outputs; }
