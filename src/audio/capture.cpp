// Capture and transmit: VOX, gain control, conversion to 16 kHz, encoding, one datagram per block.
#include "audio/capture.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>

#include "audio/keying.h"
#include "audio/realtime.h"
#include "audio/stream.h"
#include "config/settings.h"
#include "dsp/codecs.h"
#include "dsp/filterbank.h"
#include "dsp/normalise.h"
#include "dsp/opuscodec.h"
#include "dsp/ratepattern.h"
#include "dsp/scale.h"
#include "net/monitor.h"
#include "radio/hooks.h"
#include "shared/health.h"
#include "shared/runstate.h"

namespace {

constexpr int32_t kCaptureLimit = 32766;  // largest |sample| of the capture sites
constexpr float kUnity = 32767.0f;        // start value of every scale
constexpr int kDownStepMicros = kWaitStepMs * 1000;  // [us] one pass while the device is down

// The self-limiting scales of this thread, one per conversion site; each only
// ever falls for the rest of the run.
Umnov umnov441Mono{kUnity, kCaptureLimit};
Umnov umnov441Stereo{kUnity, kCaptureLimit};
Umnov umnov48Mono{kUnity, kCaptureLimit};
Umnov umnov48Stereo{kUnity, kCaptureLimit};
Umnov umnovFormat25{kUnity, 32767};
Umnov umnovFormat26{kUnity, kCaptureLimit};
Umnov umnovFormat27{kUnity, kCaptureLimit};

// The hang and time-out counts of this thread.
VoxState voxState;
TimeoutState timeoutState;

// 44.1 kHz: 882 frames stretched onto the 960 slots of the 48 kHz grid.
int Convert441(int16_t* samples, int channels, Umnov& site) {
  float in[kGridSlots];
  for (int slot = 0; slot < kGridSlots; ++slot) {
    in[slot] = normalise(samples[capture441_sample[slot] * channels]);
  }
  return filter_scale_block(filter_48000_5, site, in, kGridSlots, samples);
}

// 48 kHz: the first (left) sample of each of the 960 frames.
int Convert48(int16_t* samples, int channels, Umnov& site) {
  float in[kBlockFrames48000];
  NormaliseBlock(samples, channels, kBlockFrames48000, in);
  return filter_scale_block(filter_48000_8, site, in, kBlockFrames48000, samples);
}

// The 16 kHz frame halved to 8 kHz through the band filter: 160 samples.
int HalveTo8k(int16_t* samples, Umnov& site) {
  float in[kFrameSamples];
  NormaliseBlock(samples, 1, kFrameSamples, in);
  return filter_scale_block(filter_16000_4, site, in, kFrameSamples, samples);
}

// Samples as 16-bit little-endian bytes, in place: byte pair i replaces sample i.
int StoreLinear16(int16_t* samples, int count) {
  uint8_t* bytes = reinterpret_cast<uint8_t*>(samples);
  for (int i = 0; i < count; ++i) {
    const int16_t s = samples[i];
    WriteLe16(bytes + 2 * i, static_cast<uint16_t>(s));
  }
  return 2 * count;
}

// One byte per sample, in place: byte i is written after sample i is read.
template <uint8_t (*Encode)(int16_t)>
int StoreBytes(int16_t* samples, int count) {
  uint8_t* bytes = reinterpret_cast<uint8_t*>(samples);
  for (int i = 0; i < count; ++i) {
    const int16_t s = samples[i];
    bytes[i] = Encode(s);
  }
  return count;
}

// Per sender: one step per frame sent, wrapping.
uint16_t opusSequence = 0;

// The sequence number, then one Opus packet, in place of the frame.
int StoreOpus(int16_t* samples) {
  uint8_t packet[kOpusMaxPacketBytes];
  const int bytes = OpusEncodeFrame(samples, packet, sizeof packet);
  if (bytes == 0) return 0;
  uint8_t* payload = reinterpret_cast<uint8_t*>(samples);
  WriteLe16(payload, opusSequence++);
  std::memcpy(payload + kSequenceBytes, packet, static_cast<size_t>(bytes));
  return kSequenceBytes + bytes;
}

// A product whose magnitude is at most 32767 by construction, truncated toward zero.
int16_t Truncate(double x) { return static_cast<int16_t>(x); }

}  // namespace

