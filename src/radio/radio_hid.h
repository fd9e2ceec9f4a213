// A CM108-compatible USB radio interface through its hidraw device: open, output reports, input reports.
#pragma once
#include <cstdint>

#include "radio/radio_logic.h"

// Opens the device at `path` without blocking reads: for reading and writing
// when `outputs`, else (buttons only) for reading alone, so that a FIFO
// standing in for the device reports the end of file when its writer goes.
// Only a character device (hidraw, or a pseudo-terminal standing in for one)
// or a FIFO is kept: anything else is closed unwritten. Returns the
// descriptor, -errno, or kRadioNotADevice.
int Cm108Open(const char* path, bool outputs);

// Writes the output report that drives the pins in `outputs` (a mask) to the
// levels in `levels`. Returns 0 or -errno.
int Cm108Write(int fd, uint8_t outputs, uint8_t levels);

// Input reports as they arrive, possibly in pieces.
struct Cm108Input {
  uint8_t report[kCm108InputReportBytes] = {};
  int filled = 0;  // bytes of `report` read so far
};

// Reads what the device has ready into `input`. Returns 1 when a whole report
// stands in `input.report` (call again for the next one), 0 when nothing more
// is ready, -ENODATA at the end of file, or another -errno.
int Cm108Read(int fd, Cm108Input& input);
