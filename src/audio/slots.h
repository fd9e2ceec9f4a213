// Per-sender jitter buffers: ten rings of 300 frames that the receive thread fills and the mixer drains.
#pragma once
#include <atomic>
#include <cstdint>

#include "dsp/fir.h"
#include "shared/frame.h"

static_assert(std::atomic<int32_t>::is_always_lock_free);

constexpr int kSlotCount = 10;
constexpr int kRingFrames = 300;  // 6 s of audio; at most 299 are ever queued
constexpr int32_t kCellLost = -1;  // packetBytes of a sequenced frame that has not come

// One sender's ring and interpolation filter.
// Ownership: the receive thread writes sender, filter, writeIndex and frames,
// and in a claim (only while the slot is free) idleTicks := 0, active := 1,
// readIndex, playing and startThreshold; with JitterAdapt on it also writes
// startThreshold at every stored frame. The mixer writes playing, readIndex
// (with JitterAdapt on, one step more for a dropped frame), idleTicks and,
// when it releases the slot, active := 0. It touches active slots only.
struct ChannelSlot {
  uint16_t sender;                    // owner; meaningful while active
  std::atomic<int32_t> active;        // 0 free, 1 owned by sender
  int32_t idleTicks;                  // aging passes since the last frame taken; 0 at a claim
  FirFilter filter;                   // receive thread only: 8 kHz -> 16 kHz smoothing
  std::atomic<int32_t> playing;       // 1 while the mixer takes a frame every cycle
  std::atomic<int32_t> writeIndex;    // next cell stored [0, 299]; release after the copy
  std::atomic<int32_t> readIndex;     // next cell played [0, 299]
  std::atomic<int32_t> startThreshold;  // playing starts above this many queued frames
  Sample frames[kRingFrames][kFrameSamples];
  // Per cell: 0 for a frame of samples; above 0 an Opus packet of that many
  // bytes held in the cell, decoded by the mixer when it plays the cell;
  // kCellLost for a sequenced frame still missing, which a late arrival may
  // fill (release after the copy) until the mixer has passed the cell.
  std::atomic<int32_t> packetBytes[kRingFrames];
  uint16_t nextSequence;  // receive thread: number of the frame due at writeIndex
  int32_t sequenced;      // receive thread: the ring's newest cells are a sequenced run
  int32_t lossSeen;       // receive thread: a sequenced frame went missing since the claim
};

extern ChannelSlot cirbuf[kSlotCount];

// The ring rule: the cell after i is 0 when i is above 298, else i + 1.
inline int32_t NextRingIndex(int32_t i) { return i > kRingFrames - 2 ? 0 : i + 1; }

// Start-up, before any thread runs: each slot's filter gets 64 taps,
// decimation 1 and coef_fil_16000_4_1, and its startThreshold is 1.
void InitSlots();
// Receive thread: index of the sender's slot, claiming the first free one
// (ring left as the previous owner left it, idle count 0); -1 when all ten
// hold others.
int Kto(int sender);
// Receive thread: stores `length` bytes (at most one frame, 640) into the
// sender's slot, claiming a free slot with an empty ring if it has none.
// Returns `length`, or 0 when no slot was found or claimed or length is
// out of range.
int OutWave(int sender, const void* data, int length);
// Receive thread: stores an Opus packet numbered `sequence` (1 to 640 bytes)
// by its number (see PlaceFrame), claiming a free slot with an empty ring if
// the sender has none. Returns the cells writeIndex moved on (1, or more
// after a gap), 0 for a late packet put in its cell, -1 when nothing was
// stored (no slot, a duplicate, played already).
int OutPacket(int sender, uint16_t sequence, const uint8_t* packet, int bytes);
// Receive thread: index of the sender's active slot, -1 when it has none.
int SenderSlot(int sender);
// Frames queued in a slot, 0 .. 299.
int GetKolPack(int slot);

// Puts every slot back to program start and sets up the filters again (tests only).
void ResetSlots();