int CaptureFrames(int rate) {
  switch (rate) {
    case 16000: return kBlockFrames16000;
    case 44100: return kBlockFrames44100;
    case 48000: return kBlockFrames48000;
    default: return 0;
  }
}

int BlockPeak(const int16_t* samples, int count) {
  int peak = 0;
  for (int i = 0; i < count; ++i) {
    const int magnitude = samples[i] < 0 ? -static_cast<int>(samples[i]) : samples[i];
    if (magnitude > peak) peak = magnitude;
  }
  return peak;
}

void RunVox(int peak) {
  if (VOX == 0) return;
  if (Get(VISIBLE_MAX) != 0) printf(" = %d\n", peak);
  const bool wasLocked = Get(KeyReleaseNeeded) != 0;
  bool locked = wasLocked;
  const KeyChange change = VoxBlock(voxState, peak, IN_POROG, VoxHang, Get(P_Prd) != 0, locked);
  if (wasLocked && !locked) Set(KeyReleaseNeeded, 0);
  if (change == KeyChange::kOff) {
    Set(P_Prd, 0);
    puts("PRM");
  } else if (change == KeyChange::kOn) {
    Set(P_Prd, 1);
    puts("PRD");
  }
}

void RunTimeout(bool sent) {
  if (!TimeoutBlock(timeoutState, Get(P_Prd) != 0, sent, TransmitTimeout)) return;
  // The lock is stored before the request falls, so that a console toggle
  // between the two stores finds the request still on, switches it off and
  // leaves nothing locked; one that finds it fallen finds the lock too.
  EndByTimeout();
  puts("PRM");
  printf("transmission ended by the %d s time-out\n", TransmitTimeout);
}

int16_t* Delim_ili_Compress(int16_t* samples, int count, double& gain) {
  CompressToPeak(samples, count, BlockPeak(samples, count), gain);
  return samples;
}

void CompressToPeak(int16_t* samples, int count, int peak, double& gain) {
  // Silence has no loudest sample to measure: it stays silent and the gain stands.
  if (peak == 0) return;
  const double b = 32767.0 / peak;
  // A negative factor would invert the signal; only its size is meant.
  if (gain < 0.0) gain = -gain;
  // Written so that a NaN or infinite gain also falls to b: every product
  // below then stays within +-32767 and converts to a sample exactly.
  if (!(gain <= b)) gain = b;
  for (int i = 0; i < count; ++i) samples[i] = Truncate(samples[i] * gain);
}

void RunGainControl(int16_t* samples, int count, int peak) {
  if (onUsilMic == 0 || Get(P_Prd) == 0) return;
  // A negative target (init.ini line 5) counts by its magnitude: a user who
  // writes -4 wants four times the level, never an inverted signal. A target
  // that is not a number at all leaves the block as it is.
  const double target = std::fabs(MicUsildouble);
  if (std::isnan(target)) return;
  if (maxMic < 0.0) maxMic = -maxMic;  // the start copy of a negative target
  if (target > 0.0 && maxMic < target) maxMic += 0.1;
  if (maxMic > target) maxMic = target;
  CompressToPeak(samples, count, peak, maxMic);
}

bool TransmitAllowed() {
  const int32_t prd = Get(P_Prd);
  // P_Prm first, with acquire: the mixer starts the pause before it lets
  // P_Prm fall, so a fall seen here comes with the pause.
  const int32_t prm = P_Prm.load(std::memory_order_acquire);
  const int32_t pause = Get(TicPause);
  return prd != 0 && pause == 0 && prm == 0;
}

