// Entry point of the ALSA external PCM plugin "vsound": reads the options and
// creates the ioplug stream with the device's constraints.
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vsound.h"
#include "vsound_faults.h"

namespace {

constexpr unsigned kRateMin = 8000;    // [Hz] accepted when no `rates` are given
constexpr unsigned kRateMax = 192000;  // [Hz]
constexpr unsigned kPeriodMinBytes = 64;

int SetList(snd_pcm_ioplug_t* io, int type, const std::vector<unsigned>& values) {
  return snd_pcm_ioplug_set_param_list(io, type, static_cast<unsigned>(values.size()), values.data());
}

// The buffer and period constraints of ioplug are in bytes: frames x 2 bytes x
// channels. With several channel counts the byte range admits more frames than
// asked; the parameter install then checks the frames exactly.
int SetSizes(Vsound* v) {
  const VsoundOptions& o = v->options;
  unsigned minFrame = 2 * *std::min_element(o.channels.begin(), o.channels.end());
  unsigned maxFrame = 2 * *std::max_element(o.channels.begin(), o.channels.end());
  int err = snd_pcm_ioplug_set_param_minmax(&v->io, SND_PCM_IOPLUG_HW_BUFFER_BYTES, o.bufferMin * minFrame,
                                            o.bufferMax * maxFrame);
  if (err < 0) return err;
  if (o.periodSize)  // one channel count only (checked with the options)
    return snd_pcm_ioplug_set_param_minmax(&v->io, SND_PCM_IOPLUG_HW_PERIOD_BYTES, o.periodSize * minFrame,
                                           o.periodSize * minFrame);
  err = snd_pcm_ioplug_set_param_minmax(&v->io, SND_PCM_IOPLUG_HW_PERIOD_BYTES, kPeriodMinBytes,
                                        o.bufferMax * maxFrame / 2);
  // libasound picks the smallest period the constraints allow: with at most
  // `periods` per buffer that is a quarter of the buffer by default.
  if (err >= 0) err = snd_pcm_ioplug_set_param_minmax(&v->io, SND_PCM_IOPLUG_HW_PERIODS, 2, o.periods);
  return err;
}

bool VerboseFromEnvironment() {
  const char* e = getenv("VSOUND_VERBOSE");
  return e && *e && std::strcmp(e, "0") != 0;
}

int OpenFiles(Vsound* v) {
  const VsoundOptions& o = v->options;
  if (v->io.stream == SND_PCM_STREAM_CAPTURE) return OpenCaptureSource(o.captureFile, o.loop, o.id.c_str(), &v->source);
  int err = OpenRecorder(o.playbackFile, o.id.c_str(), &v->recorder);
  return err < 0 ? err : OpenRecorderClock(o.clockFile, o.id.c_str(), &v->recorder);
}

int CheckDirection(const Vsound* v, snd_pcm_stream_t stream) {
  bool allowed = stream == SND_PCM_STREAM_CAPTURE ? v->options.allowCapture : v->options.allowPlayback;
  if (allowed) return 0;
  if (v->options.verbose)
    fprintf(stderr, "vsound %s: no %s stream on this device\n", v->options.id.c_str(),
            stream == SND_PCM_STREAM_CAPTURE ? "capture" : "playback");
  return -ENOENT;
}

// A card absent at open fails as a missing card does: no such device.
int CheckPresent(const Vsound* v) {
  if (CardPresent(v->options.presentFile)) return 0;
  if (v->options.verbose)
    fprintf(stderr, "vsound %s: card absent: no %s\n", v->options.id.c_str(), v->options.presentFile.c_str());
  return -ENODEV;
}

// A stream that another open holds (`lock_file`) is busy, as a card that
// another program has open: a non-blocking open fails with -EBUSY, a
// blocking one waits until the holder closes.
int CheckFree(Vsound* v, snd_pcm_stream_t stream, int mode) {
  const int slot = stream == SND_PCM_STREAM_CAPTURE ? 0 : 1;
  const int err = LockStream(v->options.lockFile, slot, (mode & SND_PCM_NONBLOCK) == 0, &v->lockFd);
  if (err == -EBUSY && v->options.verbose)
    fprintf(stderr, "vsound %s: %s stream busy: %s is held\n", v->options.id.c_str(),
            stream == SND_PCM_STREAM_CAPTURE ? "capture" : "playback", v->options.lockFile.c_str());
  return err;
}

// Everything up to the ioplug creation; on failure the caller deletes `v`.
int Prepare(Vsound* v, const char* name, snd_config_t* conf, snd_pcm_stream_t stream, int mode) {
  int err = ParseVsoundOptions(conf, name, &v->options);
  if (err < 0) return err;
  v->options.verbose = v->options.verbose || VerboseFromEnvironment();
  if ((err = CheckDirection(v, stream)) < 0) return err;
  if ((err = CheckPresent(v)) < 0) return err;
  if ((err = CheckFree(v, stream, mode)) < 0) return err;
  v->io.stream = stream;
  if ((err = OpenFiles(v)) < 0) return err;
  v->timerFd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  return v->timerFd < 0 ? -errno : 0;
}

void Release(Vsound* v) {
  CloseCaptureSource(&v->source);
  CloseRecorder(&v->recorder);
  if (v->timerFd >= 0) close(v->timerFd);
  if (v->lockFd >= 0) close(v->lockFd);
  delete v;
}

}  // namespace

