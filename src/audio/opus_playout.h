// The mixer's side of the Opus format: a slot's cell decoded when it is played (the packet, the
// next packet's in-band FEC, or the decoder's PLC), and frames concealed while the ring is empty.
#pragma once
#include <cstdint>

#include "audio/slots.h"
#include "shared/frame.h"

// [frames] 100 ms concealed past the ring's end, then silence: a burst of three lost frames
// ends with the fourth's packet in before the slot falls silent and plays the burst again late.
constexpr int32_t kOpusConcealFrames = 5;

// One slot's play-out of sequenced frames. Mixer thread only.
struct OpusPlayout {
  int32_t coded;   // the last cell played held an Opus packet or a lost frame
  int32_t owed;    // frames concealed past the ring's end: their cells are skipped when they come
  int32_t filled;  // `frame` holds a concealed frame for this cycle's mix
  int32_t level;   // mean |sample| of the last frame decoded
  Sample frame[kFrameSamples];
};

extern OpusPlayout playouts[kSlotCount];

// Whether cell `r` of slot `k` holds a sequenced frame (a packet, or one lost).
bool CellCoded(int k, int32_t r);
// A playing slot's cells of frames that were concealed already are passed
// over; returns the frames still queued of `queued`.
int SkipOwed(int k, int queued);
// A playing slot whose ring ran empty after a sequenced frame: one frame of
// the decoder's PLC into the playout's frame, up to kOpusConcealFrames in a
// row; false when the slot should fall silent.
bool ConcealOpus(int k);
// A slot about to start: frames lost at the head of its ring (a loss that
// outlasted the concealment, or began the spurt) are passed over, so that
// the frames already concealed are not concealed again late; returns the
// frames still queued of `queued`.
int SkipLostHead(int k, int queued);
// The slot stops playing: nothing is owed any more.
void StopPlayout(int k);
// Decodes cell `r` of slot `k` (writeIndex `w`): its packet; for a lost
// frame the next cell's FEC when that packet is in already, else the PLC.
// Returns the playout's frame. Mixer thread: no allocation, no locks.
const Sample* DecodeCell(int k, int32_t r, int32_t w);
// The slot was released: its decoder starts afresh for the next talker.
void ResetPlayout(int k);
