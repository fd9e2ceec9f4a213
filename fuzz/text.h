// The text readers take an open file: the fuzz input is given as one.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>

inline void ReadAsFile(const uint8_t* data, size_t size, void (*read)(FILE* file)) {
  FILE* file = fmemopen(const_cast<uint8_t*>(data), size, "r");
  if (file == nullptr) return;
  read(file);
  fclose(file);
}
