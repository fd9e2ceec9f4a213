// The 44.1/48 kHz slot pattern: 78 of the 960 slots of a 20 ms block are marked.
#pragma once
#include <cstdint>

constexpr int kGridSlots = 960;    // 20 ms at 48 kHz
constexpr int kGridSamples = 882;  // 20 ms at 44.1 kHz

extern const uint8_t dec48_441[kGridSlots];

// Capture walk: the 44.1 kHz sample (0 .. 881) that slot j (0 .. 959) takes.
// Slot 0 takes sample 0; after a marked slot the same sample is taken again.
extern const uint16_t capture441_sample[kGridSlots];

// Playback walk: whether grid slot j (sample j / 3 of a 16 kHz frame) emits
// an output; marked slots emit nothing, so a 320-sample frame gives 882.
inline bool playback441_emits(int slot) { return dec48_441[slot] == 0; }
// The same walk output by output: the 16 kHz sample (0 .. 319) that 44.1 kHz
// output o (0 .. 881) holds, slot / 3 of the o-th emitting slot.
extern const uint16_t playback441_sample[kGridSamples];
