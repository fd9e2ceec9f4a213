// Playback side of the virtual device: records what the device played, where in
// time it played it, into a file (raw S16_LE, or WAV when the name ends in ".wav").
#pragma once
#include <alsa/asoundlib.h>

#include <cstdint>
#include <string>
#include <vector>

// Frame k of the file is what the device played at device-time k / rate after
// the first start of the stream. Written frames reach the file only when the
// device has played them; the gaps (underruns, stops) are silence.
struct PlaybackRecorder {
  int fd = -1;                 // -1: what is played is discarded
  int clockFd = -1;            // -1: the starts are not told
  bool isWav = false;
  unsigned rate = 0;           // [Hz] of the last parameter install
  unsigned channels = 0;
  uint64_t fileFrames = 0;     // [frames] recorded so far, silence included
  std::vector<int16_t> ring;   // the device buffer: buffer size x channels samples
  uint64_t ringFrames = 0;
};

// Creates or truncates `path` (empty: discard). Negative errno on failure.
int OpenRecorder(const std::string& path, const char* id, PlaybackRecorder* recorder);

// Creates or truncates the clock file `path` (empty: none). Negative errno on failure.
int OpenRecorderClock(const std::string& path, const char* id, PlaybackRecorder* recorder);

// A run starts at `startNs` (CLOCK_MONOTONIC) at timeline position `timeline`
// [frames]: appends "<startNs> <timeline>" to the clock file. Frame k of the
// run's span then played at startNs + (k - timeline) / (rate x speed) seconds.
void RecordStart(const PlaybackRecorder* recorder, int64_t startNs, uint64_t timeline);

// At parameter install: sizes the device buffer. Once frames are recorded the
// rate and channel count cannot change (the file has only one format).
int ConfigureRecorder(PlaybackRecorder* recorder, unsigned rate, unsigned channels, uint64_t bufferFrames,
                      const char* id);

// Copies frames the application wrote (run positions from `runPosition` on)
// into the device buffer.
void StoreWritten(PlaybackRecorder* recorder, uint64_t runPosition, const snd_pcm_channel_area_t* areas,
                  snd_pcm_uframes_t offset, snd_pcm_uframes_t frames);

// Records the frames of run positions [from, to), which the device has played,
// at timeline position `runTimeline` + from.
void RecordPlayed(PlaybackRecorder* recorder, uint64_t runTimeline, uint64_t from, uint64_t to);

// Records silence up to timeline position `timeline` [frames].
void RecordSilenceUntil(PlaybackRecorder* recorder, uint64_t timeline);

void CloseRecorder(PlaybackRecorder* recorder);
