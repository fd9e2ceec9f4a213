// The Opus format's codec: one encoder for the own voice and one decoder per channel slot,
// each set up once into memory sized at start, 20 ms of 16 kHz mono per packet.
#pragma once
#include <cstdint>

#include "shared/frame.h"

// Start-up, before any thread runs: sizes and initialises the encoder with
// `bitrate` [kbit/s], `lossPct` (0: no in-band FEC) and `complexity`, and
// `decoders` decoders. False, with the library's message printed, on failure.
bool OpusSetup(int bitrate, int lossPct, int complexity, int decoders);

// Capture thread: encodes one frame into at most `capacity` bytes of `out`;
// the packet's length, or 0 when the encoder failed.
int OpusEncodeFrame(const Sample pcm[kFrameSamples], uint8_t* out, int capacity);

// Mixer thread, decoder `k`: the frame of `packet` (`bytes` long); nullptr
// (or 0 bytes) conceals one lost frame with the decoder's own PLC. A packet
// the decoder refuses gives a concealed frame as well. Returns false only
// when no decoder `k` exists.
bool OpusDecodeFrame(int k, const uint8_t* packet, int bytes, Sample out[kFrameSamples]);
// The frame before `next`, recovered from the in-band FEC that `next` carries
// (concealed when it carries none); `next` is decoded again in its own turn.
bool OpusDecodeFec(int k, const uint8_t* next, int bytes, Sample out[kFrameSamples]);
// A decoder back to its state at set-up: the slot starts a new talker.
void OpusResetDecoder(int k);
