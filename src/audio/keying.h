// When the own transmission starts and ends: the voice switch's hang time and the transmit time-out.
#pragma once
#include <atomic>
#include <cstdint>

#include "radio/radio_logic.h"

static_assert(std::atomic<int32_t>::is_always_lock_free);

constexpr int kBlockMs = 20;  // one capture block [ms]

// 1 from a time-out until the request it cut is released: the voice switch
// quiet for its hang time, or the console's next push-to-talk line. While it
// is 1 nothing keys the transmitter.
extern std::atomic<int32_t> KeyReleaseNeeded;

enum class KeyChange { kNone, kOn, kOff };

// The voice switch's memory from one block to the next.
struct VoxState {
  int32_t quietMs = 0;  // [ms] the peak has stayed below the threshold this long
};

// One block of peak `peak` through the voice switch: keys on at `threshold`
// or above; once keyed it keys off only when the peak has stayed below the
// threshold for more than `hangMs` (0: at the first quiet block). `keyed` is
// the transmit request now; `locked` is KeyReleaseNeeded, cleared here when
// the same quiet time releases it (nothing keys on in that block).
KeyChange VoxBlock(VoxState& state, int peak, int threshold, int32_t hangMs, bool keyed,
                   bool& locked);

// The transmit time-out's memory: audio sent since the request went on.
struct TimeoutState {
  int64_t sentMs = 0;  // [ms]
};

// After one block's transmit decision: `keyed` is the request, `sent` whether
// the block left. True when the transmission has now sent `timeoutS` seconds
// of audio (never for 0 or less); the count then starts again.
bool TimeoutBlock(TimeoutState& state, bool keyed, bool sent, int32_t timeoutS);

// The transmit request as a talk input reads it, before it reads
// KeyReleaseNeeded: acquire, paired with the release of EndByTimeout, so that
// a request seen ended by a time-out always comes with the time-out's lock,
// on every architecture.
bool TalkRequestOn();

// A time-out ends the request: KeyReleaseNeeded set, then P_Prd cleared with release.
void EndByTimeout();

// Carries out what a talk input decided on P_Prd and KeyReleaseNeeded and
// prints it: "PRD", "PRM" or "push-to-talk released".
void ApplyTalkAction(TalkAction action);

// The console's empty line and the latching talk button: toggles the request;
// after a time-out the first toggle only releases it.
void TogglePushToTalk();
