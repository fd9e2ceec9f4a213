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

// Opens the device of `direction` (the names that SetupReport tells),
// negotiates rate (with its fallbacks) and channels, sets the buffer size,
// installs the parameters and prepares it; writes the device name that
// opened, the rate and the channel count in force back into the settings and
// prints the start line. On failure prints the message of the failed step
// (none for a busy device), releases what it held and returns nullptr. The handle
// is non-blocking: the loops wait for the device with a time limit.
snd_pcm_t* SetupAudioDevice(AudioDirection direction, SetupReport* report = nullptr);

// The start line of `direction` with the settings in force.
void PrintStartLine(AudioDirection direction);
