// Playback mixer thread: scan, mix, normalise, age, convert to the device block and write.
#include "audio/mixer.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "audio/chime.h"
#include "audio/conceal.h"
#include "audio/opus_playout.h"
#include "audio/realtime.h"
#include "audio/slots.h"
#include "audio/stream.h"
#include "config/settings.h"
#include "dsp/codecs.h"
#include "dsp/filterbank.h"
#include "dsp/normalise.h"
#include "dsp/ratepattern.h"
#include "dsp/repeat.h"
#include "net/timer.h"
#include "radio/gateway.h"
#include "radio/hooks.h"
#include "shared/clock.h"
#include "shared/health.h"
#include "shared/runstate.h"

Umnov umnovOut{32767.0f, kFilterOutLimit};

namespace {

constexpr int kPacingRate = 16000;                      // rate the clock stands in for [Hz]
constexpr long kNanosecondsPerSecond = 1000000000L;
constexpr long kPacingFrameNanoseconds = kNanosecondsPerSecond / kPacingRate;
constexpr long kMaxPacingLagNanoseconds = kNanosecondsPerSecond;  // beyond it: no catching up

// Decides which active slots play this cycle; returns how many contribute.
int Scan() {
  int contributing = 0;
  for (int k = 0; k < kSlotCount; ++k) {
    ChannelSlot& slot = cirbuf[k];
    if (slot.active.load(std::memory_order_acquire) == 0) continue;
    const int queued = GetKolPack(k);
    if (slot.playing.load(std::memory_order_relaxed) == 1) {
      // A playing slot that ran dry mid-spurt is concealed, up to the limit:
      // sequenced frames by their decoder, whatever line 2 says.
      const int left = SkipOwed(k, queued);
      if (left > 0 || ConcealOpus(k) ||
          (playouts[k].coded == 0 && ConcealLoss != 0 && ConcealNext(concealers[k]))) {
        ++contributing;
      } else {
        slot.playing.store(0, std::memory_order_relaxed);
        StopPlayout(k);
      }
    } else if (SkipLostHead(k, queued) > slot.startThreshold.load(std::memory_order_relaxed)) {
      slot.playing.store(1, std::memory_order_relaxed);
      if (ConcealLoss != 0) ConcealStart(concealers[k]);
      ++contributing;
    }
  }
  return contributing;
}

// The frame a playing slot gives this cycle: the next one queued, else the
// concealed one Scan made; nullptr when it gives none.
const Sample* TakeFrame(int k) {
  ChannelSlot& slot = cirbuf[k];
  if (slot.active.load(std::memory_order_acquire) == 0 ||
      slot.playing.load(std::memory_order_relaxed) == 0)
    return nullptr;
  Concealer& concealer = concealers[k];
  OpusPlayout& playout = playouts[k];
  const int32_t r = slot.readIndex.load(std::memory_order_relaxed);
  const int32_t w = slot.writeIndex.load(std::memory_order_acquire);
  if (r == w) {
    if (playout.filled != 0) {
      playout.filled = 0;
      return playout.frame;
    }
    if (concealer.filled == 0) return nullptr;
    concealer.filled = 0;
    return concealer.frame;
  }
  const bool coded = CellCoded(k, r);
  const Sample* frame = coded ? DecodeCell(k, r, w) : slot.frames[r];
  if (!coded) playout.coded = 0;
  if (ConcealLoss != 0) ConcealKeep(concealer, frame);
  slot.idleTicks = 0;
  slot.readIndex.store(NextRingIndex(r), std::memory_order_relaxed);
  return frame;
}

constexpr int kFollowingFrames = 2;  // frames behind the next one that set its reference level

int32_t FollowingLevel(const ChannelSlot& slot, int32_t r, int queued) {
  int32_t sum = 0;
  int counted = 0;
  for (int i = 1; i <= kFollowingFrames && i < queued; ++i) {
    r = NextRingIndex(r);
    // An Opus cell holds no samples (and a lost one may be filling now).
    if (slot.packetBytes[r].load(std::memory_order_acquire) != 0) continue;
    sum += FrameLevel(slot.frames[r]);
    ++counted;
  }
  return counted == 0 ? 0 : sum / counted;
}

// JitterAdapt on: a playing slot whose queue stayed above the level it
// started with for a whole window (a delay spike left it later than its
// target) drops quiet frames until it is back, so the delay does not ratchet up.
void Trim(MixerState& state) {
  for (int k = 0; k < kSlotCount; ++k) {
    ChannelSlot& slot = cirbuf[k];
    QueueTrim& trim = state.trim[k];
    if (slot.active.load(std::memory_order_acquire) == 0 ||
        slot.playing.load(std::memory_order_relaxed) == 0) {
      ResetTrim(trim);
      continue;
    }
    const int queued = GetKolPack(k);
    WatchQueue(trim, queued, slot.startThreshold.load(std::memory_order_relaxed));
    if (trim.excess == 0 || queued < 2) continue;
    const int32_t r = slot.readIndex.load(std::memory_order_relaxed);
    // An Opus cell is judged by the frame played before it.
    const int32_t level = CellCoded(k, r) ? playouts[k].level : FrameLevel(slot.frames[r]);
    if (DropQuietFrame(trim, level, FollowingLevel(slot, r, queued)))
      slot.readIndex.store(NextRingIndex(r), std::memory_order_relaxed);
  }
}

// Adds the next frame of every playing slot into `sum`; returns the largest
// magnitude any accumulator reached after any slot's addition.
int32_t Accumulate(int32_t sum[kFrameSamples]) {
  int32_t peak = 0;
  for (int k = 0; k < kSlotCount; ++k) {
    const Sample* frame = TakeFrame(k);
    if (frame == nullptr) continue;
    for (int i = 0; i < kFrameSamples; ++i) {
      sum[i] += frame[i];
      const int32_t magnitude = std::abs(sum[i]);
      if (magnitude > peak) peak = magnitude;
    }
  }
  return peak;
}

// Brings the sums into 16-bit range: unchanged below 32768, else all scaled
// by 32767 / peak in double precision, truncated toward zero.
void Normalise(const int32_t sum[kFrameSamples], int32_t peak, Sample mixed[kFrameSamples]) {
  if (peak < 32768) {
    for (int i = 0; i < kFrameSamples; ++i) mixed[i] = static_cast<Sample>(sum[i]);
    return;
  }
  const double gain = 32767.0 / peak;
  for (int i = 0; i < kFrameSamples; ++i) mixed[i] = static_cast<Sample>(sum[i] * gain);
}

// Every 11th cycle: slots that gave no frame for more than ten passes are released.
void Age(MixerState& state) {
  if (++state.cycleCounter <= kAgingCycles) return;
  state.cycleCounter = 0;
  for (ChannelSlot& slot : cirbuf) {
    if (slot.active.load(std::memory_order_acquire) == 0) continue;
    if (++slot.idleTicks <= kReleaseIdleTicks) continue;
    ResetPlayout(static_cast<int>(&slot - cirbuf));
    slot.active.store(0, std::memory_order_release);
  }
}

int SilenceBlock(int channels, Sample* block) {
  memset(block, 0, sizeof(Sample) * kSilenceFrames * static_cast<size_t>(channels));
  return kSilenceFrames;
}

int Repeat(const Sample mixed[kFrameSamples], int times, int channels, Sample* block) {
  RepeatFrames(mixed, kFrameSamples, times, channels, block);
  return kFrameSamples * times;
}

static_assert(kBlockFrames44100 == kGridSamples);

// Sample s on the 48 kHz grid slots 3s .. 3s + 2; the 78 marked slots emit
// nothing. The held samples are normalised once, laid out output by output
// and filtered as a block: the same bits as FilterOut on each output in turn.
int To44100(const Sample mixed[kFrameSamples], int channels, Sample* block) {
  float held[kFrameSamples];
  NormaliseBlock(mixed, 1, kFrameSamples, held);
  float inputs[kBlockFrames44100];
  // 882 = 9 * 98: nine copies per loop test, a third fewer instructions.
#pragma GCC unroll 9
  for (int o = 0; o < kBlockFrames44100; ++o) inputs[o] = held[playback441_sample[o]];
  Sample mono[kBlockFrames44100];
  Sample* out = channels == 1 ? block : mono;
  const int frames = filter_scale_block(filter_44100_5, umnovOut, inputs, kBlockFrames44100, out);
  if (channels != 1) RepeatFrames(mono, frames, 1, channels, block);
  return frames;
}

void AddNanoseconds(timespec& t, long nanoseconds) {
  t.tv_nsec += nanoseconds;
  t.tv_sec += t.tv_nsec / kNanosecondsPerSecond;
  t.tv_nsec %= kNanosecondsPerSecond;
}

long NanosecondsBetween(const timespec& from, const timespec& to) {
  return (to.tv_sec - from.tv_sec) * kNanosecondsPerSecond + (to.tv_nsec - from.tv_nsec);
}

}  // namespace

