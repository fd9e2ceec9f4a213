// The canonical 44-byte WAV header of 16-bit PCM: parsing and writing.
#include "wav.h"

#include <unistd.h>

#include <cstring>

namespace {

// The top byte is widened to unsigned before the shift, because a value of 0x80 or more shifted by
// 24 does not fit a signed int. The lower three bytes fit after promotion.
uint32_t Le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t{p[3]} << 24; }
uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

void PutLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void PutLe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

bool ReadFmt(int fd, uint64_t offset, uint32_t size, WavInfo* info) {
  uint8_t fmt[16];
  // Longer fmt chunks are accepted, but only their first 16 bytes are read; the caller steps over
  // the rest using the chunk size.
  if (size < sizeof fmt || pread(fd, fmt, sizeof fmt, static_cast<off_t>(offset)) != sizeof fmt) return false;
  info->formatTag = Le16(fmt);
  info->channels = Le16(fmt + 2);
  info->rate = Le32(fmt + 4);
  info->bitsPerSample = Le16(fmt + 14);
  return true;
}

}  // namespace

bool LooksLikeWav(const uint8_t* head, size_t length) {
  // The length is tested first so that memcmp never reads beyond the bytes given. Bytes 4 to 7,
  // the RIFF size, are not checked.
  return length >= 12 && std::memcmp(head, "RIFF", 4) == 0 && std::memcmp(head + 8, "WAVE", 4) == 0;
}

bool ReadWavInfo(int fd, uint64_t fileBytes, WavInfo* info) {
  bool haveFmt = false;
  uint64_t offset = 12;  // after "RIFF" size "WAVE"
  // The loop goes on only while a complete 8-byte chunk header fits in the file, so the
  // subtraction of body from fileBytes below cannot wrap.
  while (offset + 8 <= fileBytes) {
    uint8_t chunk[8];
    if (pread(fd, chunk, sizeof chunk, static_cast<off_t>(offset)) != sizeof chunk) return false;
    uint32_t size = Le32(chunk + 4);
    uint64_t body = offset + 8;
    if (std::memcmp(chunk, "fmt ", 4) == 0) {
      haveFmt = ReadFmt(fd, body, size, info);
    } else if (std::memcmp(chunk, "data", 4) == 0) {
      info->dataOffset = body;
      // Streams written without a final size carry 0 or 0xffffffff: take the rest.
      uint64_t rest = fileBytes - body;
      // With 1044 bytes in the file and body at 44, a size of 0xffffffff becomes 1000. The same
      // clamp covers a file cut short after its header was written.
      info->dataBytes = (size == 0 || size > rest) ? rest : size;
      // The walk ends at the first data chunk, so fmt must come before it for the file to be
      // accepted.
      return haveFmt;
    }
    // A chunk with body at 20 and size 5 is followed by one at 26. The sum is 64-bit, so a huge
    // size runs past fileBytes and ends the loop instead of wrapping back.
    offset = body + size + (size & 1);  // chunks are padded to even length
  }
  return false;
}

void FormatWavHeader(uint32_t rate, uint32_t channels, uint64_t dataBytes,
                     uint8_t header[kWavHeaderBytes]) {
  // The cap leaves room for the 36 added below: larger data is given as 0xffffffdb, and the RIFF
  // size then comes to exactly 0xffffffff.
  uint32_t data = dataBytes > 0xffffffffu - 36 ? 0xffffffffu - 36 : static_cast<uint32_t>(dataBytes);
  std::memcpy(header, "RIFF", 4);
  // The RIFF size leaves out its own first 8 bytes, hence 44 - 8 = 36 plus the data.
  PutLe32(header + 4, 36 + data);
  std::memcpy(header + 8, "WAVEfmt ", 8);
  PutLe32(header + 16, 16);
  PutLe16(header + 20, 1);
  PutLe16(header + 22, static_cast<uint16_t>(channels));
  PutLe32(header + 24, rate);
  // Bytes per second: 48000 Hz stereo gives 192000.
  PutLe32(header + 28, rate * channels * 2);
  PutLe16(header + 32, static_cast<uint16_t>(channels * 2));
  PutLe16(header + 34, 16);
  std::memcpy(header + 36, "data", 4);
  PutLe32(header + 40, data);
}
