// An audio direction's device through its life: set-up, repair, loss, back-off and return.
#include "audio/stream.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "shared/escape.h"
#include "shared/runstate.h"

namespace {

constexpr int kBlockMicros = 20000;  // one block [us]
constexpr int64_t kUnknownQueueFrames = 65536;  // [frames] the largest buffer we allow

// What differs between the two directions.
struct StreamSide {
  const char* prefix;
  const char* transfer;    // the failing call in the failure line
  const char* stopLine;    // closed line at STOP
  char* name;              // the settings the set-up writes
  int32_t* rate;
  int32_t* channels;
  std::atomic<int32_t>* health;
  WorkerLoop loop;
};

const StreamSide kCapture = {"IN", "snd_pcm_readi", "IN  audio interface closed", deviceIn,
                             &IN_RATE, &IN_CHANNELS, &CaptureHealth, kCaptureLoop};
const StreamSide kPlayback = {"OUT", "snd_pcm_writei", "OUT audio interface closed", deviceOut,
                              &OUT_RATE, &OUT_CHANNELS, &PlaybackHealth, kPlaybackLoop};

const StreamSide& SideOf(const AudioStream& stream) {
  return stream.direction == AudioDirection::kCapture ? kCapture : kPlayback;
}

bool IsCapture(const AudioStream& stream) { return stream.direction == AudioDirection::kCapture; }

void SetHealth(const AudioStream& stream, DeviceHealth health) {
  SideOf(stream).health->store(health, std::memory_order_relaxed);
}

void CopyName(char* to, const char* from) { snprintf(to, kDeviceNameSize, "%s", from); }

// Puts the settings back to what init.ini asked for before a set-up.
void RestoreRequest(const AudioStream& stream) {
  const StreamSide& side = SideOf(stream);
  CopyName(side.name, stream.name);
  *side.rate = stream.rate;
  *side.channels = stream.channels;
}

// The device is down at `nowMs`: the direction says so (within the line
// limit) and the next set-up waits for the back-off.
void MarkDown(AudioStream& stream, int64_t nowMs) {
  SetHealth(stream, kDeviceRetrying);
  NoteFailure(stream.retry, nowMs);
}

// The line of a set-up that failed, when the line limit allows one.
void SayDown(const AudioStream& stream, const SetupReport& report, bool first) {
  const char* prefix = SideOf(stream).prefix;
  if (report.busy) {
    char text[EscapedSize(kDeviceNameSize)];
    printf("%s audio device %s busy, retrying\n", prefix, Escaped(stream.name, text, sizeof text));
  } else if (first) {
    printf("%s audio device down, retrying\n", prefix);
  } else {
    printf("%s audio device still down: %s\n", prefix, report.failure);
  }
}

void SetUp(AudioStream& stream, int64_t nowMs) {
  RestoreRequest(stream);
  SetupReport report;
  report.quiet = stream.tried;
  if (stream.lostName[0] != '\0') report.lostName = stream.lostName;
  stream.pcm = SetupAudioDevice(stream.direction, &report);
  const bool first = !stream.tried;
  stream.tried = true;
  stream.failedPasses = 0;
  if (stream.pcm != nullptr) {
    SetHealth(stream, kDeviceUp);
    if (ReportReturn(stream.lines) && !first) PrintStartLine(stream.direction);
    return;
  }
  MarkDown(stream, nowMs);
  if (ReportDown(stream.lines, nowMs)) SayDown(stream, report, first);
}

// Closes a device that cannot go on, with the failure, closed and down lines
// when the line limit allows them.
void LoseDevice(AudioStream& stream, int err) {
  const StreamSide& side = SideOf(stream);
  const int64_t nowMs = MonotonicMs();
  const bool say = ReportDown(stream.lines, nowMs);
  if (say) printf("%s %s failed: %s\n", side.prefix, side.transfer, snd_strerror(err));
  CopyName(stream.lostName, side.name);  // the name that opened
  snd_pcm_close(stream.pcm);
  stream.pcm = nullptr;
  if (say) printf("%s audio interface closed\n%s audio device down, retrying\n", side.prefix, side.prefix);
  MarkDown(stream, nowMs);
}

snd_pcm_sframes_t Transfer(const AudioStream& stream, char* at, int frames) {
  const auto count = static_cast<snd_pcm_uframes_t>(frames);
  return IsCapture(stream) ? snd_pcm_readi(stream.pcm, at, count) : snd_pcm_writei(stream.pcm, at, count);
}

// One wait of at most kWaitStepMs for the device to reach avail_min; the
// loop beats when it passes in vain. Returns 1 when the device is ready, 0
// when not yet, a negative errno, or -ETIME once `idleMs` reaches kStallMs.
int WaitStep(const AudioStream& stream, int& idleMs) {
  const int ready = snd_pcm_wait(stream.pcm, kWaitStepMs);
  if (ready != 0) return ready;
  Beat(SideOf(stream).loop);
  idleMs += kWaitStepMs;
  return idleMs >= kStallMs ? -ETIME : 0;
}

// Moves the whole block, waiting for the device in steps of kWaitStepMs (the
// loop beats at each). Returns the frames moved (fewer only at STOP), a
// negative errno, or -ETIME when the device moved nothing for kStallMs,
// counted from `idleMs` already waited in vain before the call.
snd_pcm_sframes_t MoveBlock(const AudioStream& stream, void* block, int frames, int idleMs) {
  char* bytes = static_cast<char*>(block);
  int done = 0;
  while (done < frames && Get(STOP) == 0) {
    const snd_pcm_sframes_t moved = Transfer(stream, bytes + snd_pcm_frames_to_bytes(stream.pcm, done),
                                             frames - done);
    if (moved > 0) {
      done += static_cast<int>(moved);
      idleMs = 0;
      continue;
    }
    if (moved < 0 && moved != -EAGAIN) return moved;
    const int ready = WaitStep(stream, idleMs);
    if (ready < 0) return ready;
  }
  return done;
}

// Repairs the stream after the failed block number `failedPasses` in a row;
// returns 0 or a negative errno.
int Repair(snd_pcm_t* pcm, int err, int failedPasses) {
  if (err == -EINTR) return 0;
  if (err == -ESTRPIPE) {
    // snd_pcm_recover would wait for a resume for as long as the suspend
    // lasts: here a suspend still in force fails this pass and the next
    // pass tries again.
    const int resumed = snd_pcm_resume(pcm);
    if (resumed == 0 || resumed == -EAGAIN) return resumed;
    return snd_pcm_prepare(pcm);
  }
  // A single error that left the stream running costs only its block;
  // preparing would also drop what the device still holds.
  const snd_pcm_state_t state = snd_pcm_state(pcm);
  if (err != -EPIPE && failedPasses == 1 &&
      (state == SND_PCM_STATE_RUNNING || state == SND_PCM_STATE_PREPARED))
    return 0;
  return snd_pcm_prepare(pcm);
}

}  // namespace

