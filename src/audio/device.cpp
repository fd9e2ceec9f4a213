// Opening and negotiating the capture and playback devices before their loops start.
#include "audio/device.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "audio/alsa_log.h"
#include "config/settings.h"
#include "shared/escape.h"

namespace {

// Alternative device names tried in this order when the configured one fails to open.
constexpr const char* kFallbackNames[] = {"hw:2,0", "hw:3,0", "hw:4,0", "hw:0,0"};
// Rates tried when the rate setting is refused outright [Hz].
constexpr int32_t kFallbackRates[] = {48000, 44100};
constexpr int32_t kRestartRate = 48000;  // [Hz]

// What differs between the two directions: the settings, the stream and the texts.
struct DeviceSide {
  const char* prefix;
  char* name;          // device name setting
  int32_t* rate;       // rate setting [Hz]
  int32_t* channels;   // channel setting
  snd_pcm_stream_t stream;
  const int32_t* bufferMs;  // buffer setting; 0: the fixed frame count
  const char* formatFreedLine;  // freed line after a failed sample format
  const char* startLine;
  SetupReport* report;  // null: print every line
};

const DeviceSide kCaptureSide = {"IN", deviceIn, &IN_RATE, &IN_CHANNELS, SND_PCM_STREAM_CAPTURE,
                                 &InBufferMs, "IN hw_params freed", "START IN  %s  %d  %d\n", nullptr};
// The playback texts keep their historic forms, "IN OUT_params freed" included.
const DeviceSide kPlaybackSide = {"OUT", deviceOut, &OUT_RATE, &OUT_CHANNELS,
                                  SND_PCM_STREAM_PLAYBACK, &OutBufferMs, "IN OUT_params freed",
                                  "START OUT %s  %d  %d\n", nullptr};

bool IsCapture(const DeviceSide& side) { return side.stream == SND_PCM_STREAM_CAPTURE; }

const DeviceSide& SideOf(AudioDirection direction) {
  return direction == AudioDirection::kCapture ? kCaptureSide : kPlaybackSide;
}

// Prints one message of the set-up, unless the set-up is quiet; the first one
// of a try is its failure (the freed and closed lines follow it), kept
// without the prefix for a later summary.
__attribute__((format(printf, 2, 3))) void Say(const DeviceSide& side, const char* format, ...) {
  char line[kSetupLineSize];
  va_list args;
  va_start(args, format);
  vsnprintf(line, sizeof line, format, args);
  va_end(args);
  SetupReport* report = side.report;
  if (report == nullptr || !report->quiet) fputs(line, stdout);
  if (report == nullptr || report->failure[0] != '\0') return;
  const size_t skip = strlen(side.prefix) + 1;
  const size_t length = strlen(line);
  if (length <= skip) return;
  snprintf(report->failure, sizeof report->failure, "%.*s", static_cast<int>(length - skip - 1),
           line + skip);
}

// What the set-up acquires (the PCM handle, the hardware-parameter object):
// released by Reset() or on every path out, unless handed on by Release().
template <typename T, void (*Free)(T*)>
class Held {
 public:
  Held() = default;
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  ~Held() { Reset(); }
  T* get() const { return object_; }
  T** receive() { return &object_; }
  void Reset() {
    if (object_ != nullptr) Free(object_);
    object_ = nullptr;
  }
  T* Release() {
    T* object = object_;
    object_ = nullptr;
    return object;
  }

