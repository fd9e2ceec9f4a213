// Samples into filter inputs a block at a time, as normalise does one by one.
#pragma once
#include <cstdint>

// out[i] = normalise(in[i * stride]) for i = 0 .. count - 1. Strides 1 and 2
// (the first channel of interleaved stereo; the whole last frame is read) go
// at vector width.
// Audio thread: no allocation, no locks.
void NormaliseBlock(const int16_t* in, int stride, int count, float* out);
// out[2 * i] = out[2 * i + 1] = normalise(in[i]) for i = 0 .. count - 1: an
// 8 kHz frame doubled for the 16 kHz filter. Audio thread: no allocation, no locks.
void NormaliseDoubled(const int16_t* in, int count, float* out);