void StartStream(AudioStream& stream, AudioDirection direction) {
  stream = AudioStream{};
  stream.direction = direction;
  const StreamSide& side = SideOf(stream);
  CopyName(stream.name, side.name);
  stream.rate = *side.rate;
  stream.channels = *side.channels;
  SetHealth(stream, kDeviceStarting);
}

snd_pcm_t* StreamDevice(AudioStream& stream, int64_t nowMs) {
  if (stream.pcm == nullptr && (!stream.tried || RetryDue(stream.retry, nowMs))) SetUp(stream, nowMs);
  return stream.pcm;
}

bool StreamBlock(AudioStream& stream, void* block, int frames) {
  const int waitedMs = stream.waitedMs;
  stream.waitedMs = 0;
  const snd_pcm_sframes_t moved = MoveBlock(stream, block, frames, waitedMs);
  if (moved == frames) {
    stream.failedPasses = 0;
    stream.retry.failedTries = 0;  // the device works: the back-off starts over
    return true;
  }
  if (moved >= 0) return false;  // STOP
  const int failed = ++stream.failedPasses;
  int err = static_cast<int>(moved);
  if (!GiveUpDevice(err, failed)) {
    const int repaired = Repair(stream.pcm, err, failed);
    if (repaired < 0 && DeviceGone(repaired)) err = repaired;
  }
  if (GiveUpDevice(err, failed)) {
    LoseDevice(stream, err);
    return false;
  }
  // The first failure (an xrun) is retried at once; a device that keeps
  // failing at once is not asked faster than it would take blocks.
  if (failed > 1) usleep(kBlockMicros);
  return false;
}

void StreamAwaitRoom(AudioStream& stream, int frames) {
  if (stream.pcm == nullptr) return;
  int idleMs = 0;
  while (Get(STOP) == 0) {
    const snd_pcm_sframes_t room = snd_pcm_avail_update(stream.pcm);
    if (room < 0 || room >= frames) break;
    // Ready: avail_min reached, which may be less than `frames` on a device
    // with short periods; the transfer waits for the rest.
    if (WaitStep(stream, idleMs) != 0) break;
  }
  // The next transfer counts on from here: a device stalls after kStallMs in all.
  stream.waitedMs = idleMs;
}

int64_t StreamQueuedFrames(const AudioStream& stream) {
  if (stream.pcm == nullptr) return 0;
  snd_pcm_sframes_t delay = 0;
  if (snd_pcm_delay(stream.pcm, &delay) == 0) return delay > 0 ? delay : 0;
  snd_pcm_uframes_t buffer = 0;
  snd_pcm_uframes_t period = 0;
  if (snd_pcm_get_params(stream.pcm, &buffer, &period) == 0) return static_cast<int64_t>(buffer);
  return kUnknownQueueFrames;
}

void EndStream(AudioStream& stream) {
  if (stream.pcm == nullptr) return;
  snd_pcm_close(stream.pcm);
  stream.pcm = nullptr;
  puts(SideOf(stream).stopLine);
}