 private:
  T* object_ = nullptr;
};

void ClosePcm(snd_pcm_t* pcm) { snd_pcm_close(pcm); }

// The handle lives on in the loop; the parameter object only during set-up.
using PcmHandle = Held<snd_pcm_t, ClosePcm>;
using HwParams = Held<snd_pcm_hw_params_t, snd_pcm_hw_params_free>;

void CopyName(char* to, const char* from) {
  const size_t length = strnlen(from, kDeviceNameSize - 1);
  std::memcpy(to, from, length);
  to[length] = '\0';
}

// Non-blocking: a device that another program holds fails at once instead of
// blocking the thread until it is free.
int OpenPcm(const DeviceSide& side, const char* name, PcmHandle& pcm) {
  return snd_pcm_open(pcm.receive(), name, side.stream, SND_PCM_NONBLOCK);
}

constexpr int kMaxNames = 1 + sizeof kFallbackNames / sizeof kFallbackNames[0];

// The names a set-up tries, in order, into `names`; returns their count. The
// fallback names belong to the first set-up: after a loss a card that comes
// back is taken again, never another one in its place.
int CandidateNames(const char* configured, const char* lostName, const char* (&names)[kMaxNames]) {
  int count = 0;
  names[count++] = configured;
  if (lostName != nullptr) {
    if (strncmp(lostName, configured, kDeviceNameSize) != 0) names[count++] = lostName;
    return count;
  }
  for (const char* fallback : kFallbackNames) names[count++] = fallback;
  return count;
}

// Opens the first of the candidate names that opens; `name` ends as that one.
// Prints the open message when none opens. At the first set-up a named
// device that another program holds is waited for, not replaced by a
// fallback: the set-up ends at once, quietly, with report->busy.
bool OpenNamed(const DeviceSide& side, char* name, PcmHandle& pcm) {
  const char* lostName = side.report != nullptr ? side.report->lostName : nullptr;
  const char* names[kMaxNames];
  const int count = CandidateNames(side.name, lostName, names);
  int err = -ENODEV;
  for (int i = 0; i < count && err < 0; ++i) {
    CopyName(name, names[i]);
    err = OpenPcm(side, name, pcm);
    if (err == -EBUSY && i == 0 && lostName == nullptr) {
      if (side.report != nullptr) side.report->busy = true;
      return false;
    }
  }
  if (err < 0) {
    char text[EscapedSize(kDeviceNameSize)];
    Say(side, "%s cannot open audio device %s (%s)\n", side.prefix,
        Escaped(side.name, text, sizeof text), snd_strerror(err));
  }
  return err >= 0;
}

// The freed line (when the parameter object is still held) and the closed line
// after a failed step, in this order.
void ReleaseAfterFailure(const DeviceSide& side, HwParams& params, PcmHandle& pcm,
                         bool formatStep = false) {
  if (params.get() != nullptr) {
    params.Reset();
    if (formatStep) {
      Say(side, "%s\n", side.formatFreedLine);
    } else {
      Say(side, "%s hw_params freed\n", side.prefix);
    }
  }
  pcm.Reset();
  Say(side, "%s audio interface closed\n", side.prefix);
}

int SetRateNear(snd_pcm_t* pcm, snd_pcm_hw_params_t* params, int32_t* rate) {
  unsigned int value = static_cast<unsigned int>(*rate);
  const int err = snd_pcm_hw_params_set_rate_near(pcm, params, &value, nullptr);
  if (err >= 0) *rate = static_cast<int32_t>(value);
  return err;
}

// The capture message names the value tried last; the playback one does not.
void ReportRefusedValue(const DeviceSide& side, const char* what, int32_t value, int err) {
  if (IsCapture(side)) {
    Say(side, "IN cannot set %s %d (%s)\n", what, value, snd_strerror(err));
  } else {
    Say(side, "OUT cannot set %s (%s)\n", what, snd_strerror(err));
  }
}

// The rate setting, else 48000, else 44100; the rate taken is written back.
bool SetRate(const DeviceSide& side, snd_pcm_t* pcm, snd_pcm_hw_params_t* params) {
  int err = SetRateNear(pcm, params, side.rate);
  for (int32_t fallback : kFallbackRates) {
    if (err >= 0) break;
    *side.rate = fallback;
    err = SetRateNear(pcm, params, side.rate);
  }
  if (err < 0) ReportRefusedValue(side, "sample rate", *side.rate, err);
  return err >= 0;
}

// The channel setting, else the other of one and two channels.
bool SetChannels(const DeviceSide& side, snd_pcm_t* pcm, snd_pcm_hw_params_t* params) {
  int err = snd_pcm_hw_params_set_channels(pcm, params, static_cast<unsigned int>(*side.channels));
  if (err < 0) {
    *side.channels = *side.channels == 1 ? 2 : 1;
    err = snd_pcm_hw_params_set_channels(pcm, params, static_cast<unsigned int>(*side.channels));
  }
  if (err < 0) ReportRefusedValue(side, "channel count", *side.channels, err);
  return err >= 0;
}

// The audio loops convert only these rates and channel counts; a device that
// accepted anything else is refused like any other failed step.
bool RateSupported(const DeviceSide& side) {
  const int32_t rate = *side.rate;
  if (rate == 16000 || rate == 44100 || rate == 48000) return true;
  Say(side, "%s unsupported sample rate %d\n", side.prefix, rate);
  return false;
}

bool ChannelsSupported(const DeviceSide& side) {
  const int32_t channels = *side.channels;
  if (channels == 1 || channels == 2) return true;
  Say(side, "%s unsupported channel count %d\n", side.prefix, channels);
  return false;
}

bool Reported(int err, const char* format, const DeviceSide& side) {
  if (err < 0) Say(side, format, side.prefix, snd_strerror(err));
  return err >= 0;
}

enum class Outcome { kReady, kRestart, kFailed };

// avail_min of one period: a blocked read or write wakes when a whole period
// has come or gone, not at every frame. libasound's default is the same; it is
// set here so that no configuration can shorten it. A device that refuses
// keeps its default.
void WakeOncePerPeriod(snd_pcm_t* pcm) {
  snd_pcm_uframes_t buffer = 0;
  snd_pcm_uframes_t period = 0;
  if (snd_pcm_get_params(pcm, &buffer, &period) < 0) return;
  snd_pcm_sw_params_t* params = nullptr;
  if (snd_pcm_sw_params_malloc(&params) < 0) return;
  if (snd_pcm_sw_params_current(pcm, params) == 0 &&
      snd_pcm_sw_params_set_avail_min(pcm, params, period) == 0)
    snd_pcm_sw_params(pcm, params);
  snd_pcm_sw_params_free(params);
}

// Access and format: the fixed choices. The format step has its own freed line.
bool SetAccessAndFormat(const DeviceSide& side, PcmHandle& pcm, HwParams& params) {
  if (!Reported(snd_pcm_hw_params_any(pcm.get(), params.get()),
                "%s cannot initialize hardware parameter structure (%s)\n", side) ||
      !Reported(snd_pcm_hw_params_set_access(pcm.get(), params.get(),
                                             SND_PCM_ACCESS_RW_INTERLEAVED),
                "%s cannot set access type (%s)\n", side)) {
    ReleaseAfterFailure(side, params, pcm);
    return false;
  }
  if (!Reported(snd_pcm_hw_params_set_format(pcm.get(), params.get(), SND_PCM_FORMAT_S16_LE),
                "%s cannot set sample format (%s)\n", side)) {
    ReleaseAfterFailure(side, params, pcm, true);
    return false;
  }
  return true;
}

// A period of one block wakes the thread once per block; a device that
// offers no such period keeps the nearest one it has.
void SetBlockPeriod(const DeviceSide& side, snd_pcm_t* pcm, snd_pcm_hw_params_t* params) {
  snd_pcm_uframes_t period = static_cast<snd_pcm_uframes_t>(BlockFrames(*side.rate));
  int direction = 0;
  snd_pcm_hw_params_set_period_size_near(pcm, params, &period, &direction);
}

// Channels, buffer size, period and the installation of the parameters.
bool SetChannelsAndBuffer(const DeviceSide& side, PcmHandle& pcm, HwParams& params) {
  bool ok = SetChannels(side, pcm.get(), params.get()) && ChannelsSupported(side);
  const snd_pcm_uframes_t buffer =
      DeviceBufferFrames(IsCapture(side) ? AudioDirection::kCapture : AudioDirection::kPlayback,
                         *side.rate, *side.bufferMs);
  if (ok && snd_pcm_hw_params_set_buffer_size(pcm.get(), params.get(), buffer) < 0) {
    Say(side, "%s Error setting buffersize.\n", side.prefix);
    ok = false;
  }
  if (ok) SetBlockPeriod(side, pcm.get(), params.get());
  ok = ok && Reported(snd_pcm_hw_params(pcm.get(), params.get()),
                      "%s cannot set parameters (%s)\n", side);
  if (!ok) ReleaseAfterFailure(side, params, pcm);
  return ok;
}

// Negotiates an open device. kRestart: the device took a rate the 16 kHz
// request cannot use, the device is closed and 48000 is to be asked for.
Outcome Negotiate(const DeviceSide& side, PcmHandle& pcm, int32_t& requestedRate) {
  HwParams params;
  const int err = snd_pcm_hw_params_malloc(params.receive());
  if (err < 0) {
    Say(side, "%s cannot allocate hardware parameter structure (%s)\n", side.prefix,
        snd_strerror(err));
    ReleaseAfterFailure(side, params, pcm);
    return Outcome::kFailed;
  }
  if (!SetAccessAndFormat(side, pcm, params)) return Outcome::kFailed;
  if (!SetRate(side, pcm.get(), params.get())) {
    ReleaseAfterFailure(side, params, pcm);
    return Outcome::kFailed;
  }
  if (requestedRate == 16000 && *side.rate != 16000 && *side.rate != kRestartRate) {
    *side.rate = kRestartRate;
    requestedRate = kRestartRate;
    params.Reset();
    pcm.Reset();
    return Outcome::kRestart;
  }
  if (!RateSupported(side)) {
    ReleaseAfterFailure(side, params, pcm);
    return Outcome::kFailed;
  }
  if (!SetChannelsAndBuffer(side, pcm, params)) return Outcome::kFailed;
  params.Reset();
  WakeOncePerPeriod(pcm.get());
  if (!Reported(snd_pcm_prepare(pcm.get()), "%s cannot prepare audio interface for use (%s)\n",
                side)) {
    ReleaseAfterFailure(side, params, pcm);
    return Outcome::kFailed;
  }
  return Outcome::kReady;
}

// The set-up proper; the caller decides about libasound's messages.
snd_pcm_t* RunSetup(AudioDirection direction, SetupReport* report) {
  DeviceSide side = SideOf(direction);
  side.report = report;
  int32_t requestedRate = *side.rate;
  char name[kDeviceNameSize];
  CopyName(name, side.name);
  // At most two passes: a restart asks for 48000, which never restarts again.
  for (;;) {
    PcmHandle pcm;
    if (!OpenNamed(side, name, pcm)) return nullptr;
    CopyName(side.name, name);
    const Outcome outcome = Negotiate(side, pcm, requestedRate);
    if (outcome == Outcome::kFailed) return nullptr;
    if (outcome == Outcome::kReady) {
      if (report == nullptr || !report->quiet) PrintStartLine(direction);
      return pcm.Release();
    }
  }
}

}  // namespace

snd_pcm_uframes_t DeviceBufferFrames(AudioDirection direction, int32_t rate, int32_t bufferMs) {
  const bool capture = direction == AudioDirection::kCapture;
  const int64_t fixed = capture ? 640 : 1280;
  const int64_t frames = bufferMs > 0 ? int64_t{rate} * bufferMs / 1000 : fixed;
  const int64_t least = capture ? 2 * int64_t{BlockFrames(rate)} : 0;
  return static_cast<snd_pcm_uframes_t>(frames > least ? frames : least);
}

snd_pcm_t* SetupAudioDevice(AudioDirection direction, SetupReport* report) {
  if (report == nullptr || !report->quiet) return RunSetup(direction, report);
  // libasound's own lines (several per name that fails to open) would
  // repeat at every retry.
  MuteAlsaLog(true);
  snd_pcm_t* pcm = RunSetup(direction, report);
  MuteAlsaLog(false);
  return pcm;
}

void PrintStartLine(AudioDirection direction) {
  const DeviceSide& side = SideOf(direction);
  char text[EscapedSize(kDeviceNameSize)];
  printf(side.startLine, Escaped(side.name, text, sizeof text), *side.rate, *side.channels);
}
