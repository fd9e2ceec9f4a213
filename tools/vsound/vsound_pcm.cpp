// The ioplug callbacks of the virtual sound device: a stream paced by
// CLOCK_MONOTONIC, with a timerfd as its poll descriptor.
#include <poll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "vsound.h"
#include "vsound_clock.h"
#include "vsound_faults.h"
#include "vsound_position.h"

namespace {

constexpr int64_t kNever = -1;  // wake time: the application cannot go on
constexpr int64_t kNow = 0;

Vsound* Of(snd_pcm_ioplug_t* io) { return static_cast<Vsound*>(io->private_data); }
bool IsCapture(const Vsound* v) { return v->io.stream == SND_PCM_STREAM_CAPTURE; }
const char* Id(const Vsound* v) { return v->options.id.c_str(); }
const char* StreamName(const Vsound* v) { return IsCapture(v) ? "capture" : "playback"; }

double Seconds(const Vsound* v, uint64_t frames) { return static_cast<double>(frames) / v->io.rate; }

void LogEvent(const Vsound* v, const char* event, uint64_t timeline) {
  if (v->options.verbose)
    fprintf(stderr, "vsound %s: %s %s at %.3f s\n", Id(v), StreamName(v), event, Seconds(v, timeline));
}

// Moves the device position of the run to `hw`; on playback the frames played
// on the way go into the recording.
void MoveHw(Vsound* v, uint64_t hw) {
  if (!IsCapture(v)) RecordPlayed(&v->recorder, v->runTimeline, v->runHw, hw);
  v->runHw = std::max(v->runHw, hw);
}

bool InjectedXrunDue(const Vsound* v) { return !v->xrunDone && FramesReached(v->transferred, v->options.xrunAt); }

// Brings the run up to the clock. Returns false when the device ran over the
// application (or an xrun was injected): the run is then halted.
bool Advance(Vsound* v) {
  if (!v->running) return !v->halted;
  if (v->stalled) return true;  // a wedged device: the pointer stays where it stood
  uint64_t elapsed =
      PointerAt(FramesAfter(MonotonicNs() - v->runStartNs, v->framesPerSecond), v->io.period_size);
  DevicePosition p = IsCapture(v)
                         ? CapturePosition(elapsed, v->runAppl, v->io.buffer_size, !v->options.noOverrun)
                         : PlaybackPosition(elapsed, v->runAppl, v->io.state == SND_PCM_STATE_DRAINING);
  if (InjectedXrunDue(v)) {
    v->xrunDone = true;
    p.xrun = true;
    fprintf(stderr, "vsound %s: %s xrun injected after %llu frames\n", Id(v), StreamName(v),
            static_cast<unsigned long long>(v->transferred));
  }
  MoveHw(v, p.hw);
  if (!p.xrun) return true;
  v->running = false;
  v->halted = true;
  LogEvent(v, "xrun", v->runTimeline + v->runHw);
  return false;
}

// Ends the run where the device stands now (drop, prepare, suspend): the
// recording holds what was played up to this instant, not up to the period.
void EndRun(Vsound* v) {
  if (!v->running) return;
  if (!v->stalled) {
    uint64_t elapsed = FramesAfter(MonotonicNs() - v->runStartNs, v->framesPerSecond);
    MoveHw(v, IsCapture(v) ? elapsed : std::min(elapsed, v->runAppl));
  }
  v->running = false;
  LogEvent(v, "stop", v->runTimeline + v->runHw);
}

uint64_t AvailMin(const Vsound* v) {
  return std::clamp<uint64_t>(v->availMin, 1, std::max<uint64_t>(v->io.buffer_size, 1));
}

// When the application can next go on: kNow, kNever or a CLOCK_MONOTONIC time.
int64_t WakeTime(const Vsound* v) {
  if (v->halted || v->suspended || v->brokenCode) return kNow;
  if (!v->running) {
    if (IsCapture(v)) return kNever;
    return v->io.buffer_size - v->runAppl >= AvailMin(v) ? kNow : kNever;
  }
  uint64_t target = IsCapture(v) ? CaptureReadyAt(v->runAppl, AvailMin(v))
                    : v->io.state == SND_PCM_STATE_DRAINING
                        ? v->runAppl
                        : PlaybackReadyAt(v->runAppl, v->io.buffer_size, AvailMin(v));
  // A stalled device never gets further than it is: the descriptor stays quiet.
  if (v->stalled) return v->runHw >= target ? kNow : kNever;
  return v->runStartNs + NsUntil(NextPeriodBoundary(target, v->io.period_size), v->framesPerSecond);
}

void ArmWake(Vsound* v) {
  int64_t at = WakeTime(v);
  itimerspec spec{};
  if (at != kNever) {
    at = std::max<int64_t>(at, 1);  // a time in the past fires at once; zero would disarm
    spec.it_value.tv_sec = at / 1000000000;
    spec.it_value.tv_nsec = at % 1000000000;
  }
  timerfd_settime(v->timerFd, TFD_TIMER_ABSTIME, &spec, nullptr);
}

// The card is gone (a sticky ENODEV or its present_file removed): the run
// ends where it stands and every call fails with -ENODEV until the close.
void Disconnect(Vsound* v) {
  EndRun(v);
  v->brokenCode = ENODEV;
  snd_pcm_ioplug_set_state(&v->io, SND_PCM_STATE_DISCONNECTED);
  ArmWake(v);
}

// Unplugs the card once its present_file has gone. At most one stat.
void CheckPresent(Vsound* v) {
  if (v->brokenCode || CardPresent(v->options.presentFile)) return;
  fprintf(stderr, "vsound %s: %s card unplugged: %s is gone\n", Id(v), StreamName(v), v->options.presentFile.c_str());
  Disconnect(v);
}

// The negative errno of a card that is broken or gone, else 0.
int Broken(Vsound* v) {
  CheckPresent(v);
  return -v->brokenCode;
}

// Stops the pointer for ever once stall_at is reached.
void CheckStall(Vsound* v) {
  if (v->stalled || !FramesReached(v->transferred, v->options.stallAt)) return;
  v->stalled = true;
  fprintf(stderr, "vsound %s: %s stalls after %llu frames: the pointer stops\n", Id(v), StreamName(v),
          static_cast<unsigned long long>(v->transferred));
}

// An injected suspend that still refuses resume and prepare.
bool SuspendHolds(const Vsound* v) { return v->suspended && MonotonicNs() < v->suspendEndNs; }

int Start(snd_pcm_ioplug_t* io) {
  Vsound* v = Of(io);
  if (int err = Broken(v); err < 0) return err;
  CheckStall(v);
  int64_t now = MonotonicNs();
  if (!v->everStarted) {
    v->everStarted = true;
    v->originNs = now;
  }
  v->runTimeline = std::max(FramesAfter(now - v->originNs, v->framesPerSecond), v->recorder.fileFrames);
  if (!IsCapture(v)) {
    RecordSilenceUntil(&v->recorder, v->runTimeline);
    RecordStart(&v->recorder, now, v->runTimeline);
  }
  v->runStartNs = now;
  v->runHw = 0;
  v->running = true;
  LogEvent(v, "start", v->runTimeline);
  // Device time 0 on the monotonic clock, so that recordings of two processes can be lined up.
  if (v->options.verbose && v->runTimeline == 0)
    fprintf(stderr, "vsound %s: %s origin at monotonic %.6f s\n", Id(v), StreamName(v), v->originNs / 1e9);
  ArmWake(v);
  return 0;
}

int Stop(snd_pcm_ioplug_t* io) {
  Vsound* v = Of(io);
  EndRun(v);
  ArmWake(v);
  return 0;
}

snd_pcm_sframes_t Pointer(snd_pcm_ioplug_t* io) {
  Vsound* v = Of(io);
  // A card that has gone stops its run here and the pointer stays where it
  // was: a negative one would make libasound turn DISCONNECTED into XRUN.
  CheckPresent(v);
  if (!Advance(v)) return -EPIPE;
  // Reported up to the boundary (SND_PCM_IOPLUG_FLAG_BOUNDARY_WA), not modulo the
  // buffer: a drain may move the pointer by exactly one buffer between two calls.
  return static_cast<snd_pcm_sframes_t>(v->runHw % v->boundary);
}

// An injected I/O error due before this transfer: its negative errno, else 0.
int InjectError(Vsound* v) {
  if (int err = Broken(v); err < 0) return err;
  if (v->suspended) return -ESTRPIPE;
  if (v->errorDone || !FramesReached(v->transferred, v->options.errorAt)) return 0;
  v->errorDone = true;
  const VsoundOptions& o = v->options;
  int code = o.errorCode;
  char holds[48] = "";
  if (code == ESTRPIPE && o.suspendSticky) snprintf(holds, sizeof holds, ", suspended for good");
  else if (code == ESTRPIPE && o.suspendMs)
    snprintf(holds, sizeof holds, ", suspended for %lld ms", static_cast<long long>(o.suspendMs));
  fprintf(stderr, "vsound %s: %s error %s injected after %llu frames%s%s\n", Id(v), StreamName(v), strerror(code),
          static_cast<unsigned long long>(v->transferred), o.errorSticky ? ", from now on" : "", holds);
  if (o.errorSticky) v->brokenCode = code;
  if (o.errorSticky && code == ENODEV) Disconnect(v);
  if (code == ESTRPIPE) {
    EndRun(v);
    v->suspended = true;
    v->suspendEndNs = SuspendEndNs(MonotonicNs(), o.suspendMs, o.suspendSticky);
    snd_pcm_ioplug_set_state(&v->io, SND_PCM_STATE_SUSPENDED);
  }
  ArmWake(v);
  return -code;
}

snd_pcm_sframes_t Transfer(snd_pcm_ioplug_t* io, const snd_pcm_channel_area_t* areas, snd_pcm_uframes_t offset,
                           snd_pcm_uframes_t size) {
  Vsound* v = Of(io);
  if (int err = InjectError(v); err < 0) return err;
  if (IsCapture(v))
    FillCapture(v->source, v->runTimeline + v->runAppl, io->channels, areas, offset, size);
  else
    StoreWritten(&v->recorder, v->runAppl, areas, offset, size);
  v->runAppl += size;
  v->transferred += size;
  CheckStall(v);
  ArmWake(v);
  return static_cast<snd_pcm_sframes_t>(size);
}

int Close(snd_pcm_ioplug_t* io) {
  Vsound* v = Of(io);
  EndRun(v);
  if (!IsCapture(v) && v->options.verbose)
    fprintf(stderr, "vsound %s: playback recorded %.3f s\n", Id(v), v->io.rate ? Seconds(v, v->recorder.fileFrames) : 0.0);
  CloseCaptureSource(&v->source);
  CloseRecorder(&v->recorder);
  if (v->timerFd >= 0) close(v->timerFd);
  if (v->lockFd >= 0) close(v->lockFd);
  delete v;
  return 0;
}

int CheckBufferFrames(const Vsound* v, const snd_pcm_ioplug_t* io) {
  const VsoundOptions& o = v->options;
  if (io->buffer_size >= o.bufferMin && io->buffer_size <= o.bufferMax &&
      (o.periodSize == 0 || io->period_size == o.periodSize))
    return 0;
  fprintf(stderr, "vsound %s: buffer of %lu frames with periods of %lu is outside the device's limits\n", Id(v),
          io->buffer_size, io->period_size);
  return -EINVAL;
}

int HwParams(snd_pcm_ioplug_t* io, snd_pcm_hw_params_t*) {
  Vsound* v = Of(io);
  if (int err = Broken(v); err < 0) return err;
  if (SuspendHolds(v)) return -EBUSY;
  if (io->format != SND_PCM_FORMAT_S16_LE) {
    fprintf(stderr, "vsound %s: only S16_LE samples are supported\n", Id(v));
    return -EINVAL;
  }
  if (v->options.failHwParams) {
    fprintf(stderr, "vsound %s: %s parameter install fails (fail_hw_params)\n", Id(v), StreamName(v));
    return -EIO;
  }
  if (int err = CheckBufferFrames(v, io); err < 0) return err;
  int err = IsCapture(v) ? CheckCaptureSource(v->source, io->rate, io->channels, Id(v))
                         : ConfigureRecorder(&v->recorder, io->rate, io->channels, io->buffer_size, Id(v));
  if (err < 0) return err;
  v->framesPerSecond = io->rate * v->options.speed;
  v->availMin = io->period_size;
  v->boundary = io->buffer_size;  // until the software parameters name the real one
  v->installPrepare = true;
  return 0;
}

int SwParams(snd_pcm_ioplug_t* io, snd_pcm_sw_params_t* params) {
  Vsound* v = Of(io);
  snd_pcm_uframes_t availMin = 1;
  if (snd_pcm_sw_params_get_avail_min(params, &availMin) == 0) v->availMin = availMin;
  snd_pcm_uframes_t boundary = 0;
  if (snd_pcm_sw_params_get_boundary(params, &boundary) == 0 && boundary > 0) v->boundary = boundary;
  ArmWake(v);
  return 0;
}

int Prepare(snd_pcm_ioplug_t* io) {
  Vsound* v = Of(io);
  if (int err = Broken(v); err < 0) return err;
  // A card still waking from suspend: the stream stays suspended.
  if (SuspendHolds(v)) return -EBUSY;
  bool install = v->installPrepare;
  v->installPrepare = false;
  if (v->options.failPrepare && !install) {
    fprintf(stderr, "vsound %s: %s prepare fails (fail_prepare)\n", Id(v), StreamName(v));
    return -EIO;
  }
  EndRun(v);
  v->runAppl = 0;
  v->runHw = 0;
  v->halted = false;
  v->suspended = false;
  ArmWake(v);
  return 0;
}

// A card without resume: the kernel refuses it and snd_pcm_recover prepares
// the stream. libasound's ioplug ignores what this returns and reports 0, so
// the prepare happens here, with the same result for the application. While
// an injected suspend holds nothing happens: the stream stays suspended.
int Resume(snd_pcm_ioplug_t* io) {
  Vsound* v = Of(io);
  if (!v->suspended) return 0;
  if (SuspendHolds(v)) return -EAGAIN;
  return snd_pcm_prepare(io->pcm);
}

int PollRevents(snd_pcm_ioplug_t* io, struct pollfd* pfd, unsigned int nfds, unsigned short* revents) {
  Vsound* v = Of(io);
  CheckPresent(v);
  uint64_t expirations = 0;
  for (unsigned i = 0; i < nfds; ++i)
    if (pfd[i].fd == v->timerFd && read(v->timerFd, &expirations, sizeof expirations) < 0) expirations = 0;
  Advance(v);
  int64_t wake = WakeTime(v);
  bool ready = wake != kNever && wake <= MonotonicNs();
  ArmWake(v);  // fires at once while ready: the descriptor stays readable
  unsigned short direction = IsCapture(v) ? POLLIN : POLLOUT;
  // An xrun shows through the pointer (-EPIPE) once libasound asks again; a
  // broken device would never become ready, so it reports an error here.
  bool failed = v->suspended || v->brokenCode;
  *revents = ready ? static_cast<unsigned short>(direction | (failed ? POLLERR : 0)) : 0;
  return 0;
}

}  // namespace

const snd_pcm_ioplug_callback_t kVsoundCallbacks = [] {
  snd_pcm_ioplug_callback_t c{};
  c.start = Start;
  c.stop = Stop;
  c.pointer = Pointer;
  c.transfer = Transfer;
  c.close = Close;
  c.hw_params = HwParams;
  c.sw_params = SwParams;
  c.prepare = Prepare;
  c.resume = Resume;
  c.poll_revents = PollRevents;
  return c;
}();
