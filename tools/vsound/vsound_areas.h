// Sample addressing in the channel areas that libasound hands to a transfer.
#pragma once
#include <alsa/asoundlib.h>

#include <bit>
#include <cstdint>

static_assert(std::endian::native == std::endian::little, "S16_LE samples are copied as int16_t");

// The sample of `channel` in `frame` (counted from the areas' origin).
inline int16_t* SampleAt(const snd_pcm_channel_area_t* areas, unsigned channel, snd_pcm_uframes_t frame) {
  const snd_pcm_channel_area_t& a = areas[channel];
  return reinterpret_cast<int16_t*>(static_cast<char*>(a.addr) + (a.first + a.step * frame) / 8);
}
