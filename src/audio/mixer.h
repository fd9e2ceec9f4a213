// Playback mixer thread: mixes the playing channel slots, ages idle ones and plays the result.
#pragma once
#include <cstdint>
#include <ctime>

#include "audio/jitter.h"
#include "audio/slots.h"
#include "dsp/scale.h"
#include "shared/frame.h"

constexpr int kSilenceFrames = 160;      // block written when nothing plays [frames]
constexpr int kAgingCycles = 10;         // an aging pass every 11th cycle
constexpr int kReleaseIdleTicks = 10;    // released at the pass that brings idleTicks above this
constexpr int kSilentCyclesToClear = 80; // P_Prm falls to 0 after this many silent cycles
constexpr int32_t kFilterOutLimit = 32767;

// The mixer's own storage from one cycle to the next.
struct MixerState {
  int cycleCounter = 0;  // cycles since the last aging pass
  QueueTrim trim[kSlotCount];  // per slot: the queue's watch (JitterAdapt on)
};

// FilterOut's self-limiting scale: starts at unity, only ever falls.
extern Umnov umnovOut;

// One cycle's scan, mix with normalisation on the running peak, and aging.
// Writes the mixed 16 kHz mono frame (zeros when nothing plays) and returns
// the number of contributing slots. Mixer thread: no allocation, no locks.
int MixCycle(MixerState& state, Sample mixed[kFrameSamples]);

// The device block of a cycle, interleaved: 160 frames of zeros when nothing
// contributed, else the mixed frame at `rate` (16000, 44100 or 48000) in 1 or
// 2 channels. Returns the frames in `block`; 0 for a rate or channel count it
// has no conversion for.
int BuildBlock(const Sample mixed[kFrameSamples], int contributing, int rate, int channels,
               Sample block[kMaxBlockSamples]);

// After a silent cycle's write: counts a nonzero P_Prm up, clearing it above 80.
void CountSilentCycle();

// One 44.1 kHz output sample: filter_44100_5, then umnovOut (limit 32767).
Sample FilterOut(Sample sample);

// Stands in for the device when there is none: sleeps on CLOCK_MONOTONIC
// until the end of the block, as a 16 kHz mono device would take it.
struct ClockPacer {
  timespec next{};  // end of the block last paced
};
void StartClockPacer(ClockPacer& pacer);
void PaceBlock(ClockPacer& pacer, int frames);

// Thread entry; the argument is not used.
void* SetSound(void* arg);
