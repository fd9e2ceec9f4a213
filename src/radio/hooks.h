// What the audio threads call in the radio interface: the lamp from the
// capture thread, the transmitter key from the mixer thread.
#pragma once
#include <cstdint>

#include "audio/stream.h"
#include "radio/radio_logic.h"

// Capture thread, after each block: `sent` whether the block left.
void RadioLamp(bool sent);

// Whether a device keys a transmitter (line 10 names a device with a pin);
// fixed once StartRadio has run.
bool RadioKeyInUse();
// Mixer thread, around each block's write: `voice` whether the block holds
// remote audio, `chime` whether it holds the BELL chime, `sounding` either,
// `deviceUp` whether it is written to a device; `writtenFrames` every frame
// written since start to `stream`, whose queue is asked for only while the
// key waits for the sound to be played. What this asks for the radio thread
// limits in time on air (RadioKeyGate).
// Audio thread: no allocation, no locks.
void RadioKeyBefore(RadioKeyState& state, bool voice, bool chime, bool deviceUp);
void RadioKeyAfter(RadioKeyState& state, bool sounding, int64_t writtenFrames,
                   const AudioStream& stream);
