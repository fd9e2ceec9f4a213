// The hardware pointer rules of the virtual device: where it stands, when it
// has run over the application, and when the application may go on.
#pragma once
#include <cstdint>

struct DevicePosition {
  uint64_t hw;  // [frames] device position in the current run
  bool xrun;    // the device ran over the application: the stream stops
};

// Capture: the device has captured `elapsed` frames, the application read
// `appl`. A full buffer unread is an overrun, as with the kernel's default
// stop threshold (the buffer size). A device that may not overrun instead
// holds a full buffer: the late reader gets every frame, in a burst.
DevicePosition CapturePosition(uint64_t elapsed, uint64_t appl, uint64_t bufferSize, bool mayOverrun);

// Playback: the device plays what was written and no further. Once it has
// played everything (`elapsed` >= `appl`) it underruns, unless the stream is
// draining, where that is the normal end.
DevicePosition PlaybackPosition(uint64_t elapsed, uint64_t appl, bool draining);

// The position the hardware pointer shows: it moves a whole period at a time,
// as a card's period interrupt moves it. (A pointer that moved with every frame
// would let libasound's transfer loop spin on a few frames at a time.)
uint64_t PointerAt(uint64_t elapsed, uint64_t period);

// The device position [frames in the run] from which `availMin` frames can be
// transferred, given the application position `appl`.
uint64_t CaptureReadyAt(uint64_t appl, uint64_t availMin);
uint64_t PlaybackReadyAt(uint64_t appl, uint64_t bufferSize, uint64_t availMin);

// The first period boundary at or after `frames`.
uint64_t NextPeriodBoundary(uint64_t frames, uint64_t period);