int ConvertTo16k(int16_t* samples, int rate, int channels) {
  if (channels != 1 && channels != 2) return 0;
  const bool stereo = channels == 2;
  switch (rate) {
    case 44100:
      return Convert441(samples, channels, stereo ? umnov441Stereo : umnov441Mono);
    case 48000:
      return Convert48(samples, channels, stereo ? umnov48Stereo : umnov48Mono);
    case 16000:
      for (int i = 0; stereo && i < kFrameSamples; ++i) samples[i] = samples[2 * i];
      return kFrameSamples;
    default:
      return 0;
  }
}

int EncodeFrame(int16_t* samples, int format) {
  switch (format) {
    case PKT_16000_8: return StoreBytes<lin8_encode>(samples, kFrameSamples);
    case PKT_WAV_16000_16: return StoreLinear16(samples, kFrameSamples);
    case PKT_WAV_16000_G711: return StoreBytes<ulaw_encode>(samples, kFrameSamples);
    case PKT_WAV_8000_16: return StoreLinear16(samples, HalveTo8k(samples, umnovFormat25));
    case PKT_WAV_8000_G711:
      return StoreBytes<ulaw_encode>(samples, HalveTo8k(samples, umnovFormat26));
    case PKT_WAV_8000_8: return StoreBytes<lin8_encode>(samples, HalveTo8k(samples, umnovFormat27));
    case PKT_OPUS_16000: return StoreOpus(samples);
    default: return 0;
  }
}

// Audio thread: no allocation, no locks.
int CaptureBlock(CaptureBuffer& buffer, int rate, int channels) {
  const int count = CaptureFrames(rate) * channels;
  // VOX and the gain control measure the same block: one scan serves both.
  const int peak = (VOX != 0 || onUsilMic != 0) ? BlockPeak(buffer.samples, count) : 0;
  RunVox(peak);
  RunGainControl(buffer.samples, count, peak);
  const int length = TransmitAllowed() ? BuildDatagram(buffer, rate, channels) : 0;
  RunTimeout(length > 0);
  return length;
}

int BuildDatagram(CaptureBuffer& buffer, int rate, int channels) {
  if (ConvertTo16k(buffer.samples, rate, channels) != kFrameSamples) return 0;
  const int32_t format = RooT.load(std::memory_order_relaxed);
  const int payload = EncodeFrame(buffer.samples, format);
  if (payload == 0) return 0;
  buffer.header = PacketHeader{static_cast<uint8_t>(format), 0, {0, 0}};
  return kHeaderBytes + payload;
}

void ResetCaptureScales() {
  for (Umnov* site : {&umnov441Mono, &umnov441Stereo, &umnov48Mono, &umnov48Stereo,
                      &umnovFormat25, &umnovFormat26, &umnovFormat27}) {
    site->umnov = kUnity;
  }
}

void ResetCaptureKeying() {
  voxState = VoxState{};
  timeoutState = TimeoutState{};
  Set(KeyReleaseNeeded, 0);
}

void* GetSound(void*) {
  AskRealTime("IN");
  AudioStream stream;
  StartStream(stream, AudioDirection::kCapture);
  CaptureBuffer buffer{};
  while (Get(STOP) == 0) {
    Beat(kCaptureLoop);
    if (StreamDevice(stream, MonotonicMs()) == nullptr) {
      RadioLamp(false);
      usleep(kDownStepMicros);  // nothing to send while the device is down
      continue;
    }
    // A set-up after a loss may have negotiated another rate or channel count.
    const int rate = IN_RATE;
    const int channels = IN_CHANNELS;
    if (!StreamBlock(stream, buffer.samples, CaptureFrames(rate))) continue;
    ApplyPendingBandFilter();
    const int length = CaptureBlock(buffer, rate, channels);
    RadioLamp(length > 0);
    if (length > 0) SendTalk(&buffer, length);
  }
  EndStream(stream);
  return nullptr;
}
