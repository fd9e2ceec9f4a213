// Fuzz target: the init.ini reader on any text, over the built-in defaults.
#include <cstdint>
#include <cstdio>

#include "config/settings.h"
#include "quiet.h"
#include "text.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  QuietOutput();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ResetSettings();
  ReadAsFile(data, size, ReadSettingsFrom);
  return 0;
}
