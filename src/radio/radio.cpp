// The radio devices through their life: planned from the settings, opened with
// their outputs inactive, served by one thread each (outputs the audio threads
// want, debounced talk buttons), failed, retried with back-off, and released.
#include "radio/radio.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "audio/keying.h"
#include "audio/recovery.h"
#include "radio/gateway.h"
#include "radio/radio_gpio.h"
#include "radio/radio_hid.h"
#include "radio/release.h"
#include "shared/clock.h"
#include "shared/health.h"
#include "shared/runstate.h"

std::atomic<int32_t> RadioLampWanted{0};
std::atomic<int32_t> RadioKeyWanted{0};

namespace {

constexpr const char* kSideNames[kRadioSides] = {"PRD", "PRM"};
// How long the stop waits for a radio thread, which ends within
// milliseconds unless a device holds it in a call that does not return [ms].
constexpr int64_t kStopWaitMs = 500;

// A device at run time. The thread that serves it owns everything here but
// `wakeFd`, which the audio threads write.
struct RadioDevice {
  RadioPlan plan;
  int fd = -1;      // CM108: the device
  int outFd = -1;   // GPIO: the output lines' request
  int inFd = -1;    // GPIO: the input lines' request
  bool open = false;
  bool levels[kRadioSides] = {};  // the outputs' active states last written
  uint32_t stopsSeen = 0;         // ReleaseStops() when they were
  Debounce buttons[kRadioSides];
  RadioKeyGate key;  // the transmitter key, when this device has it
  Cm108Input input;
  InputRate rate;
  int64_t openedMs = 0;  // [ms] when the device last opened
  RetrySchedule retry;
  LineLimit lines;
  std::atomic<int> wakeFd{-1};
  pthread_t thread{};
  bool threadRunning = false;
};

RadioDevice radioDevices[kRadioSides];
int radioDeviceCount = 0;
bool radioKeyInUse = false;
std::atomic<int32_t> radioStop{0};

// ---- Planning -------------------------------------------------------------

void UseSide(RadioSideUse& use, const RadioSideSettings& s, RadioKind kind) {
  use.named = true;
  use.pin = s.pin;
  use.button = s.button;
  use.invert = s.invert;
  const bool cm108 = kind == RadioKind::kCm108;
  use.pinUsed = s.pin > 0 && (!cm108 || s.pin <= kCm108Pins);
  use.buttonUsed = s.button > 0 && (!cm108 || s.button <= kCm108Buttons);
  use.pinRefused = s.pin > 0 && !use.pinUsed;
  use.buttonRefused = s.button > 0 && !use.buttonUsed;
}

// ---- One device's lines -----------------------------------------------------

bool HasOutputs(const RadioPlan& plan) {
  return plan.sides[kRadioPrd].pinUsed || plan.sides[kRadioPrm].pinUsed;
}

bool HasButtons(const RadioPlan& plan) {
  return plan.sides[kRadioPrd].buttonUsed || plan.sides[kRadioPrm].buttonUsed;
}

// The used pins (or buttons) of a GPIO device in request order, with the side of each.
int GpioLines(const RadioPlan& plan, bool buttons, uint32_t* offsets, int* sides) {
  int count = 0;
  for (int side = 0; side < kRadioSides; ++side) {
    const RadioSideUse& use = plan.sides[side];
    if (!(buttons ? use.buttonUsed : use.pinUsed)) continue;
    offsets[count] = static_cast<uint32_t>(buttons ? use.button : use.pin);
    sides[count++] = side;
  }
  return count;
}

// The CM108 pins that are outputs and their levels for `active` per side.
void Cm108Levels(const RadioPlan& plan, const bool active[kRadioSides], uint8_t& outputs,
                 uint8_t& levels) {
  outputs = levels = 0;
  for (int side = 0; side < kRadioSides; ++side) {
    const RadioSideUse& use = plan.sides[side];
    if (!use.pinUsed) continue;
    const uint8_t mask = Cm108PinMask(use.pin);
    outputs |= mask;
    if (LineLevel(active[side], use.invert)) levels |= mask;
  }
}

// The levels of a GPIO device's output lines, in request order, for `active` per side: their count.
int GpioOutputLevels(const RadioPlan& plan, const bool active[kRadioSides], bool* levels) {
  uint32_t offsets[kRadioSides];
  int sides[kRadioSides];
  const int count = GpioLines(plan, false, offsets, sides);
  for (int i = 0; i < count; ++i)
    levels[i] = LineLevel(active[sides[i]], plan.sides[sides[i]].invert);
  return count;
}

// Drives the outputs to `active` per side; 0 or -errno.
int WriteOutputs(RadioDevice& d, const bool active[kRadioSides]) {
  if (d.plan.kind == RadioKind::kCm108) {
    uint8_t outputs, levels;
    Cm108Levels(d.plan, active, outputs, levels);
    return Cm108Write(d.fd, outputs, levels);
  }
  bool levels[kRadioSides];
  const int count = GpioOutputLevels(d.plan, active, levels);
  return GpioSetLevels(d.outFd, levels, count);
}

int Slot(const RadioDevice& d) { return static_cast<int>(&d - radioDevices); }

// Prepares what a fatal signal's handler writes to release the outputs of the open device.
void PublishRelease(const RadioDevice& d) {
  const bool inactive[kRadioSides] = {false, false};
  if (!HasOutputs(d.plan)) return;
  if (d.plan.kind == RadioKind::kCm108) {
    uint8_t outputs, levels, report[kCm108OutputReportBytes];
    Cm108Levels(d.plan, inactive, outputs, levels);
    Cm108OutputReport(outputs, levels, report);
    PublishCm108Release(Slot(d), d.fd, report);
  } else {
    bool levels[kRadioSides];
    const int count = GpioOutputLevels(d.plan, inactive, levels);
    PublishGpioRelease(Slot(d), d.outFd, GpioValues(levels, count));
  }
}

int WriteInactive(RadioDevice& d) {
  const bool inactive[kRadioSides] = {false, false};
  memcpy(d.levels, inactive, sizeof d.levels);
  d.stopsSeen = ReleaseStops();
  return HasOutputs(d.plan) ? WriteOutputs(d, inactive) : 0;
}

void CloseDevice(RadioDevice& d) {
  WithdrawRelease(Slot(d));
  for (int* fd : {&d.fd, &d.outFd, &d.inFd}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
  d.open = false;
}

// The GPIO lines: outputs granted at their inactive levels, inputs with the
// kernel's debounce where the chip takes it, their levels as they stand taken
// as the accepted ones. 0 or -errno.
int RequestGpioLines(RadioDevice& d, int chip) {
  uint32_t offsets[kRadioSides];
  int sides[kRadioSides];
  bool levels[kRadioSides];
  gpio_v2_line_request request;
  int count = GpioLines(d.plan, false, offsets, sides);
  if (count > 0) {
    for (int i = 0; i < count; ++i) levels[i] = LineLevel(false, d.plan.sides[sides[i]].invert);
    GpioOutputRequest(offsets, levels, count, request);
    d.outFd = GpioRequestLines(chip, request);
    if (d.outFd < 0) return d.outFd;
  }
  count = GpioLines(d.plan, true, offsets, sides);
  if (count == 0) return 0;
  GpioInputRequest(offsets, count, true, request);
  d.inFd = GpioRequestLines(chip, request);
  if (d.inFd == -EINVAL) {
    GpioInputRequest(offsets, count, false, request);
    d.inFd = GpioRequestLines(chip, request);
  }
  if (d.inFd < 0) return d.inFd;
  const int got = GpioGetLevels(d.inFd, levels, count);
  for (int i = 0; got == 0 && i < count; ++i) {
    Debounce& b = d.buttons[sides[i]];
    b.accepted = b.raw = LineLevel(levels[i], d.plan.sides[sides[i]].invert);
  }
  return got;
}

// What the inputs were doing when the device closed: no debounce deadline
// outlives the device, no half report is completed by the next one.
void ForgetInputs(RadioDevice& d) {
  for (Debounce& b : d.buttons) b = Debounce{};
  d.input = Cm108Input{};
  d.rate = InputRate{};
}

// Opens the device with every output inactive; 0 or -errno (then closed).
int OpenDevice(RadioDevice& d) {
  ForgetInputs(d);
  d.openedMs = MonotonicMs();
  int err = 0;
  if (d.plan.kind == RadioKind::kCm108) {
    d.fd = Cm108Open(d.plan.path, HasOutputs(d.plan));
    err = d.fd < 0 ? d.fd : WriteInactive(d);
  } else {
    const int chip = GpioOpenChip(d.plan.path);
    err = chip < 0 ? chip : RequestGpioLines(d, chip);
    if (chip >= 0) close(chip);  // the line requests stay valid without it
    memset(d.levels, 0, sizeof d.levels);
  }
  if (err < 0) {
    CloseDevice(d);
    Set(RadioHealth[Slot(d)], kDeviceRetrying);
    return err;
  }
  d.open = true;
  PublishRelease(d);
  Set(RadioHealth[Slot(d)], kDeviceUp);
  return 0;
}

// What the thread polls the open device for: its input when it has buttons,
// else only a hang-up or an error (events 0), so that a device that goes
// away is noticed at once, not at the next change of the outputs.
pollfd DevicePoll(const RadioDevice& d) {
  if (!d.open) return {-1, 0, 0};
  const bool cm108 = d.plan.kind == RadioKind::kCm108;
  if (HasButtons(d.plan)) return {cm108 ? d.fd : d.inFd, POLLIN, 0};
  return {cm108 ? d.fd : d.outFd, 0, 0};
}

// ---- Lines printed ------------------------------------------------------------

void PrintSideLines(const RadioPlan& plan) {
  const char* kind = plan.kind == RadioKind::kCm108 ? "CM108" : "GPIO";
  for (int side = 0; side < kRadioSides; ++side) {
    const RadioSideUse& use = plan.sides[side];
    if (!use.named) continue;
    printf("RADIO %s %s %s pin %d button %d active %s\n", kSideNames[side], plan.shown, kind,
           use.pin, use.button, use.invert != 0 ? "low" : "high");
  }
}

void PrintRefusals(const RadioPlan& plan) {
  for (int side = 0; side < kRadioSides; ++side) {
    const RadioSideUse& use = plan.sides[side];
    if (use.pinRefused)
      printf("RADIO %s pin %d: not a CM108 GPIO (1 to %d)\n", kSideNames[side], use.pin,
             kCm108Pins);
    if (use.buttonRefused)
      printf("RADIO %s button %d: not a CM108 button (1 to %d)\n", kSideNames[side], use.button,
             kCm108Buttons);
  }
}

const char* Reason(int err) { return RadioFailureText(err); }

// ---- Serving a device -------------------------------------------------------

// Line 9's button, pressed or let go.
void HoldToTalk(bool pressed) {
  ApplyTalkAction(HoldToTalkChange(pressed, TalkRequestOn(), Get(KeyReleaseNeeded) != 0));
}

// A device that failed while open: outputs released (attempted), closed,
// retried later. A hold-to-talk input held when it failed is let go: nothing
// could ever release the request otherwise.
void FailDevice(RadioDevice& d, int err, int64_t nowMs) {
  WriteInactive(d);
  CloseDevice(d);
  Set(RadioHealth[Slot(d)], kDeviceRetrying);
  if (ReportDown(d.lines, nowMs))
    printf("RADIO %s failed (%s), outputs released, retrying\n", d.plan.shown, Reason(err));
  NoteDeviceFailure(d.retry, d.openedMs, nowMs);
  Debounce& hold = d.buttons[kRadioPrd];
  if (d.plan.sides[kRadioPrd].buttonUsed && hold.accepted) {
    hold = Debounce{};
    HoldToTalk(false);
  }
  ForgetInputs(d);
}

void RetryDevice(RadioDevice& d, int64_t nowMs) {
  const int err = OpenDevice(d);
  if (err == 0) {
    if (ReportReturn(d.lines)) PrintSideLines(d.plan);
    return;
  }
  NoteFailure(d.retry, nowMs);
  if (ReportDown(d.lines, nowMs)) printf("RADIO %s still down: %s\n", d.plan.shown, Reason(err));
}

// The level of `side`'s button as its input reports it: `high` for a set bit or line.
void SampleButton(RadioDevice& d, int side, bool high, int64_t nowMs) {
  DebounceSample(d.buttons[side], LineLevel(high, d.plan.sides[side].invert), nowMs);
}

int ReadCm108Buttons(RadioDevice& d, int64_t nowMs) {
  int got;
  while ((got = Cm108Read(d.fd, d.input)) == 1) {
    if (InputFlood(d.rate, nowMs)) return kRadioFlooded;
    for (int side = 0; side < kRadioSides; ++side) {
      const RadioSideUse& use = d.plan.sides[side];
      if (use.buttonUsed)
        SampleButton(d, side, Cm108ButtonLevel(d.input.report, use.button), nowMs);
    }
  }
  return got;
}

int ReadGpioButtons(RadioDevice& d, int64_t nowMs) {
  uint32_t offsets[kRadioSides];
  int sides[kRadioSides];
  const int count = GpioLines(d.plan, true, offsets, sides);
  gpio_v2_line_event event;
  int got;
  while ((got = GpioReadEvent(d.inFd, event)) == 1) {
    if (InputFlood(d.rate, nowMs)) return kRadioFlooded;
    bool high = false;
    const int line = GpioEventLine(event, offsets, count, high);
    if (line >= 0) SampleButton(d, sides[line], high, nowMs);
  }
  return got;
}

// Feeds what the input holds into the buttons' debounce; 0, -errno or kRadioFlooded.
int ReadButtons(RadioDevice& d, int64_t nowMs) {
  return d.plan.kind == RadioKind::kCm108 ? ReadCm108Buttons(d, nowMs) : ReadGpioButtons(d, nowMs);
}

// Line 9's button holds the request; line 10's toggles it as the console does.
void SettleButtons(RadioDevice& d, int64_t nowMs) {
  for (int side = 0; side < kRadioSides; ++side) {
    if (!d.plan.sides[side].buttonUsed || !DebounceSettle(d.buttons[side], nowMs)) continue;
    const bool pressed = d.buttons[side].accepted;
    if (side == kRadioPrd) {
      HoldToTalk(pressed);
    } else if (pressed) {
      TogglePushToTalk();
    }
  }
}

// The transmitter key: what the mixer wants, limited in time on air by this
// thread alone, so that a mixer that stops cannot hold it.
bool KeyActive(RadioDevice& d, int64_t nowMs) {
  if (!d.plan.sides[kRadioPrm].pinUsed) return false;
  const int64_t limitMs = RadioKeyLimitMs(TransmitTimeout);
  const KeyEvent event = RadioKeyGateUpdate(d.key, Get(RadioKeyWanted) != 0, nowMs, limitMs,
                                            int64_t{TransmitTimeoutReset} * 1000);
  if (event == KeyEvent::kTimedOut)
    printf("radio key released by the %lld s time-out\n", static_cast<long long>(limitMs / 1000));
  return d.key.active;
}

// When the active key reaches its limit; -1: no deadline.
int64_t KeyDeadlineMs(const RadioDevice& d) {
  return d.open ? RadioKeyGateDeadlineMs(d.key, RadioKeyLimitMs(TransmitTimeout)) : -1;
}

// Writes the outputs when what the audio threads want has changed; 0 or -errno.
int UpdateOutputs(RadioDevice& d, int64_t nowMs) {
  const RadioSideUse* sides = d.plan.sides;
  const bool wanted[kRadioSides] = {sides[kRadioPrd].pinUsed && Get(RadioLampWanted) != 0,
                                    KeyActive(d, nowMs)};
  // A stop signal's handler has released the outputs since they were written.
  const uint32_t stops = ReleaseStops();
  if (stops != d.stopsSeen) {
    d.stopsSeen = stops;
    memset(d.levels, 0, sizeof d.levels);
  }
  if (!HasOutputs(d.plan) || memcmp(wanted, d.levels, sizeof wanted) == 0) return 0;
  memcpy(d.levels, wanted, sizeof d.levels);
  return WriteOutputs(d, wanted);
}

// How long the thread may sleep: until a debounce deadline, the key's limit or,
// while the device is closed, the next retry; -1: until woken.
int WaitMs(const RadioDevice& d, int64_t nowMs) {
  int64_t until = KeyDeadlineMs(d);
  if (!d.open) until = d.retry.nextTryMs;
  for (const Debounce& b : d.buttons) {
    const int64_t deadline = DebounceDeadlineMs(b);
    if (deadline >= 0 && (until < 0 || deadline < until)) until = deadline;
  }
  if (until < 0) return -1;
  return until <= nowMs ? 0 : static_cast<int>(until - nowMs);
}

// What a poll found on the device (`revents`) and what the audio threads want.
void ServeDevice(RadioDevice& d, short revents) {
  const int64_t nowMs = MonotonicMs();
  if (!d.open) {
    if (RetryDue(d.retry, nowMs)) RetryDevice(d, nowMs);
    if (!d.open) return;
  }
  // A level that has held until now counts before the next sample can undo it.
  SettleButtons(d, nowMs);
  // The input is read first: what it says on its way out names the failure better.
  int err = HasButtons(d.plan) && revents != 0 ? ReadButtons(d, nowMs) : 0;
  if (err == 0 && (revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) err = kRadioHungUp;
  if (err == 0) {
    SettleButtons(d, nowMs);
    err = UpdateOutputs(d, nowMs);
  }
  if (err < 0) FailDevice(d, err, nowMs);
}

void DrainWake(int fd) {
  uint64_t count;
  while (read(fd, &count, sizeof count) > 0) {
  }
}

void* RadioThread(void* arg) {
  RadioDevice& d = *static_cast<RadioDevice*>(arg);
  const int wakeFd = d.wakeFd.load(std::memory_order_relaxed);
  while (radioStop.load(std::memory_order_acquire) == 0) {
    pollfd fds[2] = {{wakeFd, POLLIN, 0}, DevicePoll(d)};
    if (poll(fds, 2, WaitMs(d, MonotonicMs())) < 0 && errno != EINTR) break;
    if (fds[0].revents != 0) DrainWake(wakeFd);
    if (radioStop.load(std::memory_order_acquire) != 0) break;
    ServeDevice(d, fds[1].fd >= 0 ? fds[1].revents : 0);
  }
  // Released by the thread that owns the device, before the stop waits for it.
  // Written even when already inactive: the last word to the radio is "off".
  if (d.open) WriteInactive(d);
  return nullptr;
}

// The thread's wake-up and the thread itself; 0 or -errno.
int StartThread(RadioDevice& d) {
  const int wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd < 0) return -errno;
  d.wakeFd.store(wakeFd, std::memory_order_relaxed);
  const int err = pthread_create(&d.thread, nullptr, RadioThread, &d);
  d.threadRunning = err == 0;
  return -err;
}

// CLOCK_REALTIME `ms` from now, as pthread_timedjoin_np takes a deadline.
timespec RealtimeAfterMs(int64_t ms) {
  timespec t;
  clock_gettime(CLOCK_REALTIME, &t);
  const int64_t ns = t.tv_nsec + ms * 1000000;
  t.tv_sec += static_cast<time_t>(ns / 1000000000);
  t.tv_nsec = static_cast<long>(ns % 1000000000);
  return t;
}

// Ends the thread of `d` by `deadline` (CLOCK_REALTIME); true when it ended.
// One that does not is left running: the process is ending, and the
// descriptors it may still be using stay open until then.
bool EndThread(RadioDevice& d, const timespec& deadline) {
  if (!d.threadRunning) return true;
  d.threadRunning = false;
  if (pthread_timedjoin_np(d.thread, nullptr, &deadline) == 0) return true;
  pthread_detach(d.thread);
  printf("RADIO %s does not answer, left to the end of the process\n", d.plan.shown);
  return false;
}

void StartDevice(RadioDevice& d, int64_t nowMs) {
  PrintRefusals(d.plan);
  const int err = OpenDevice(d);
  if (err == 0) {
    PrintSideLines(d.plan);
  } else {
    printf("RADIO %s cannot be opened (%s), running without it\n", d.plan.shown, Reason(err));
    ReportDown(d.lines, nowMs);
    NoteFailure(d.retry, nowMs);
  }
  const int threadErr = StartThread(d);
  if (threadErr == 0) return;
  // Nobody would write the outputs or retry the device: it is left closed.
  CloseDevice(d);
  printf("RADIO %s cannot be served (%s), running without it\n", d.plan.shown, Reason(threadErr));
}

}  // namespace

int PlanRadio(const RadioSideSettings sides[kRadioSides], RadioPlan plans[kRadioSides]) {
  int count = 0;
  for (int side = 0; side < kRadioSides; ++side) {
    const RadioSideSettings& s = sides[side];
    if (s.device == nullptr || s.device[0] == '\0') continue;
    char path[kDeviceNameSize];
    RadioDevicePath(s.device, path, sizeof path);
    RadioPlan* plan = nullptr;
    for (int i = 0; i < count; ++i)
      if (strcmp(plans[i].path, path) == 0) plan = &plans[i];
    if (plan == nullptr) {
      plan = &plans[count++];
      *plan = RadioPlan{};
      memcpy(plan->path, path, sizeof path);
      Escaped(path, plan->shown, sizeof plan->shown);
      plan->kind = RadioKindOf(path);
    }
    UseSide(plan->sides[side], s, plan->kind);
  }
  return count;
}

namespace {

// The devices that lines 9 and 10 name.
int PlanFromSettings(RadioPlan plans[kRadioSides]) {
  const RadioSideSettings sides[kRadioSides] = {{pinPRD, buttonPRD, pinDINV, devicePRD},
                                                {pinPRM, buttonPRM, pinMINV, devicePRM}};
  return PlanRadio(sides, plans);
}

}  // namespace

void StartRadio() {
  RadioPlan plans[kRadioSides];
  radioDeviceCount = PlanFromSettings(plans);
  radioStop.store(0, std::memory_order_relaxed);
  Set(RadioLampWanted, 0);
  Set(RadioKeyWanted, 0);
  radioKeyInUse = false;
  const int64_t nowMs = MonotonicMs();
  Set(RadioDeviceCount, radioDeviceCount);
  for (int i = 0; i < radioDeviceCount; ++i) {
    RadioDevice& d = radioDevices[i];
    Set(RadioHealth[i], kDeviceStarting);
    d.plan = plans[i];
    d.retry = RetrySchedule{};
    d.lines = LineLimit{};
    d.key = RadioKeyGate{};
    if (d.plan.sides[kRadioPrm].pinUsed) radioKeyInUse = true;
    StartDevice(d, nowMs);
  }
  PrepareGateway(radioKeyInUse);
}

void StopRadio() {
  radioStop.store(1, std::memory_order_release);
  WakeRadio();
  const timespec deadline = RealtimeAfterMs(kStopWaitMs);
  for (int i = 0; i < radioDeviceCount; ++i) {
    RadioDevice& d = radioDevices[i];
    if (!EndThread(d, deadline)) continue;
    CloseDevice(d);
    const int wakeFd = d.wakeFd.exchange(-1, std::memory_order_relaxed);
    if (wakeFd >= 0) close(wakeFd);
  }
  radioDeviceCount = 0;
  Set(RadioDeviceCount, 0);
  radioKeyInUse = false;
}

int ReleaseRadioOutputs() {
  RadioPlan plans[kRadioSides];
  const int count = PlanFromSettings(plans);
  int status = 0;
  for (int i = 0; i < count; ++i) {
    RadioDevice& d = radioDevices[i];
    d.plan = plans[i];
    if (!HasOutputs(d.plan)) {
      printf("RADIO %s has no outputs\n", d.plan.shown);
      continue;
    }
    // Opening writes (CM108) or requests (GPIO) every output inactive.
    const int err = OpenDevice(d);
    if (err < 0) {
      printf("RADIO %s cannot be opened (%s), outputs not released\n", d.plan.shown, Reason(err));
      status = 1;
      continue;
    }
    printf("RADIO %s outputs released\n", d.plan.shown);
    CloseDevice(d);
  }
  return status;
}

void WakeRadio() {
  const uint64_t one = 1;
  for (RadioDevice& d : radioDevices) {
    const int fd = d.wakeFd.load(std::memory_order_relaxed);
    if (fd >= 0 && write(fd, &one, sizeof one) < 0) {
      // A full counter already wakes the thread.
    }
  }
}

void RadioLamp(bool sent) {
  const int32_t wanted = sent ? 1 : 0;
  if (Get(RadioLampWanted) == wanted) return;
  Set(RadioLampWanted, wanted);
  WakeRadio();
}

bool RadioKeyInUse() { return radioKeyInUse; }

namespace {

void ApplyKeyEvent(KeyEvent event) {
  if (event == KeyEvent::kNone) return;
  Set(RadioKeyWanted, event == KeyEvent::kOn ? 1 : 0);
  WakeRadio();
}

}  // namespace

void RadioKeyBefore(RadioKeyState& state, bool voice, bool chime, bool deviceUp) {
  ApplyKeyEvent(RadioKeyBeforeWrite(state, voice, chime, deviceUp, MonotonicMs(),
                                    int64_t{TransmitTimeoutReset} * 1000));
}

void RadioKeyAfter(RadioKeyState& state, bool sounding, int64_t writtenFrames,
                   const AudioStream& stream) {
  const int64_t queued = RadioKeyAwaitsPlayOut(state, sounding) ? StreamQueuedFrames(stream) : 0;
  ApplyKeyEvent(RadioKeyAfterWrite(state, sounding, writtenFrames, queued));
}
