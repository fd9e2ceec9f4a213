// Capture side of the virtual device: a file (raw S16_LE or WAV) played into the stream.
#include "vsound_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "vsound_areas.h"

namespace {

// Counted in samples, not frames: a stereo stream gets 2048 frames per chunk.
constexpr size_t kChunkSamples = 4096;  // read buffer on the stack

int DetectWav(CaptureSource* s, uint64_t fileBytes, const std::string& path, const char* id) {
  uint8_t head[12] = {};
  ssize_t got = pread(s->fd, head, sizeof head, 0);
  // A file shorter than 12 bytes cannot hold the RIFF/WAVE mark and stays raw, with the offset and
  // size the caller has set.
  if (got < 0 || !LooksLikeWav(head, static_cast<size_t>(got))) return 0;
  s->isWav = true;
  // The samples are copied out unconverted as int16_t, so any other encoding or width has to be
  // refused here.
  if (!ReadWavInfo(s->fd, fileBytes, &s->wav) || s->wav.formatTag != 1 || s->wav.bitsPerSample != 16) {
    fprintf(stderr, "vsound %s: capture file %s is not a 16-bit PCM WAV file\n", id, path.c_str());
    return -EINVAL;
  }
  // From here on only the data chunk counts as audio; header bytes and chunks after it are never
  // played.
  s->dataOffset = s->wav.dataOffset;
  s->dataBytes = s->wav.dataBytes;
  return 0;
}

// Source frame for stream frame `position`, or -1 for silence.
int64_t SourceFrame(const CaptureSource& s, uint64_t position, uint64_t fileFrames) {
  // This test also protects the modulo below from a division by zero when a looping file holds no
  // complete frame.
  if (fileFrames == 0) return -1;
  // In a file of 1000 frames, position 2500 reads frame 500 when looping; without looping it is
  // silence.
  if (s.loop) return static_cast<int64_t>(position % fileFrames);
  return position < fileFrames ? static_cast<int64_t>(position) : -1;
}

void CopyOut(const int16_t* samples, unsigned channels, const snd_pcm_channel_area_t* areas,
             snd_pcm_uframes_t frame, size_t count) {
  for (size_t f = 0; f < count; ++f)
    for (unsigned c = 0; c < channels; ++c) *SampleAt(areas, c, frame + f) = samples[f * channels + c];
}

}  // namespace

int OpenCaptureSource(const std::string& path, bool loop, const char* id, CaptureSource* s) {
  s->loop = loop;
  if (path.empty()) return 0;
  s->fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st{};
  if (s->fd < 0 || fstat(s->fd, &st) < 0) {
    int err = errno;
    fprintf(stderr, "vsound %s: cannot open capture file %s: %s\n", id, path.c_str(), strerror(err));
    return -err;
  }
  // The whole file is first taken as raw samples from offset 0; DetectWav narrows this to the data
  // chunk if it finds a WAV.
  s->dataBytes = static_cast<uint64_t>(st.st_size);
  return DetectWav(s, s->dataBytes, path, id);
}

int CheckCaptureSource(const CaptureSource& s, unsigned rate, unsigned channels, const char* id) {
  // A raw file carries no format of its own, so it is accepted and read at whatever rate and
  // channel count the stream has.
  if (!s.isWav || (s.wav.rate == rate && s.wav.channels == channels)) return 0;
  fprintf(stderr, "vsound %s: capture file is %u Hz with %u channel(s), the stream %u Hz with %u channel(s)\n",
          id, s.wav.rate, s.wav.channels, rate, channels);
  return -EINVAL;
}

void FillCapture(const CaptureSource& s, uint64_t position, unsigned channels, const snd_pcm_channel_area_t* areas,
                 snd_pcm_uframes_t offset, snd_pcm_uframes_t frames) {
  int16_t chunk[kChunkSamples];
  const uint64_t frameBytes = 2ull * channels;
  // The division drops an incomplete frame at the end of the file. Without a file the count is 0,
  // which makes SourceFrame answer silence for every position.
  const uint64_t fileFrames = s.fd < 0 ? 0 : s.dataBytes / frameBytes;
  while (frames > 0) {
    int64_t from = SourceFrame(s, position, fileFrames);
    // A chunk ends at the chunk buffer, the request, or the end of the file.
    uint64_t count = std::min<uint64_t>(frames, kChunkSamples / channels);
    // Stopping at the end of the file lets the next pass choose the source anew. For 30 frames
    // from position 990 of a 1000-frame file, the first pass copies 10 and the second 20, from
    // frame 0 when looping or as silence otherwise.
    if (from >= 0) count = std::min<uint64_t>(count, fileFrames - static_cast<uint64_t>(from));
    // Clearing first covers both silence and a short read: whatever pread does not fill stays
    // zero.
    std::memset(chunk, 0, count * frameBytes);
    // pread takes its offset from the position and leaves the descriptor's own offset alone, so
    // the source can stay const and calls need not be consecutive.
    if (from >= 0 && pread(s.fd, chunk, count * frameBytes, static_cast<off_t>(s.dataOffset + from * frameBytes)) < 0)
      std::memset(chunk, 0, count * frameBytes);
    CopyOut(chunk, channels, areas, offset, count);
    position += count;
    offset += count;
    frames -= count;
  }
}

void CloseCaptureSource(CaptureSource* s) {
  if (s->fd >= 0) close(s->fd);
  s->fd = -1;
}
