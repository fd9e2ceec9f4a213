// The BELL chime: a short, soft two-tone sound computed at start and mixed into playback.
#pragma once
#include <atomic>
#include <cstdint>

#include "shared/frame.h"

static_assert(std::atomic<int32_t>::is_always_lock_free);

constexpr int kChimeFrames = 10;  // 200 ms [16 kHz frames]
constexpr int kChimeSamples = kChimeFrames * kFrameSamples;

// The whole chime at 16 kHz, filled before main runs.
const Sample* ChimeSamples();

// Receive thread: asks the mixer for the chime. A ring that comes while the
// chime plays is dropped.
void RingBell();

// The mixer's place in the chime.
struct ChimeState {
  int frame = kChimeFrames;  // next frame to play; kChimeFrames: silent
};

// Starts the chime on a pending ring and adds its next frame to `mixed`, the
// cycle's mix, as one more talker: a sum beyond 16 bits scales the whole
// frame by 32767 / peak. Returns 1 when a chime frame was added, else 0.
// Mixer thread: no allocation, no locks.
int MixChime(ChimeState& state, Sample mixed[kFrameSamples]);

// Adds `part` times `level` to `mixed` as one more talker: a sum beyond 16
// bits scales the whole frame by 32767 / peak. The chime and the station's
// own sounds (courtesy tone, identification) mix through this.
// Mixer thread: no allocation, no locks.
void MixSound(Sample mixed[kFrameSamples], const Sample part[kFrameSamples], double level);

// Drops a pending ring (tests only).
void ResetBell();
