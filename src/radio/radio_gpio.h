// A GPIO chip through the kernel's GPIO v2 character-device interface: the
// request and value structures built and decoded by plain functions, and the
// few ioctl and read calls that hand them to the kernel.
#pragma once
#include <linux/gpio.h>

#include <cstdint>

constexpr uint32_t kGpioDebounceUs = 20000;  // the kernel's debounce where the chip takes it [us]
constexpr char kGpioConsumer[] = "pttclient";

// The request for `count` output lines at `offsets`, each driven to
// `levels[i]` (true: high) from the moment the kernel grants it.
void GpioOutputRequest(const uint32_t* offsets, const bool* levels, int count,
                       gpio_v2_line_request& request);

// The request for `count` input lines at `offsets` with events on both edges,
// with the kernel's debounce when `debounce`.
void GpioInputRequest(const uint32_t* offsets, int count, bool debounce,
                      gpio_v2_line_request& request);

// The values that set `count` lines of a request to `levels` (true: high).
gpio_v2_line_values GpioValues(const bool* levels, int count);

// The index into `offsets` of the line that an event reports, with its new
// level in `high`; -1 for a line that is not among them or an unknown event.
int GpioEventLine(const gpio_v2_line_event& event, const uint32_t* offsets, int count, bool& high);

// Kernel calls. Each returns -errno on failure.
// The chip at `path`: its descriptor.
int GpioOpenChip(const char* path);
// Asks the chip for the lines of `request`: the request's descriptor (events
// are read from it without blocking).
int GpioRequestLines(int chipFd, gpio_v2_line_request& request);
// Sets the `count` lines of a request to `levels`: 0.
int GpioSetLevels(int requestFd, const bool* levels, int count);
// Reads the `count` lines of a request into `levels`: 0.
int GpioGetLevels(int requestFd, bool* levels, int count);
// Reads the next line event: 1, or 0 when none is waiting.
int GpioReadEvent(int requestFd, gpio_v2_line_event& event);
