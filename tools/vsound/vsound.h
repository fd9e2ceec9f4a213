// One open virtual sound device: its options, clock, run state and faults.
#pragma once
#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>

#include <cstdint>

#include "vsound_options.h"
#include "vsound_recorder.h"
#include "vsound_source.h"

struct Vsound {
  snd_pcm_ioplug_t io{};
  VsoundOptions options;
  CaptureSource source;
  PlaybackRecorder recorder;
  int timerFd = -1;                 // the poll descriptor: fires when the application may go on
  int lockFd = -1;                  // holds the stream's lock of `lock_file` until the close
  double framesPerSecond = 0;       // rate x speed, from the parameter install on
  snd_pcm_uframes_t availMin = 1;   // [frames] from the software parameters
  snd_pcm_uframes_t boundary = 1;   // [frames] where libasound's pointers wrap

  // The timeline starts at the first start of the stream; every run sits on it.
  bool everStarted = false;
  int64_t originNs = 0;             // CLOCK_MONOTONIC of the first start
  // The current run: from a start to the next stop, xrun or prepare.
  bool running = false;
  int64_t runStartNs = 0;
  uint64_t runTimeline = 0;         // [frames] timeline position of the run's start
  uint64_t runAppl = 0;             // [frames] the application transferred in this run
  uint64_t runHw = 0;               // [frames] device position the pointer last reported
  bool halted = false;              // stopped by an xrun: -EPIPE until the next prepare
  bool suspended = false;           // stopped by an injected ESTRPIPE until the next prepare
  int64_t suspendEndNs = 0;         // CLOCK_MONOTONIC until which the suspend refuses every repair

  // Faults.
  uint64_t transferred = 0;         // [frames] since open, for xrun_at and error_at
  bool xrunDone = false;
  bool errorDone = false;
  int brokenCode = 0;               // positive errno once a sticky error happened or the card went away
  bool stalled = false;             // the pointer stopped for ever (stall_at)
  bool installPrepare = false;      // the next prepare is the one inside snd_pcm_hw_params
};

// The ioplug callbacks of the device.
extern const snd_pcm_ioplug_callback_t kVsoundCallbacks;

// Sets the accepted access, format, rates, channels and buffer sizes.
int SetVsoundConstraints(Vsound* v);
