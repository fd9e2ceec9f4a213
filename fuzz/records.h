// A fuzz input as a sequence of records: one control byte, a 16-bit
// little-endian length, then that many bytes (cut at the end of the input).
#pragma once
#include <cstddef>
#include <cstdint>

struct FuzzRecord {
  uint8_t control;
  const uint8_t* data;
  int length;
};

// Takes the next record off data/size; false at the end of the input.
inline bool NextRecord(const uint8_t*& data, size_t& size, FuzzRecord& record) {
  if (size < 3) return false;
  size_t length = static_cast<size_t>(data[1] | data[2] << 8);
  if (length > size - 3) length = size - 3;
  record = FuzzRecord{data[0], data + 3, static_cast<int>(length)};
  data += 3 + length;
  size -= 3 + length;
  return true;
}
