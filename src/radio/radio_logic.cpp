// The radio interface's decisions: device names, debounce, talk buttons, transmitter key, CM108 reports.
#include "radio/radio_logic.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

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
  if (!rate.counting || nowMs - rate.windowStartMs >= kInputWindowMs) {
    rate.counting = true;
    rate.windowStartMs = nowMs;
    rate.count = 0;
  }
  return ++rate.count > kMaxInputsPerWindow;
}

void NoteDeviceFailure(RetrySchedule& retry, int64_t openedMs, int64_t nowMs) {
  if (nowMs - openedMs >= kRadioSteadyMs) retry.failedTries = 0;
  NoteFailure(retry, nowMs);
}

void DebounceSample(Debounce& input, bool raw, int64_t nowMs) {
  if (raw == input.raw) return;
  input.raw = raw;
  input.changedMs = nowMs;
}

bool DebounceSettle(Debounce& input, int64_t nowMs) {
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
  if (requestOn) return TalkAction::kKeyOff;
  return locked ? TalkAction::kReleased : TalkAction::kKeyOn;
}

KeyEvent RadioKeyBeforeWrite(RadioKeyState& state, bool sounding, bool deviceUp, int64_t nowMs,
                             int32_t timeoutS) {
  if (state.keyed && !deviceUp) {
    state.keyed = false;
    return KeyEvent::kOff;
  }
  if (state.keyed && timeoutS > 0 &&
      nowMs - state.keyedSinceMs >= static_cast<int64_t>(timeoutS) * 1000) {
    state.keyed = false;
    state.cut = true;
    return KeyEvent::kTimedOut;
  }
  if (state.keyed || !sounding || !deviceUp || state.cut) return KeyEvent::kNone;
  state.keyed = true;
  state.keyedSinceMs = nowMs;
  return KeyEvent::kOn;
}

bool RadioKeyAwaitsPlayOut(const RadioKeyState& state, bool sounding) {
  return !sounding && (state.keyed || state.cut);
}

KeyEvent RadioKeyAfterWrite(RadioKeyState& state, bool sounding, int64_t writtenFrames,
                            int64_t queuedFrames) {
  if (sounding) {
    state.soundEnd = writtenFrames;
    return KeyEvent::kNone;
  }
  const bool playedOut = writtenFrames - queuedFrames >= state.soundEnd;
  // After a time-out the key waits for the talk to end, not for a pause in it.
  if (playedOut) state.cut = false;
  if (!state.keyed || !playedOut) return KeyEvent::kNone;
  state.keyed = false;
  return KeyEvent::kOff;
}

uint8_t Cm108PinMask(int32_t pin) {
  return pin >= 1 && pin <= kCm108Pins ? static_cast<uint8_t>(1u << (pin - 1)) : 0;
}

void Cm108OutputReport(uint8_t outputs, uint8_t levels, uint8_t report[kCm108OutputReportBytes]) {
  report[0] = 0;  // report number
  report[1] = 0;
  report[2] = static_cast<uint8_t>(levels & outputs);
  report[3] = outputs;
  report[4] = 0;
}

bool Cm108ButtonLevel(const uint8_t report[kCm108InputReportBytes], int32_t button) {
  if (button < 1 || button > kCm108Buttons) return false;
  const int byte = button <= 8 ? 0 : 1;
  const int bit = (button - 1) % 8;
  return (report[byte] >> bit & 1) != 0;
}
