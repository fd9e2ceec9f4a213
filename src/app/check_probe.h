// What `pttclient --check` asks of the host: a port, an audio device, a device
// node. Each probe takes what it asks for and gives it back at once; nothing
// is sent and nothing plays.
#pragma once
#include <cstdint>

#include "audio/device.h"

// Binds a UDP socket to `port` as the client does at start, and closes it:
// 0, or the errno of the failure.
int ProbePortFree(uint16_t port);

// What the named ALSA device said of the settings of its line.
struct AudioProbe {
  int openError = 0;            // -errno of the open; 0: it opened (then the rest holds)
  bool formatAccepted = false;  // interleaved signed 16-bit little-endian
  bool rateAccepted = false;
  bool channelsAccepted = false;
};
// Opens `name` without waiting (a busy device fails at once), asks whether it
// takes the client's access and sample format, `rate` and `channels`, and closes it.
AudioProbe ProbeAudioDevice(AudioDirection direction, const char* name, int32_t rate,
                            int32_t channels);

constexpr int kNotCharacterDevice = -4200;  // it exists, but is no character device
// 0 when `path` names a character device; -errno of stat, or kNotCharacterDevice.
int ProbeCharacterDevice(const char* path);
