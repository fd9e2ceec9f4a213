// Writes ALSA configurations that give tests virtual sound devices (the vsound plugin).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

enum class VsoundDirection { Both, Capture, Playback };

// One virtual device. Frame counts are per channel; positions in frames count
// everything transferred since the device was opened.
struct VsoundDevice {
  std::string name = "hw:1,0";  // "hw:CARD,DEV" or a plain PCM name such as "vcap"
  VsoundDirection direction = VsoundDirection::Both;  // the other stream fails to open
  std::string captureFile;      // played into capture (raw S16_LE or WAV); empty: silence
  std::string playbackFile;     // records playback (WAV when it ends in ".wav"); empty: discarded
  // Playback: at every start of the stream a line "<CLOCK_MONOTONIC ns> <frame>" is appended:
  // frame k of playbackFile (from that frame on, up to the next line's) was played at
  // ns + (k - frame) / (rate x speed) seconds. Empty: none.
  std::string clockFile;
  bool loop = false;            // capture file starts again at its end
  std::vector<unsigned> rates;     // [Hz] accepted rates; empty: 8000 to 192000
  std::vector<unsigned> channels;  // accepted channel counts; empty: 1 and 2
  unsigned bufferMin = 0;          // [frames] 0: plugin default (64)
  unsigned bufferMax = 0;          // [frames] 0: plugin default (65536)
  unsigned periodSize = 0;         // [frames] exact period (needs one channel count); 0: free
  double speed = 1.0;              // device clock runs this many times real time
  bool verbose = false;            // start, stop and xrun lines on stderr
  bool noOverrun = false;          // capture: a reader late by a buffer or more gets every
                                   // frame in a burst instead of -EPIPE (busy test machines)
  // Faults.
  bool refuseFormat = false;       // S16_LE not offered: snd_pcm_hw_params_set_format fails
  bool failHwParams = false;       // snd_pcm_hw_params fails with -EIO
  bool failPrepare = false;        // the application's snd_pcm_prepare fails with -EIO
  long long xrunAt = -1;           // [frames] one xrun once this many frames are transferred
  long long errorAt = -1;          // [frames] one transfer fails once this many are transferred
  std::string error = "EIO";       // EIO, ENODEV, ESTRPIPE (repairable), EBUSY, EINVAL, ENXIO
  bool errorSticky = false;        // after that error every transfer and prepare fails with it
  // With error "ESTRPIPE": [ms] of CLOCK_MONOTONIC after the suspend during which every
  // transfer fails with -ESTRPIPE and resume, prepare and recover fail; 0: the next prepare
  // repairs it. suspendSticky: suspended until the handle is closed.
  long long suspendMs = 0;
  bool suspendSticky = false;
  // The card is there only while this file exists: opening fails with -ENODEV without
  // it, and an open stream whose file goes away is unplugged (-ENODEV, DISCONNECTED)
  // until it is closed. Empty: always there.
  std::string presentFile;
  long long stallAt = -1;          // [frames] once this many are transferred the pointer
                                   // stops for ever: blocking transfers never return
  // One open stream per direction among all processes whose devices name this file: while
  // one is open, another open fails with -EBUSY (non-blocking) or waits. Empty: no limit.
  std::string lockFile;
};

// The built plugin, libasound_module_pcm_vsound.so.
std::string VsoundPluginPath();

// Writes an ALSA configuration with `devices` (and nothing else: it replaces
// the system's configuration) into `dir` and returns its path. Every call
// writes a new file name: libasound re-reads ALSA_CONFIG_PATH when it names
// another file, but misses a file rewritten within the same second.
std::string WriteVsoundConfig(const std::string& dir, const std::vector<VsoundDevice>& devices);

// The text of such a configuration.
std::string VsoundConfigText(const std::vector<VsoundDevice>& devices);

// "ALSA_CONFIG_PATH=<path>", for the environment of a child process.
std::string VsoundEnvironment(const std::string& configPath);

// Points this process's libasound at `configPath` (setenv). Call it before
// any thread that may open a PCM is started.
void UseVsoundConfig(const std::string& configPath);

// The samples of a raw recording (playbackFile without ".wav"): signed 16-bit
// little-endian, channels interleaved.
std::vector<int16_t> ReadRecording(const std::string& path);
