// The radio interface's decisions, as functions of plain inputs: what a
// device name is, debouncing an input, what a talk button does to the
// transmit request, when the transmitter key is active, and the bytes of a
// CM108 HID report.
#pragma once
#include <cstddef>
#include <cstdint>

#include "audio/recovery.h"

constexpr int64_t kDebounceMs = 20;  // an input level counts once it has held this long [ms]

// ---- Device names ---------------------------------------------------------

enum class RadioKind { kGpioChip, kCm108 };

// A name whose last path component starts with "gpiochip" is a GPIO chip
// ("gpiochip0", "/dev/gpiochip0"); any other name is a CM108-compatible HID
// device ("/dev/hidraw0", or a file or FIFO standing in for one).
RadioKind RadioKindOf(const char* device);

// The path to open: a bare GPIO chip name gets "/dev/" in front, every other
// name stays as it is. Cut to `capacity` - 1 characters.
void RadioDevicePath(const char* device, char* path, size_t capacity);

// ---- Device failures ------------------------------------------------------

// Failures of a device that no errno names, negative as -errno and below every errno value.
constexpr int kRadioNotADevice = -4096;  // a regular file or a directory named as a device
constexpr int kRadioFlooded = -4097;     // more input than a real device can send
constexpr int kRadioHungUp = -4098;      // the device went away (poll: hang-up or error)

// What a failure (-errno or one of the above) is called in a device's lines.
const char* RadioFailureText(int err);

// Input reports (CM108) or line events (GPIO) that a device may deliver in one
// window. A full-speed USB HID device sends at most one report per 1 ms frame,
// and a GPIO line debounced by the kernel changes at most every 20 ms; a
// bouncing contact without the kernel's debounce stays far below this too.
constexpr int32_t kMaxInputsPerWindow = 1000;
constexpr int64_t kInputWindowMs = 1000;  // [ms]

// The inputs of one device counted in windows of kInputWindowMs.
struct InputRate {
  bool counting = false;
  int64_t windowStartMs = 0;  // [ms]
  int32_t count = 0;          // inputs in the window so far
};

// One input at `nowMs`: true when it is more than the window may hold.
bool InputFlood(InputRate& rate, int64_t nowMs);

// A device that has stayed open this long before it fails starts its back-off afresh [ms].
constexpr int64_t kRadioSteadyMs = kLongestRetryMs;

// A device opened at `openedMs` failed at `nowMs`: one that fails soon after
// each open (it floods, or hangs up at once) waits longer every time, as one
// that cannot be opened does.
void NoteDeviceFailure(RetrySchedule& retry, int64_t openedMs, int64_t nowMs);

// ---- Debounce -------------------------------------------------------------

// One input: a raw level counts once it has stayed the same for kDebounceMs;
// a bounce shorter than that changes nothing.
struct Debounce {
  bool accepted = false;   // the level acted upon (true: active)
  bool raw = false;        // the level last seen
  int64_t changedMs = 0;   // [ms] when `raw` last changed
};

// The raw level seen at `nowMs` (from a line event or an input report).
void DebounceSample(Debounce& input, bool raw, int64_t nowMs);
// True when the accepted level changes at `nowMs`: the raw level differs from
// it and has held for kDebounceMs. Call after every sample and at the deadline.
bool DebounceSettle(Debounce& input, int64_t nowMs);
// When DebounceSettle must next be called, or -1 when the raw level is the accepted one.
int64_t DebounceDeadlineMs(const Debounce& input);

// ---- Talk buttons ---------------------------------------------------------

// What a talk input does to the transmit request (P_Prd) and to the lock a
// transmit time-out leaves (KeyReleaseNeeded). Every source (console, voice
// switch, buttons) acts on its own changes; the latest change wins.
enum class TalkAction {
  kNone,
  kKeyOn,     // request on: "PRD"
  kKeyOff,    // request off: "PRM"
  kReleased,  // the lock of a time-out cleared, the request stays off: "push-to-talk released"
};

// The hold-to-talk input (line 9's button, or a receiver's carrier detect)
// became active (`pressed`) or inactive. Pressing asks for transmission unless
// the request is already on or a time-out's lock is set; letting go ends the
// request, or clears the lock.
TalkAction HoldToTalkChange(bool pressed, bool requestOn, bool locked);

// The latching input (line 10's button) was pressed: as the console's empty
// line, it toggles the request; after a time-out the first press only
// releases the lock.
TalkAction TogglePress(bool requestOn, bool locked);

// ---- Transmitter key ------------------------------------------------------

constexpr int64_t kLongAgoMs = -(int64_t{1} << 62);  // [ms] a time before anything happened
// The longest the radio thread keeps the key active when no time-out is set [s].
constexpr int32_t kRadioKeyCeilingS = 600;