int MixCycle(MixerState& state, Sample mixed[kFrameSamples]) {
  const int contributing = Scan();
  if (JitterAdapt != 0) Trim(state);
  if (contributing == 0) {
    memset(mixed, 0, sizeof(Sample) * kFrameSamples);
  } else {
    int32_t sum[kFrameSamples] = {};
    Normalise(sum, Accumulate(sum), mixed);
  }
  Age(state);
  return contributing;
}

int BuildBlock(const Sample mixed[kFrameSamples], int contributing, int rate, int channels,
               Sample block[kMaxBlockSamples]) {
  // A rate or channel count without conversion (set-up refuses such devices)
  // gets silence, so that the device still paces the loop.
  const bool known = channels == 1 || channels == 2;
  if (contributing == 0 || !known) return SilenceBlock(known ? channels : 1, block);
  switch (rate) {
    case 16000: return Repeat(mixed, 1, channels, block);
    case 48000: return Repeat(mixed, 3, channels, block);
    case 44100: return To44100(mixed, channels, block);
    default: return SilenceBlock(channels, block);
  }
}

void CountSilentCycle() {
  // The receive thread may store 1 between this read and write; the lost
  // update is harmless, its next packet stores 1 again.
  const int32_t count = Get(P_Prm);
  if (count == 0) return;
  if (count + 1 <= kSilentCyclesToClear) {
    Set(P_Prm, count + 1);
    return;
  }
  // Reception has ended. The pause starts before P_Prm falls (release: the
  // capture thread that sees the fall sees the pause), so that no block
  // leaves in between.
  StartPause();
  P_Prm.store(0, std::memory_order_release);
}

