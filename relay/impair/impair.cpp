// The impairment decisions: a splitmix64 generator per link and a two-state
// (Gilbert-Elliott) loss model.
#include "impair/impair.h"

namespace {

bool Chance(uint64_t& random, double pct) { return ImpairUniform(random) * 100.0 < pct; }

// An integer from low to high, both included.
int Between(uint64_t& random, int low, int high) {
  return low + static_cast<int>(ImpairUniform(random) * (high - low + 1));
}

// A bad link turns good with probability 1 / burstMean, a good one bad with
// ImpairGoodToBad; the bad state's share is then lossPct.
bool Lost(const ImpairConfig& config, ImpairLink& link) {
  if (config.burstMean <= 0) return Chance(link.random, config.lossPct);
  const double u = ImpairUniform(link.random);
  link.bad = link.bad ? u >= 1.0 / config.burstMean : u < ImpairGoodToBad(config);
  return link.bad;
}

}  // namespace

bool ImpairEnabled(const ImpairConfig& c) {
  return c.lossPct > 0 || c.jitterMs > 0 || c.spikePct > 0 || c.reorderPct > 0 ||
         c.duplicatePct > 0;
}

double ImpairGoodToBad(const ImpairConfig& c) {
  if (c.burstMean <= 0) return 1;
  if (c.lossPct >= 100) return 2;  // out of reach
  const double loss = c.lossPct / 100.0;
  return loss / ((1.0 - loss) * c.burstMean);
}

uint64_t ImpairNext(uint64_t& state) {
  uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

double ImpairUniform(uint64_t& state) {
  return static_cast<double>(ImpairNext(state) >> 11) * 0x1.0p-53;
}

ImpairLink ImpairLinkFor(uint64_t seed, int link) {
  uint64_t mixed = seed ^ (static_cast<uint64_t>(link) * 0xD1B54A32D192ED03ull);
  return ImpairLink{ImpairNext(mixed), false};
}

ImpairDecision ImpairDecide(const ImpairConfig& config, ImpairLink& link) {
  ImpairDecision d{false, 0, false, 1};
  if (config.lossPct > 0 && Lost(config, link)) {
    d.lost = true;
    return d;
  }
  if (config.jitterMs > 0) d.delayMs = Between(link.random, 0, config.jitterMs);
  if (config.spikePct > 0 && Chance(link.random, config.spikePct))
    d.delayMs += Between(link.random, config.spikeMinMs, config.spikeMaxMs);
  if (config.reorderPct > 0) d.reorder = Chance(link.random, config.reorderPct);
  if (config.duplicatePct > 0 && Chance(link.random, config.duplicatePct)) d.copies = 2;
  return d;
}
