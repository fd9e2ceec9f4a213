// The voice switch with hang time and the transmit time-out, as functions of the block's inputs.
#include "audio/keying.h"

#include <cstdio>

#include "shared/runstate.h"

std::atomic<int32_t> KeyReleaseNeeded{0};

KeyChange VoxBlock(VoxState& state, int peak, int threshold, int32_t hangMs, bool keyed,
                   bool& locked) {
  const bool loud = peak >= threshold;
  if (loud) {
    state.quietMs = 0;
  } else if (keyed || locked) {
    state.quietMs += kBlockMs;
  }
  const bool quietLongEnough = !loud && state.quietMs > hangMs;
  if (locked) {
    // The request the time-out cut ends as a transmission would have ended.
    if (quietLongEnough) {
      locked = false;
      state.quietMs = 0;
    }
    return KeyChange::kNone;
  }
  if (loud) return keyed ? KeyChange::kNone : KeyChange::kOn;
  if (!keyed) {
    state.quietMs = 0;
    return KeyChange::kNone;
  }
  if (!quietLongEnough) return KeyChange::kNone;
  state.quietMs = 0;
  return KeyChange::kOff;
}

bool TimeoutBlock(TimeoutState& state, bool keyed, bool sent, int32_t timeoutS) {
  if (!keyed) {
    state.sentMs = 0;
    return false;
  }
  if (sent) state.sentMs += kBlockMs;
  if (timeoutS <= 0 || state.sentMs < static_cast<int64_t>(timeoutS) * 1000) return false;
  state.sentMs = 0;
  return true;
}

bool TalkRequestOn() { return P_Prd.load(std::memory_order_acquire) != 0; }

void EndByTimeout() {
  Set(KeyReleaseNeeded, 1);
  P_Prd.store(0, std::memory_order_release);
}

void ApplyTalkAction(TalkAction action) {
  switch (action) {
    case TalkAction::kKeyOn:
      Set(P_Prd, 1);
      puts("PRD");
      break;
    case TalkAction::kKeyOff:
      Set(P_Prd, 0);
      Set(KeyReleaseNeeded, 0);
      puts("PRM");
      break;
    case TalkAction::kReleased:
      Set(KeyReleaseNeeded, 0);
      puts("push-to-talk released");
      break;
    case TalkAction::kNone:
      break;
  }
}

void TogglePushToTalk() {
  const bool requestOn = TalkRequestOn();
  // The lock is taken and cleared in one step: a time-out that stores it
  // between a read and a clear would otherwise be lost or released twice.
  const bool locked = !requestOn && KeyReleaseNeeded.exchange(0, std::memory_order_relaxed) != 0;
  ApplyTalkAction(TogglePress(requestOn, locked));
}
