// The samples of a voice datagram's payload (every format but Opus), and the
// 8 kHz formats brought to 16 kHz: what every listener of the wire formats does,
// the client's receive thread and the relay's recorder alike.
#pragma once
#include <cstdint>

#include "dsp/fir.h"
#include "dsp/scale.h"
#include "shared/frame.h"

// `count` samples of `payload` by the coding of voice type `type`: 8-bit
// linear, mu-law, or 16-bit little-endian linear.
// Audio thread: no allocation, no locks.
void DecodeVoiceSamples(uint8_t type, const uint8_t* payload, int count, Sample* out);

// An 8 kHz frame doubled, through a low-pass `filter` (filter_setup with
// decimation 1 and coef_fil_16000_4_1) and the scale of its site.
// Audio thread: no allocation, no locks.
void BringTo16k(const Sample s[kHalfFrameSamples], FirFilter& filter, Umnov& scale,
                Sample frame[kFrameSamples]);
