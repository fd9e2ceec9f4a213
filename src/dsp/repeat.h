// Device frames from samples: each sample repeated in time and across channels.
#pragma once
#include <cstdint>

// out[(i * times + t) * channels + c] = in[i] for i < count, t < times and
// c < channels: `times` frames of `channels` equal values per sample. Times
// 1 and 3 with 1 or 2 channels go at vector width. `in` and `out` do not overlap.
// Audio thread: no allocation, no locks.
void RepeatFrames(const int16_t* in, int count, int times, int channels, int16_t* out);