Sample FilterOut(Sample sample) {
  float y = 0.0f;
  filter_run(filter_44100_5, y, normalise(sample));  // decimation 1: one output per input
  return ScaleOutput(umnovOut, y);
}

void StartClockPacer(ClockPacer& pacer) { clock_gettime(CLOCK_MONOTONIC, &pacer.next); }

void PaceBlock(ClockPacer& pacer, int frames) {
  AddNanoseconds(pacer.next, frames * kPacingFrameNanoseconds);
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  // After a long stall (a suspended board) go on from now instead of racing to catch up.
  if (NanosecondsBetween(pacer.next, now) > kMaxPacingLagNanoseconds) pacer.next = now;
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &pacer.next, nullptr) == EINTR) {
  }
}

void* SetSound(void*) {
  AskRealTime("OUT");
  AudioStream stream;
  StartStream(stream, AudioDirection::kPlayback);
  // Without a device the clock paces the cycle, so that slots still age and
  // P_Prm still falls back to 0; the frames taken are discarded.
  ClockPacer pacer;
  bool pacing = false;
  MixerState state;
  ChimeState chime;
  Sample mixed[kFrameSamples];
  Sample block[kMaxBlockSamples];
  const bool keying = RadioKeyInUse();
  RadioKeyState key;
  GatewayState gateway;  // courtesy tone and identification, when line 10 keys a transmitter
  int64_t writtenFrames = 0;  // [frames] since start, for the transmitter key
  while (Get(STOP) == 0) {
    Beat(kPlaybackLoop);
    const bool up = StreamDevice(stream, MonotonicMs()) != nullptr;
    // The cycle decides once the device has room, not before it waits: a
    // talk spurt that begins during the wait then goes out at the wake-up
    // with buffer - period queued ahead of it, the same time at every rate,
    // not behind a silence block decided before the wait (160 frames:
    // 10 ms at 16 kHz, 3.3 ms at 48 kHz).
    if (up) StreamAwaitRoom(stream, kSilenceFrames);
    const int contributing = MixCycle(state, mixed);
    // The chime sounds like one more talker but is no reception: the silent
    // cycles below count on while it plays.
    const int chiming = MixChime(chime, mixed);
    // The station's own sounds key as remote audio does: they follow it.
    const int station =
        keying ? MixGateway(gateway, Gateway(), contributing > 0, MonotonicMs(), mixed) : 0;
    const int sounding = contributing + chiming + station;
    if (keying) RadioKeyBefore(key, contributing > 0 || station > 0, chiming > 0, up);
    if (up) {
      const int frames = BuildBlock(mixed, sounding, OUT_RATE, OUT_CHANNELS, block);
      if (StreamBlock(stream, block, frames)) writtenFrames += frames;
      if (keying) RadioKeyAfter(key, sounding > 0, writtenFrames, stream);
    } else {
      if (!pacing) StartClockPacer(pacer);
      PaceBlock(pacer, sounding == 0 ? kSilenceFrames : kFrameSamples);
    }
    pacing = !up;
    if (contributing == 0) CountSilentCycle();
  }
  EndStream(stream);
  return nullptr;
}
