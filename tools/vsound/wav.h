// The canonical 44-byte WAV header of 16-bit PCM: parsing and writing.
#pragma once
#include <cstddef>
#include <cstdint>

constexpr size_t kWavHeaderBytes = 44;

struct WavInfo {
  uint32_t rate = 0;        // [Hz]
  uint32_t channels = 0;
  uint32_t bitsPerSample = 0;
  uint16_t formatTag = 0;   // 1: integer PCM
  uint64_t dataOffset = 0;  // [bytes] from the start of the file
  uint64_t dataBytes = 0;
};

// True when `head` starts with "RIFF" .... "WAVE".
bool LooksLikeWav(const uint8_t* head, size_t length);

// Walks the chunks of the WAV file open on `fd` for "fmt " and "data".
// Returns false when either is missing or truncated.
bool ReadWavInfo(int fd, uint64_t fileBytes, WavInfo* info);

// The header of a 16-bit PCM file with `dataBytes` bytes of samples.
void FormatWavHeader(uint32_t rate, uint32_t channels, uint64_t dataBytes,
                     uint8_t header[kWavHeaderBytes]);
