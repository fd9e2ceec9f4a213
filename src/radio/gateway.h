// The duties of a station that keys a transmitter for remote audio: the
// courtesy tone after each remote spurt and the identification in Morse code,
// both mixed into playback through the chime's path while the key is held.
#pragma once
#include <cstdint>

#include "radio/ident.h"
#include "shared/frame.h"

// A spurt has ended once no remote speech has played for this many cycles:
// a lost packet or two inside a spurt brings no tone [20 ms cycles].
constexpr int kSpurtEndCycles = 3;
constexpr double kCourtesyHz = 1200.0;
constexpr double kCourtesyPeak = 8000.0;  // [16-bit units] about -12 dB of full scale
constexpr double kIdPeak = 8000.0;
constexpr double kIdUnderLevel = 0.25;    // an identification under speech: -12 dB
constexpr int kMaxCourtesyFrames = 50;    // 1000 ms [16 kHz frames]

// What the sounds are and when they play, from the settings (line 10 fields 5 to 9).
struct GatewayPlan {
  bool on = false;            // either duty is on and line 10 keys a transmitter
  int idFrames = 0;           // [16 kHz frames] of the identification; 0: none
  int courtesyFrames = 0;     // [16 kHz frames]; 0: no courtesy tone
  int courtesyDelayCycles = 0;  // [cycles] of quiet before the courtesy tone
  int64_t intervalMs = 0;     // [ms] between identifications
};

// Computes the sounds and the plan from the settings: before the mixer
// starts. `keyInUse`: line 10 keys a transmitter. Prints what is on.
void PrepareGateway(bool keyInUse);
const GatewayPlan& Gateway();
const Sample* IdSamples();
const Sample* CourtesySamples();

// The mixer's place in the station's sounds.
struct GatewayState {
  IdentSchedule schedule;
  int quietCycles = kSpurtEndCycles;  // cycles since remote speech last played
  bool courtesyWaits = false;  // a spurt ended and its tone has not started
  int courtesyFrame = -1;      // next frame of the tone playing; -1: none
  int idFrame = -1;            // next frame of the identification playing; -1: none
  double idLevel = 1.0;
};

// One mixer cycle at `nowMs` with `speech` whether remote speech is in
// `mixed`: adds the courtesy tone or the identification when they play.
// Returns 1 when the cycle sounds or holds the key (a spurt's end is being
// waited for, the courtesy delay runs), else 0.
// Mixer thread: no allocation, no locks.
int MixGateway(GatewayState& g, const GatewayPlan& plan, bool speech, int64_t nowMs,
               Sample mixed[kFrameSamples]);
