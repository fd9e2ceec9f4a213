// The radio lines of init.ini lines 9 and 10: their devices, one thread per
// device, the outputs the audio threads ask for and the talk buttons.
#pragma once
#include <atomic>
#include <cstdint>

#include "radio/hooks.h"
#include "radio/radio_logic.h"
#include "audio/stream.h"
#include "config/settings.h"
#include "shared/escape.h"

static_assert(std::atomic<int32_t>::is_always_lock_free);

// What the audio threads want on the outputs (1: active). The capture thread
// writes the lamp (its own voice datagrams leave), the mixer the transmitter
// key; each wakes the radio threads only when its value changes.
extern std::atomic<int32_t> RadioLampWanted;
extern std::atomic<int32_t> RadioKeyWanted;

enum RadioSideId { kRadioPrd = 0, kRadioPrm = 1, kRadioSides = 2 };

// One init.ini line's radio settings.
struct RadioSideSettings {
  int32_t pin;
  int32_t button;
  int32_t invert;
  const char* device;  // empty: the side is off
};

// One side's use of a device.
struct RadioSideUse {
  bool named = false;     // the side names this device
  int32_t pin = 0;        // as configured (printed)
  int32_t button = 0;
  int32_t invert = 0;
  bool pinUsed = false;   // a pin the device kind can have
  bool buttonUsed = false;
  bool pinRefused = false;     // a pin above 0 that the device kind cannot have
  bool buttonRefused = false;
};

// A device as the settings name it: both sides naming the same path share it.
struct RadioPlan {
  char path[kDeviceNameSize] = {};
  char shown[EscapedSize(kDeviceNameSize)] = {};  // the path as printed
  RadioKind kind = RadioKind::kCm108;
  RadioSideUse sides[kRadioSides];
};

// The devices that `sides` name (at most two): returns how many, written to `plans`.
int PlanRadio(const RadioSideSettings sides[kRadioSides], RadioPlan plans[kRadioSides]);

// Opens the devices of lines 9 and 10, writes their outputs inactive, prints
// their lines and starts one thread per device. Main thread, before the
// socket is bound; a device that cannot be opened is retried by its thread.
void StartRadio();
// Ends the radio threads, writes every output of an open device inactive and
// closes the devices. Main thread, after the audio threads have ended.
void StopRadio();
// Without the client running: opens the devices of lines 9 and 10, writes
// every output inactive, closes them and prints one line per device. 0, or 1
// when a device that has outputs cannot be opened.
int ReleaseRadioOutputs();
// Wakes the radio threads to write the wanted outputs.
// Audio thread: no allocation, no locks.
void WakeRadio();
