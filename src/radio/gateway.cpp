// The courtesy tone and the identification: their sounds, made before start, and their turn in the mix.
#include "radio/gateway.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "audio/chime.h"
#include "config/settings.h"
#include "radio/morse.h"

namespace {

constexpr int kCycleMs = 20;
constexpr int kLongQuiet = 1 << 30;  // [cycles] counted no further

GatewayPlan plan;
Sample idSound[kMaxIdFrames * kFrameSamples];
Sample courtesySound[kMaxCourtesyFrames * kFrameSamples];

// `ms` of the courtesy tone, padded with silence to whole frames; returns the frames.
int FillCourtesy(int32_t ms) {
  const long samples = static_cast<long>(ms) * kMorseRate / 1000;
  const int frames = static_cast<int>((samples + kFrameSamples - 1) / kFrameSamples);
  memset(courtesySound, 0, sizeof courtesySound);
  ShapedTone(kCourtesyHz, kCourtesyPeak, samples, courtesySound);
  return frames;
}

// The next frame of a sound at `frame`, mixed at `level`; -1 once it has ended.
int PlayFrame(const Sample* sound, int frames, int frame, double level,
              Sample mixed[kFrameSamples]) {
  MixSound(mixed, sound + frame * kFrameSamples, level);
  return frame + 1 < frames ? frame + 1 : -1;
}

}  // namespace

void PrepareGateway(bool keyInUse) {
  plan = GatewayPlan{};
  if (!keyInUse || (IdCall[0] == '\0' && CourtesyMs <= 0)) return;
  plan.on = true;
  if (IdCall[0] != '\0')
    plan.idFrames = MorseSound(IdCall, IdWpm, kIdPeak, idSound, kMaxIdFrames);
  if (CourtesyMs > 0) plan.courtesyFrames = FillCourtesy(CourtesyMs);
  plan.courtesyDelayCycles = (CourtesyDelayMs + kCycleMs - 1) / kCycleMs;
  plan.intervalMs = std::llround(IdInterval * 60000.0);
  if (plan.idFrames > 0)
    printf("RADIO PRM identification %s at %d wpm every %g min (%.2f s)\n", IdCall, IdWpm,
           IdInterval, plan.idFrames * 0.02);
  if (plan.courtesyFrames > 0)
    printf("RADIO PRM courtesy tone %d ms after %d ms\n", CourtesyMs, CourtesyDelayMs);
}

const GatewayPlan& Gateway() { return plan; }
const Sample* IdSamples() { return idSound; }
const Sample* CourtesySamples() { return courtesySound; }

int MixGateway(GatewayState& g, const GatewayPlan& p, bool speech, int64_t nowMs,
               Sample mixed[kFrameSamples]) {
  if (!p.on) return 0;
  g.quietCycles = speech ? 0 : std::min(g.quietCycles + 1, kLongQuiet);
  if (speech && p.courtesyFrames > 0) g.courtesyWaits = true;
  const bool spurtEnded = g.quietCycles >= kSpurtEndCycles;
  // The courtesy tone follows the spurt (and an identification playing then).
  if (g.courtesyWaits && spurtEnded && g.idFrame < 0 && g.quietCycles >= p.courtesyDelayCycles) {
    g.courtesyWaits = false;
    g.courtesyFrame = 0;
  }
  if (p.idFrames > 0) {
    // The schedule runs on while an identification plays; it starts none then.
    const bool idle = g.idFrame < 0;
    const bool quiet = idle && spurtEnded && !g.courtesyWaits && g.courtesyFrame < 0;
    const IdentStart start = IdentStep(g.schedule, speech, quiet, nowMs, p.intervalMs);
    if (idle && start != IdentStart::kNone) {
      g.idFrame = 0;
      g.idLevel = start == IdentStart::kPolite ? 1.0 : kIdUnderLevel;
    }
  }
  const bool sounds = g.courtesyFrame >= 0 || g.idFrame >= 0;
  if (g.courtesyFrame >= 0)
    g.courtesyFrame = PlayFrame(courtesySound, p.courtesyFrames, g.courtesyFrame, 1.0, mixed);
  if (g.idFrame >= 0) g.idFrame = PlayFrame(idSound, p.idFrames, g.idFrame, g.idLevel, mixed);
  // Between the spurt and what follows it the key stays up.
  const bool waits = !speech && (g.courtesyWaits || (g.schedule.due && !spurtEnded));
  return sounds || waits ? 1 : 0;
}
