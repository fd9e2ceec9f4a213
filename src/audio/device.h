// Opening and negotiating the capture and playback devices.
#pragma once
#include <alsa/asoundlib.h>

enum class AudioDirection { kCapture, kPlayback };

constexpr int kSetupLineSize = 256;  // one message line, the device name included

// How a set-up runs and what it said. A quiet set-up (a retry while the
// device is down) prints nothing, the start line included, and only keeps its
// failure.
struct SetupReport {
  bool quiet = false;
  // Null for the first set-up: the name setting, then the fallback names.
  // After a loss, the name that was open then: the name setting and, when it
  // differs, this one; never a fallback name.
  const char* lostName = nullptr;
  // The first set-up found the named device held by another program (EBUSY):
  // it printed nothing and tried no fallback name; the device is to be waited for.
  bool busy = false;
  char failure[kSetupLineSize] = {};  // the failure message of the try, without prefix and "\n"
};

// Frames of one 20 ms block at `rate` [Hz]: 320, 882 or 960 at the rates the loops convert.
constexpr int BlockFrames(int32_t rate) { return rate / 50; }

// The buffer a set-up asks of the device [frames]: `bufferMs` of audio at
// `rate`, or for 0 the fixed 640 (capture) or 1280 (playback) frames. A
// capture buffer holds at least two blocks, so that the device can hand one
// block per period and still keep the next while the thread is late.
snd_pcm_uframes_t DeviceBufferFrames(AudioDirection direction, int32_t rate, int32_t bufferMs);

// Opens the device of `direction` (the names that SetupReport tells),
// negotiates rate (with its fallbacks) and channels, sets the buffer size and
// a period of one block (or the nearest the device offers), installs the
// parameters, sets avail_min to the period, so that a read or write of one
// block wakes the thread once, and prepares it; writes the device name that
// opened, the rate and the channel count in force back into the settings and
// prints the start line. On failure prints the message of the failed step
// (none for a busy device), releases what it held and returns nullptr. The handle
// is non-blocking: the loops wait for the device with a time limit.
snd_pcm_t* SetupAudioDevice(AudioDirection direction, SetupReport* report = nullptr);

// The start line of `direction` with the settings in force.
void PrintStartLine(AudioDirection direction);
