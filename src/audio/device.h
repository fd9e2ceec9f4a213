// Opening and negotiating the capture and playback devices.
#pragma once
#include <alsa/asoundlib.h>

enum class AudioDirection { kCapture, kPlayback };

constexpr int kSetupLineSize = 256;  // one message line, the device name included

// What a set-up said. A quiet set-up (a retry while the device is down)
// prints nothing, the start line included, and only keeps its failure.
struct SetupReport {
  bool quiet = false;
  char failure[kSetupLineSize] = {};  // the failure message of the try, without prefix and "\n"
};

// Opens the device of `direction` with its name and rate fallbacks, negotiates
// rate and channels, sets the buffer size, installs the parameters and
// prepares it; writes the device name, rate and channel count in force back
// into the settings and prints the start line. On failure prints the message
// of the failed step, releases what it held and returns nullptr. The handle
// is non-blocking: the loops wait for the device with a time limit.
snd_pcm_t* SetupAudioDevice(AudioDirection direction, SetupReport* report = nullptr);

// The start line of `direction` with the settings in force.
void PrintStartLine(AudioDirection direction);
