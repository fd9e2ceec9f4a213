// Fuzz targets print what the program prints; the lines go nowhere, so that
// the run is not slowed by a terminal.
#pragma once
#include <cstdio>

inline void QuietOutput() {
  if (freopen("/dev/null", "w", stdout) == nullptr) perror("fuzz: /dev/null");
}
