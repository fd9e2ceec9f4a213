// Reads init.ini text through the real reader, for the settings tests.
#pragma once
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "config/settings.h"
#include "tempdir.h"

// Reads `content` as init.ini over the defaults; returns what it printed.
inline std::string Read(const std::string& content) {
  ResetSettings();
  TempDir dir;
  dir.Write("init.ini", content);
  FILE* file = fopen(dir.File("init.ini").c_str(), "r");
  testing::internal::CaptureStdout();
  ReadSettingsFrom(file);
  fclose(file);
  return testing::internal::GetCapturedStdout();
}
