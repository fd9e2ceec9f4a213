// Loss concealment for the channel slots: waveform repetition of the last pitch
// periods at 16 kHz, fading to silence over 60 ms of consecutive loss.
#pragma once
#include <cstdint>

#include "audio/slots.h"
#include "shared/frame.h"

constexpr int kConcealMinPitch = 80;    // 200 Hz at 16 kHz [samples]
constexpr int kConcealMaxPitch = 240;   // 66.7 Hz [samples]
constexpr int kConcealWindow = 320;     // correlation window of the pitch search [samples]
// The last 3.25 longest periods: three periods to repeat and a quarter to cross-fade.
constexpr int kConcealHistory = kConcealMaxPitch * 13 / 4;
constexpr int kConcealFullSamples = 160;  // first 10 ms played at full level [samples]
constexpr int kConcealFadeSamples = 800;  // then 20 % down per 10 ms, silent at 60 ms [samples]
constexpr int kConcealLimitFrames = 3;    // 60 ms: later frames of a loss are not concealed
// Frames whose every sample is within this are not concealed: silence needs no
// continuation, and a spurt that ended in silence gets no tail.
constexpr int kConcealQuiet = 32;

constexpr int kConcealKeptFrames = 3;     // frames kept: at least kConcealHistory samples

// One slot's concealer. Mixer thread only; preallocated, nothing allocated while audio flows.
// A frame that arrives costs one copy into a ring of frames; the history is laid
// out in order only when a loss starts.
struct Concealer {
  Sample kept[kConcealKeptFrames][kFrameSamples];  // the last frames that arrived
  int32_t newest;        // ring index of the last frame that arrived
  Sample history[kConcealHistory];  // during a loss: the samples before it, oldest first
  int32_t lostSamples;   // concealed since the last frame that arrived [samples]; 0: none
  int32_t pitch;         // period repeated during this loss [samples]
  int32_t periods;       // periods in the repeated buffer, 1 to 3
  int32_t phase;         // position in the repeated buffer [samples]
  Sample frame[kFrameSamples];  // the concealed frame of this cycle
  int32_t filled;        // frame holds a concealed frame not yet mixed
};
static_assert(kConcealKeptFrames * kFrameSamples >= kConcealHistory);

extern Concealer concealers[kSlotCount];

// A slot starts playing a talk spurt: no history, no loss.
void ConcealStart(Concealer& c);
// A frame that arrived and is played as it is: kept as history; ends a loss.
void ConcealKeep(Concealer& c, const Sample frame[kFrameSamples]);
// The slot has no frame this cycle: writes the concealed frame into c.frame and
// returns true, or returns false when the loss is past the limit (or the last
// frame was silent) and the slot should fall silent.
bool ConcealNext(Concealer& c);

// The pitch period of the kConcealHistory samples at `history` [samples],
// kConcealMinPitch .. kConcealMaxPitch: the lag with the largest normalised
// correlation of the last kConcealWindow samples.
int ConcealPitch(const Sample history[kConcealHistory]);