int SetVsoundConstraints(Vsound* v) {
  static const unsigned kAccess[] = {SND_PCM_ACCESS_RW_INTERLEAVED, SND_PCM_ACCESS_RW_NONINTERLEAVED};
  // Refusing the format: offer only unsigned 8-bit, which the application does not want.
  const unsigned format = v->options.refuseFormat ? SND_PCM_FORMAT_U8 : SND_PCM_FORMAT_S16_LE;
  int err = snd_pcm_ioplug_set_param_list(&v->io, SND_PCM_IOPLUG_HW_ACCESS, 2, kAccess);
  if (err >= 0) err = snd_pcm_ioplug_set_param_list(&v->io, SND_PCM_IOPLUG_HW_FORMAT, 1, &format);
  if (err >= 0) err = SetList(&v->io, SND_PCM_IOPLUG_HW_CHANNELS, v->options.channels);
  if (err >= 0)
    err = v->options.rates.empty() ? snd_pcm_ioplug_set_param_minmax(&v->io, SND_PCM_IOPLUG_HW_RATE, kRateMin, kRateMax)
                                   : SetList(&v->io, SND_PCM_IOPLUG_HW_RATE, v->options.rates);
  if (err >= 0) err = SetSizes(v);
  return err;
}

extern "C" {

SND_PCM_PLUGIN_DEFINE_FUNC(vsound) {
  (void)root;
  Vsound* v = new Vsound;
  int err = Prepare(v, name, conf, stream, mode);
  if (err < 0) {
    Release(v);
    return err;
  }
  v->io.version = SND_PCM_IOPLUG_VERSION;
  v->io.name = "Virtual sound device";
  v->io.flags = SND_PCM_IOPLUG_FLAG_MONOTONIC | SND_PCM_IOPLUG_FLAG_BOUNDARY_WA;
  v->io.poll_fd = v->timerFd;
  // A timerfd only ever becomes readable; PollRevents turns that into POLLOUT
  // for playback.
  v->io.poll_events = POLLIN;
  v->io.mmap_rw = 0;
  v->io.callback = &kVsoundCallbacks;
  v->io.private_data = v;
  if ((err = snd_pcm_ioplug_create(&v->io, name, stream, mode)) < 0) {
    Release(v);
    return err;
  }
  if ((err = SetVsoundConstraints(v)) < 0) {
    snd_pcm_ioplug_delete(&v->io);  // calls Close, which deletes v
    return err;
  }
  *pcmp = v->io.pcm;
  return 0;
}

SND_PCM_PLUGIN_SYMBOL(vsound)

}  // extern "C"
