// The options of one virtual sound device, read from its ALSA configuration node.
#pragma once
#include <alsa/asoundlib.h>

#include <cstdint>
#include <string>
#include <vector>

constexpr unsigned kMaxChannels = 8;

struct VsoundOptions {
  std::string id;            // name in messages; default: the PCM name
  bool allowCapture = true;  // `direction` "capture", "playback" or "both"
  bool allowPlayback = true;
  std::string captureFile;   // played into capture streams; empty: silence
  std::string playbackFile;  // receives playback streams; empty: discarded
  std::string clockFile;     // playback: a line per start, CLOCK_MONOTONIC and timeline position
  bool loop = false;         // capture file starts again at its end
  std::vector<unsigned> rates;     // [Hz] accepted rates; empty: 8000 to 192000
  std::vector<unsigned> channels{1, 2};
  unsigned bufferMin = 64;         // [frames]
  unsigned bufferMax = 65536;      // [frames]
  unsigned periodSize = 0;         // [frames] exact period; 0: buffer / `periods` or larger
  unsigned periods = 4;            // most periods per buffer (at least 2)
  double speed = 1.0;              // device clock runs this many times real time
  bool verbose = false;            // events on stderr
  bool noOverrun = false;          // capture: a late reader gets every frame instead of an overrun
  // Faults.
  bool refuseFormat = false;       // offer no S16_LE
  bool failHwParams = false;       // snd_pcm_hw_params fails with -EIO
  bool failPrepare = false;        // snd_pcm_prepare by the application fails with -EIO
  int64_t xrunAt = -1;             // [frames transferred since open] one xrun there
  int64_t errorAt = -1;            // [frames transferred since open] one failed transfer there
  int errorCode = EIO;             // positive errno of that failure
  bool errorSticky = false;        // from then on every transfer and prepare fails
  int64_t suspendMs = 0;           // [ms] an injected ESTRPIPE cannot be repaired for this long
  bool suspendSticky = false;      // an injected ESTRPIPE is never repaired
  std::string presentFile;         // the card is there only while this file exists; empty: always
  std::string lockFile;            // one open stream per direction among all who name this file
  int64_t stallAt = -1;            // [frames transferred since open] the pointer stops there for ever
};

// Reads the plugin's configuration node. Unknown keys and bad values are
// reported on stderr with `pcmName` and give -EINVAL.
int ParseVsoundOptions(snd_config_t* conf, const char* pcmName, VsoundOptions* options);

// "EIO" -> EIO for the error names the `error` option takes; 0 when unknown.
int ErrorCodeFromName(const std::string& name);
