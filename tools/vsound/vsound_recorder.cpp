// Playback side of the virtual device: records what the device played, and when.
#include "vsound_recorder.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "vsound_areas.h"
#include "wav.h"

namespace {

bool EndsWith(const std::string& s, const char* suffix) {
  size_t n = std::strlen(suffix);
  // The size test must come first: for a name shorter than the suffix, s.size() - n would wrap.
  return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

uint64_t FrameBytes(const PlaybackRecorder& r) { return 2ull * r.channels; }
// Sample data in a WAV starts behind the header, in a raw file at byte 0. Every file position
// computed from a timeline position has to include this shift.
uint64_t DataOffset(const PlaybackRecorder& r) { return r.isWav ? kWavHeaderBytes : 0; }

// Keeps the header current after every write, so that the file is a valid
// WAV even when the process is killed.
void UpdateHeader(const PlaybackRecorder& r) {
  // channels stays 0 until ConfigureRecorder has run, so a recorder closed before any parameter
  // install gets no header.
  if (!r.isWav || r.fd < 0 || r.channels == 0) return;
  uint8_t header[kWavHeaderBytes];
  FormatWavHeader(r.rate, r.channels, r.fileFrames * FrameBytes(r), header);
  if (pwrite(r.fd, header, sizeof header, 0) != static_cast<ssize_t>(sizeof header))
    fprintf(stderr, "vsound: cannot update the WAV header: %s\n", strerror(errno));
}

void WriteAt(const PlaybackRecorder& r, const int16_t* samples, uint64_t frames, uint64_t timeline) {
  // Timeline frame 1000 of a stereo WAV lands at byte 44 + 1000 * 4 = 4044. The write is
  // positional, so a span that starts beyond the current end leaves a hole, which reads back as
  // zeros.
  off_t at = static_cast<off_t>(DataOffset(r) + timeline * FrameBytes(r));
  size_t bytes = frames * FrameBytes(r);
  if (pwrite(r.fd, samples, bytes, at) != static_cast<ssize_t>(bytes))
    fprintf(stderr, "vsound: cannot write the playback file: %s\n", strerror(errno));
}

}  // namespace

int OpenRecorder(const std::string& path, const char* id, PlaybackRecorder* r) {
  if (path.empty()) return 0;
  r->fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (r->fd < 0) {
    // errno is saved first because fprintf may change it before it is returned.
    int err = errno;
    fprintf(stderr, "vsound %s: cannot create playback file %s: %s\n", id, path.c_str(), strerror(err));
    return -err;
  }
  r->isWav = EndsWith(path, ".wav") || EndsWith(path, ".WAV");
  return 0;
}

int OpenRecorderClock(const std::string& path, const char* id, PlaybackRecorder* r) {
  if (path.empty()) return 0;
  r->clockFd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
  if (r->clockFd >= 0) return 0;
  int err = errno;
  fprintf(stderr, "vsound %s: cannot create clock file %s: %s\n", id, path.c_str(), strerror(err));
  return -err;
}

void RecordStart(const PlaybackRecorder* r, int64_t startNs, uint64_t timeline) {
  if (r->clockFd < 0) return;
  char line[48];
  // The longest line is 20 characters for the signed number, a space, 20 digits and a newline, 42
  // in all, so it always fits and length is what was really formatted.
  int length = snprintf(line, sizeof line, "%lld %llu\n", static_cast<long long>(startNs),
                        static_cast<unsigned long long>(timeline));
  if (write(r->clockFd, line, static_cast<size_t>(length)) != length)
    fprintf(stderr, "vsound: cannot write the clock file: %s\n", strerror(errno));
}

int ConfigureRecorder(PlaybackRecorder* r, unsigned rate, unsigned channels, uint64_t bufferFrames, const char* id) {
  // The format is locked by recorded frames, not by an earlier install: until something is
  // recorded any change is accepted, and a new buffer size alone is accepted at any time.
  if (r->fileFrames > 0 && (rate != r->rate || channels != r->channels)) {
    fprintf(stderr, "vsound %s: playback file already holds %u Hz with %u channel(s), cannot switch to %u Hz with %u\n",
            id, r->rate, r->channels, rate, channels);
    return -EINVAL;
  }
  r->rate = rate;
  r->channels = channels;
  r->ringFrames = bufferFrames;
  // This also clears the ring, so frames stored but not yet passed to RecordPlayed are replaced by
  // silence.
  r->ring.assign(bufferFrames * channels, 0);
  UpdateHeader(*r);
  return 0;
}

void StoreWritten(PlaybackRecorder* r, uint64_t runPosition, const snd_pcm_channel_area_t* areas,
                  snd_pcm_uframes_t offset, snd_pcm_uframes_t frames) {
  for (snd_pcm_uframes_t f = 0; f < frames; ++f) {
    // Run positions map to cells modulo the ring: with 400 frames, storing 20 from position 390
    // fills cells 390 to 399, then 0 to 9. ConfigureRecorder must have set a nonzero ringFrames,
    // and a cell must be recorded before a position one ring later overwrites it.
    int16_t* cell = &r->ring[((runPosition + f) % r->ringFrames) * r->channels];
    for (unsigned c = 0; c < r->channels; ++c) cell[c] = *SampleAt(areas, c, offset + f);
  }
}

void RecordPlayed(PlaybackRecorder* r, uint64_t runTimeline, uint64_t from, uint64_t to) {
  if (to <= from) return;
  if (r->fd >= 0) {
    // Two pieces when the span wraps around the end of the device buffer.
    uint64_t position = from;
    while (position < to) {
      uint64_t cell = position % r->ringFrames;
      // With a 400-frame ring, the span 390 to 410 is written as 10 frames from cell 390 and 10
      // from cell 0. A span longer than the ring would read the same cells twice, so the caller
      // has to record at least once per buffer length.
      uint64_t count = std::min(to - position, r->ringFrames - cell);
      WriteAt(*r, &r->ring[cell * r->channels], count, runTimeline + position);
      position += count;
    }
  }
  // The length advances even when there is no file, so the format lock in ConfigureRecorder
  // behaves the same for discarded playback. The maximum keeps it from going backwards.
  r->fileFrames = std::max(r->fileFrames, runTimeline + to);
  UpdateHeader(*r);
}

void RecordSilenceUntil(PlaybackRecorder* r, uint64_t timeline) {
  // Returning here for positions already covered means the ftruncate below can only grow the file,
  // never cut off recorded frames.
  if (timeline <= r->fileFrames) return;
  r->fileFrames = timeline;
  if (r->fd < 0) return;
  // Growing the file fills it with zeros, which is silence in S16_LE.
  if (ftruncate(r->fd, static_cast<off_t>(DataOffset(*r) + timeline * FrameBytes(*r))) < 0)
    fprintf(stderr, "vsound: cannot extend the playback file: %s\n", strerror(errno));
  UpdateHeader(*r);
}

void CloseRecorder(PlaybackRecorder* r) {
  // The header needs the descriptor, so it is written before the close.
  UpdateHeader(*r);
  if (r->fd >= 0) close(r->fd);
  if (r->clockFd >= 0) close(r->clockFd);
  // With both descriptors at -1, a second call writes and closes nothing.
  r->fd = -1;
  r->clockFd = -1;
}
