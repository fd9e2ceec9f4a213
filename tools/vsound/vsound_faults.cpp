// When the injected faults of the virtual device are due.
#include "vsound_faults.h"

#include <sys/stat.h>

bool FramesReached(uint64_t transferred, int64_t at) { return at >= 0 && transferred >= static_cast<uint64_t>(at); }

bool CardPresent(const std::string& presentFile) {
  struct stat st;
  return presentFile.empty() || stat(presentFile.c_str(), &st) == 0;
}

int64_t SuspendEndNs(int64_t nowNs, int64_t suspendMs, bool sticky) {
  if (sticky || suspendMs >= (kForever - nowNs) / 1000000) return kForever;
  return nowNs + suspendMs * 1000000;
}
