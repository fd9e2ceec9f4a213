// Where a sequenced frame (the Opus format) goes in its sender's ring: next in
// line, after a gap of lost frames, late into its own cell, or nowhere.
#pragma once
#include <cstdint>

constexpr int32_t kMaxGapFrames = 50;  // [frames] 1 s; a longer jump starts the count afresh

enum class Place {
  kNext,       // appended at writeIndex
  kAfterGap,   // `lost` cells marked lost, then appended
  kLate,       // into the cell `back` steps behind writeIndex, not yet played
  kRestart,    // appended; the count starts again from it (a jump, or a new sender)
  kDropped,    // played or given up already, or too far behind
};

struct Placement {
  Place place;
  int32_t lost;  // kAfterGap: cells marked lost before the frame
  int32_t back;  // kLate: 1 .. queued
};

// Decides for a frame numbered `sequence` when `next` is the number of the
// cell at writeIndex and `queued` cells wait to be played; `started`: the
// ring holds a sequenced run (else the frame restarts the count).
Placement PlaceFrame(bool started, uint16_t next, uint16_t sequence, int32_t queued);
