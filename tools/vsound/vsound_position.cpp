// The hardware pointer rules of the virtual device.
#include "vsound_position.h"

DevicePosition CapturePosition(uint64_t elapsed, uint64_t appl, uint64_t bufferSize, bool mayOverrun) {
  // With appl 100 and a 400-frame buffer, elapsed 500 already counts as full and hw holds at 500;
  // at 499 it still follows elapsed.
  if (elapsed >= appl + bufferSize) return {appl + bufferSize, mayOverrun};
  return {elapsed, false};
}

DevicePosition PlaybackPosition(uint64_t elapsed, uint64_t appl, bool draining) {
  if (elapsed < appl) return {elapsed, false};
  return {appl, !draining};
}

uint64_t CaptureReadyAt(uint64_t appl, uint64_t availMin) { return appl + availMin; }

uint64_t PlaybackReadyAt(uint64_t appl, uint64_t bufferSize, uint64_t availMin) {
  // Free space is bufferSize - (appl - hw), so appl 1000, buffer 800 and availMin 200 need hw at
  // 400. The comparison keeps the unsigned subtraction from wrapping while there is still room at
  // position 0.
  return appl + availMin > bufferSize ? appl + availMin - bufferSize : 0;
}

uint64_t PointerAt(uint64_t elapsed, uint64_t period) { return period ? elapsed - elapsed % period : elapsed; }

uint64_t NextPeriodBoundary(uint64_t frames, uint64_t period) {
  // With period 480, 961 rounds up to 1440 while 960 stays.
  return period ? (frames + period - 1) / period * period : frames;
}
