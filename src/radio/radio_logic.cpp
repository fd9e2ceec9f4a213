// The radio interface's decisions: device names, debounce, talk buttons, transmitter key, CM108 reports.
#include "radio/radio_logic.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// Makes the radio's decisions without reading a clock or a device: times arrive as arguments and
// state lives in structures the caller keeps. An input level goes through DebounceSample and then
// DebounceSettle. The transmitter key has two stages: RadioKeyBeforeWrite and RadioKeyAfterWrite
// bracket each audio block and turn sound into a want, which RadioKeyGateUpdate limits by time on
// air.
constexpr char kChipPrefix[] = "gpiochip";

const char* LastComponent(const char* path) {
  const char* slash = strrchr(path, '/');
  return slash == nullptr ? path : slash + 1;
}

bool StartsWith(const char* text, const char* prefix) {
  return strncmp(text, prefix, strlen(prefix)) == 0;
}

}  // namespace

RadioKind RadioKindOf(const char* device) {
  return StartsWith(LastComponent(device), kChipPrefix) ? RadioKind::kGpioChip : RadioKind::kCm108;
}

void RadioDevicePath(const char* device, char* path, size_t capacity) {
  // Any slash marks a path the user chose: "gpiochip0" gains the prefix, "./gpiochip0" does not.
  const bool bareChip = strchr(device, '/') == nullptr && StartsWith(device, kChipPrefix);
  snprintf(path, capacity, "%s%s", bareChip ? "/dev/" : "", device);
}

static_assert(kMaxInputsPerWindow == 1000 && kInputWindowMs == 1000, "the flood's line names its limit");

const char* RadioFailureText(int err) {
  switch (err) {
    case -ENODATA: return "end of file";
    case kRadioNotADevice: return "not a device";
    case kRadioFlooded: return "more than 1000 input reports a second";
    case kRadioHungUp: return "hung up";
    default: return strerror(-err);
  }
}

bool InputFlood(InputRate& rate, int64_t nowMs) {
  // A window opens at an input, not on a fixed grid; the 1001st input less than 1000 ms after its
  // start is the first to return true.
  if (!rate.counting || nowMs - rate.windowStartMs >= kInputWindowMs) {
    rate.counting = true;
    rate.windowStartMs = nowMs;
    rate.count = 0;
  }
  return ++rate.count > kMaxInputsPerWindow;
}

void NoteDeviceFailure(RetrySchedule& retry, int64_t openedMs, int64_t nowMs) {
  // Cleared before NoteFailure sees the schedule, so failures from before the steady run no longer
  // count.
  if (nowMs - openedMs >= kRadioSteadyMs) retry.failedTries = 0;
  NoteFailure(retry, nowMs);
}

void DebounceSample(Debounce& input, bool raw, int64_t nowMs) {
  // A repeated level must not move changedMs, or frequent identical reports would keep a held
  // button from ever settling.
  if (raw == input.raw) return;
  input.raw = raw;
  input.changedMs = nowMs;
}

bool DebounceSettle(Debounce& input, int64_t nowMs) {
  // Raw going active at 100, inactive at 110 and active at 115 is accepted at 135, since each flip
  // restarts the wait.
  if (input.raw == input.accepted || nowMs - input.changedMs < kDebounceMs) return false;
  input.accepted = input.raw;
  return true;
}

int64_t DebounceDeadlineMs(const Debounce& input) {
  return input.raw == input.accepted ? -1 : input.changedMs + kDebounceMs;
}

TalkAction HoldToTalkChange(bool pressed, bool requestOn, bool locked) {
  if (pressed) return requestOn || locked ? TalkAction::kNone : TalkAction::kKeyOn;
  // Letting go ends whatever the press asked for: the request, or the lock
  // that a time-out left while it was held.
  if (requestOn) return TalkAction::kKeyOff;
  return locked ? TalkAction::kReleased : TalkAction::kNone;
}

TalkAction TogglePress(bool requestOn, bool locked) {
  // Tested before the lock, so a press while both are set ends the request.
  if (requestOn) return TalkAction::kKeyOff;
  return locked ? TalkAction::kReleased : TalkAction::kKeyOn;
}