// The mixer's side: the receive side's output keys a radio transmitter from
// before the first block with sound is written until the device has played
// the last one. What it asks for is the key's want; the radio thread limits it.
struct RadioKeyState {
  bool keyed = false;
  int64_t soundEnd = 0;            // [frames written] end of the last block with sound
  int64_t lastKeyedMs = kLongAgoMs;  // [ms] the last write before which the key was wanted
};

enum class KeyEvent { kNone, kOn, kOff, kTimedOut };

// Before the mixer writes a block: `voice` whether it holds remote audio,
// `chime` whether it holds the BELL chime, `deviceUp` whether there is a
// device to write it to. kOn: key before the write. kOff: the device is
// down, nothing will sound. The chime alone keys only when the key has not
// been wanted for `resetMs`: at most one chime key-up per reset time.
KeyEvent RadioKeyBeforeWrite(RadioKeyState& state, bool voice, bool chime, bool deviceUp,
                             int64_t nowMs, int64_t resetMs);

// Whether RadioKeyAfterWrite needs the device's queue after a block: only a
// block without sound while the key waits for the last sound to be played;
// otherwise any queue gives the same answer.
bool RadioKeyAwaitsPlayOut(const RadioKeyState& state, bool sounding);

// After the write: `writtenFrames` counts every frame written to the device
// since start (this block included), `queuedFrames` what the device still
// holds (snd_pcm_delay). kOff once the last block with sound has been played.
KeyEvent RadioKeyAfterWrite(RadioKeyState& state, bool sounding, int64_t writtenFrames,
                            int64_t queuedFrames);

// The radio thread's side: the key as written, which is the want limited in
// time on air. Like a repeater's time-out timer, the air time adds up over
// key-ups and starts again only when the want comes after it has been off for
// the reset time; once it reaches the limit the key is let go and stays off
// until the want has been off for the reset time. The thread sees every
// change of the want (the mixer wakes it) and wakes itself at the deadline,
// so a mixer that stops (a wedged device) cannot hold the key.
struct RadioKeyGate {
  bool active = false;          // the key as written
  bool wanted = false;          // the want last seen
  bool timedOut = false;        // off by the limit until the want has been off for the reset time
  int64_t airMs = 0;            // [ms] on air before activeSinceMs since the timer started
  int64_t activeSinceMs = 0;    // [ms] when the key last went active
  int64_t quietSinceMs = kLongAgoMs;  // [ms] when the want last went off
};

// The limit of time on air [ms]: `timeoutS` seconds, or kRadioKeyCeilingS for 0 or less.
int64_t RadioKeyLimitMs(int32_t timeoutS);

// The want `wanted` as it stands at `nowMs`. kOn, kOff: the key changes with
// the want; kTimedOut: the air time reached `limitMs` and the key is let go.
KeyEvent RadioKeyGateUpdate(RadioKeyGate& gate, bool wanted, int64_t nowMs, int64_t limitMs,
                            int64_t resetMs);

// When the active key reaches `limitMs` of air time [ms]; -1 while it is off.
int64_t RadioKeyGateDeadlineMs(const RadioKeyGate& gate, int64_t limitMs);

// ---- CM108 HID reports ----------------------------------------------------

constexpr int kCm108OutputReportBytes = 5;
constexpr int kCm108InputReportBytes = 4;
constexpr int kCm108Pins = 8;     // GPIO 1 .. 8 (the CM108 has 4, the CM119 8)
constexpr int kCm108Buttons = 16; // 1 .. 8: bits of byte 0; 9 .. 16: GPIO 1 .. 8 in byte 1

// The mask of GPIO `pin` (bit pin - 1), 0 for a pin outside 1 .. 8.
uint8_t Cm108PinMask(int32_t pin);

// The output report that drives the pins in `outputs` (a mask) to the levels
// in `levels`: report number 0, 0x00, the data byte, the direction byte
// (1 = output), 0x00.
void Cm108OutputReport(uint8_t outputs, uint8_t levels, uint8_t report[kCm108OutputReportBytes]);

// The level of `button` (1 .. 16) in an input report: bit button - 1 of byte
// 0 for 1 .. 8, the state of GPIO button - 8 in byte 1 for 9 .. 16; false
// for any other number.
bool Cm108ButtonLevel(const uint8_t report[kCm108InputReportBytes], int32_t button);

// A line's level for its active state: `invert` (pinDINV, pinMINV) non-zero
// makes the line active-low.
inline bool LineLevel(bool active, int32_t invert) { return invert != 0 ? !active : active; }
