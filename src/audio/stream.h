// One audio direction's device for its loop: set up, repaired in place, given
// up and set up again with back-off, so that the loop only reads or writes.
#pragma once
#include <alsa/asoundlib.h>

#include <atomic>
#include <cstdint>

#include "audio/device.h"
#include "audio/recovery.h"
#include "config/settings.h"
#include "shared/clock.h"
#include "shared/health.h"

constexpr int kWaitStepMs = 100;  // longest wait for the device between beats [ms]
constexpr int kStallMs = 1000;    // a device that moves nothing this long has stalled [ms]

struct AudioStream {
  AudioDirection direction = AudioDirection::kCapture;
  // What init.ini asked for, put back before every set-up: a set-up writes
  // back what the device took and the name that opened.
  char name[kDeviceNameSize] = {};
  int32_t rate = 0;      // [Hz]
  int32_t channels = 0;
  // The device name that was open when the device was last lost: the retries
  // take it again, never a fallback. Empty until the first loss.
  char lostName[kDeviceNameSize] = {};
  snd_pcm_t* pcm = nullptr;  // null while the device is down
  bool tried = false;        // the first set-up has run
  int failedPasses = 0;      // blocks failed in a row on this handle
  int waitedMs = 0;          // [ms] waited in vain for room before the next block
  RetrySchedule retry;
  LineLimit lines;
};

// Remembers the settings of `direction` as they stand (call at thread start).
void StartStream(AudioStream& stream, AudioDirection direction);

// The device to read or write, or null while it is down. Runs the first
// set-up, and while the device is down a quiet set-up whenever the back-off
// allows; keeps the direction's health state.
snd_pcm_t* StreamDevice(AudioStream& stream, int64_t nowMs);

// Reads or writes one block of `frames` frames into or from `block` on the
// open device. True when the whole block moved. A failed block is repaired in
// place when it can be (the block is lost); a block failing after another
// waits one block time first; a device that keeps failing, is gone or has
// stalled is closed and left to StreamDevice. Returns at once when STOP is set.
bool StreamBlock(AudioStream& stream, void* block, int frames);

// Waits until the open device has room for `frames` frames, or has reached
// avail_min, so that what is decided next is decided as late as the device
// allows: a playback loop that decides its block before waiting writes a
// decision one wait old. Returns at once on an error (the next transfer
// meets it), a stall of kStallMs, STOP, or while the device is down.
void StreamAwaitRoom(AudioStream& stream, int frames);

// The frames the device still holds before it plays what is written next
// (snd_pcm_delay); when that fails, the whole buffer: a transmitter keyed on it
// errs toward staying keyed. 0 while the device is down.
int64_t StreamQueuedFrames(const AudioStream& stream);

// At STOP: closes the device if it is open and prints its closed line.
void EndStream(AudioStream& stream);