KeyEvent RadioKeyBeforeWrite(RadioKeyState& state, bool voice, bool chime, bool deviceUp,
                             int64_t nowMs, int64_t resetMs) {
  if (state.keyed && !deviceUp) {
    state.keyed = false;
    return KeyEvent::kOff;
  }
  if (state.keyed) {
    // Silent blocks count too while the key waits for play-out, so the chime's reset time runs
    // from the last block written keyed.
    state.lastKeyedMs = nowMs;
    return KeyEvent::kNone;
  }
  // A chime on its own is a call, not talk: repeated rings must not chatter the key.
  const bool keys = voice || (chime && nowMs - state.lastKeyedMs >= resetMs);
  if (!keys || !deviceUp) return KeyEvent::kNone;
  state.keyed = true;
  state.lastKeyedMs = nowMs;
  return KeyEvent::kOn;
}

bool RadioKeyAwaitsPlayOut(const RadioKeyState& state, bool sounding) {
  return !sounding && state.keyed;
}

KeyEvent RadioKeyAfterWrite(RadioKeyState& state, bool sounding, int64_t writtenFrames,
                            int64_t queuedFrames) {
  if (sounding) {
    state.soundEnd = writtenFrames;
    return KeyEvent::kNone;
  }
  // Written less queued is what has been played. With soundEnd 4800 and 5760 written, 1200 queued
  // means 4560 played and the key stays; 960 queued means 4800 and it drops.
  if (!state.keyed || writtenFrames - queuedFrames < state.soundEnd) return KeyEvent::kNone;
  state.keyed = false;
  return KeyEvent::kOff;
}

int64_t RadioKeyLimitMs(int32_t timeoutS) {
  // Widened before multiplying, since a large number of seconds times 1000 would overflow 32 bits.
  return static_cast<int64_t>(timeoutS > 0 ? timeoutS : kRadioKeyCeilingS) * 1000;
}

KeyEvent RadioKeyGateUpdate(RadioKeyGate& gate, bool wanted, int64_t nowMs, int64_t limitMs,
                            int64_t resetMs) {
  // Needs the previous want, so it must run before gate.wanted is overwritten below. The initial
  // quietSinceMs lies far enough back to pass, yet the subtraction still fits 64 bits.
  if (wanted && !gate.wanted && nowMs - gate.quietSinceMs >= resetMs) {
    // Off for the reset time: a new transmission with a fresh timer.
    gate.airMs = 0;
    gate.timedOut = false;
  }
  if (!wanted && gate.wanted) gate.quietSinceMs = nowMs;
  gate.wanted = wanted;
  if (gate.active) {
    // Air time carries over short pauses: with a limit of 60000, 40000 used earlier leaves 20000
    // for this key-up.
    const int64_t airMs = gate.airMs + (nowMs - gate.activeSinceMs);
    if (airMs < limitMs && wanted) return KeyEvent::kNone;
    gate.active = false;
    gate.airMs = airMs;
    // Reaching the limit counts as a time-out even when the want goes off in the same update.
    gate.timedOut = airMs >= limitMs;
    return gate.timedOut ? KeyEvent::kTimedOut : KeyEvent::kOff;
  }
  if (!wanted || gate.timedOut) return KeyEvent::kNone;
  gate.active = true;
  gate.activeSinceMs = nowMs;
  return KeyEvent::kOn;
}

int64_t RadioKeyGateDeadlineMs(const RadioKeyGate& gate, int64_t limitMs) {
  // With 40000 of 60000 used and the key on since 100000, the deadline is 120000.
  return gate.active ? gate.activeSinceMs + (limitMs - gate.airMs) : -1;
}

uint8_t Cm108PinMask(int32_t pin) {
  return pin >= 1 && pin <= kCm108Pins ? static_cast<uint8_t>(1u << (pin - 1)) : 0;
}

void Cm108OutputReport(uint8_t outputs, uint8_t levels, uint8_t report[kCm108OutputReportBytes]) {
  report[0] = 0;  // report number
  report[1] = 0;
  // Levels of pins outside the mask are cleared, so stray bits never reach the report.
  report[2] = static_cast<uint8_t>(levels & outputs);
  report[3] = outputs;
  report[4] = 0;
}

bool Cm108ButtonLevel(const uint8_t report[kCm108InputReportBytes], int32_t button) {
  if (button < 1 || button > kCm108Buttons) return false;
  // Button 11 reads bit 2 of byte 1.
  const int byte = button <= 8 ? 0 : 1;
  const int bit = (button - 1) % 8;
  return (report[byte] >> bit & 1) != 0;
}
