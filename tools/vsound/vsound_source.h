// Capture side of the virtual device: a file (raw S16_LE or WAV) played into the stream.
#pragma once
#include <alsa/asoundlib.h>

#include <cstdint>
#include <string>

#include "wav.h"

struct CaptureSource {
  int fd = -1;               // -1: no file, the device captures silence
  bool isWav = false;
  WavInfo wav;               // when isWav
  uint64_t dataOffset = 0;   // [bytes]
  uint64_t dataBytes = 0;
  bool loop = false;
};

// Opens `path` (empty: silence) and detects a WAV by its RIFF header.
// Prints the reason on stderr and returns a negative errno on failure.
int OpenCaptureSource(const std::string& path, bool loop, const char* id, CaptureSource* source);

// At parameter install: a WAV must have the stream's rate and channel count.
int CheckCaptureSource(const CaptureSource& source, unsigned rate, unsigned channels, const char* id);

// Writes `frames` frames of the source from frame `position` on into the areas
// at `offset`: the file's frames, after its end silence (or the file again
// when looping).
void FillCapture(const CaptureSource& source, uint64_t position, unsigned channels,
                 const snd_pcm_channel_area_t* areas, snd_pcm_uframes_t offset, snd_pcm_uframes_t frames);

void CloseCaptureSource(CaptureSource* source);
