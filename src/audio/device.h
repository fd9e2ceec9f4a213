// Opening and negotiating the capture and playback devices.
#pragma once
#include <alsa/asoundlib.h>

enum class AudioDirection { kCapture, kPlayback };

// Opens the device of `direction` with its name and rate fallbacks, negotiates
// rate and channels, sets the buffer size, installs the parameters and
// prepares it; writes the device name, rate and channel count in force back
// into the settings and prints the start line. On failure prints the message
// of the failed step, releases what it held and returns nullptr.
snd_pcm_t* SetupAudioDevice(AudioDirection direction);
