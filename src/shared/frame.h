// Sizes of samples, frames and blocks that several subsystems share.
#pragma once
#include <cstdint>

using Sample = int16_t;

constexpr int kFrameSamples = 320;        // 20 ms at 16 kHz [samples]
constexpr int kFrameBytes = kFrameSamples * 2;
constexpr int kHalfFrameSamples = 160;    // 20 ms at 8 kHz [samples]
constexpr int kBlockFrames16000 = 320;    // 20 ms blocks as a device delivers them [frames]
constexpr int kBlockFrames44100 = 882;
constexpr int kBlockFrames48000 = 960;
constexpr int kMaxBlockChannels = 2;
constexpr int kMaxBlockSamples = kBlockFrames48000 * kMaxBlockChannels;
