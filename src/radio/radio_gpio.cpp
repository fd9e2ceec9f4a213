// GPIO v2 line requests, values and events; the kernel calls stay one line each.
#include "radio/radio_gpio.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// Bit i stands for the i-th requested line, so two lines give 3. Shifting by 64 would be
// undefined, hence the separate case.
uint64_t AllLines(int count) { return count >= 64 ? ~0ULL : (1ULL << count) - 1; }

void BaseRequest(const uint32_t* offsets, int count, gpio_v2_line_request& request) {
  // Callers reuse one request for outputs and then inputs; without clearing, old attributes would
  // stay and AddAttribute would append after them.
  memset(&request, 0, sizeof request);
  if (count > GPIO_V2_LINES_MAX) count = GPIO_V2_LINES_MAX;
  for (int i = 0; i < count; ++i) request.offsets[i] = offsets[i];
  request.num_lines = static_cast<uint32_t>(count);
  // The last byte stays zero from the memset, which ends the name even if strncpy cuts it.
  strncpy(request.consumer, kGpioConsumer, sizeof request.consumer - 1);
}

// Needs a config cleared by BaseRequest, since num_attrs picks the slot. The caller fills in the
// value that belongs to `id`.
gpio_v2_line_config_attribute& AddAttribute(gpio_v2_line_config& config, uint32_t id, int count) {
  gpio_v2_line_config_attribute& a = config.attrs[config.num_attrs++];
  a.attr.id = id;
  a.mask = AllLines(count);
  return a;
}

int Failed(int result) { return result < 0 ? -errno : result; }

}  // namespace

void GpioOutputRequest(const uint32_t* offsets, const bool* levels, int count,
                       gpio_v2_line_request& request) {
  BaseRequest(offsets, count, request);
  request.config.flags = GPIO_V2_LINE_FLAG_OUTPUT;
  // The levels travel with the request, so the lines become outputs already at them, with no
  // moment at another level.
  AddAttribute(request.config, GPIO_V2_LINE_ATTR_ID_OUTPUT_VALUES, count).attr.values =
      GpioValues(levels, count).bits;
}

void GpioInputRequest(const uint32_t* offsets, int count, bool debounce,
                      gpio_v2_line_request& request) {
  BaseRequest(offsets, count, request);
  // Both edges are needed: one reports the press, the other the release, and which is which
  // depends on the side's inversion.
  request.config.flags =
      GPIO_V2_LINE_FLAG_INPUT | GPIO_V2_LINE_FLAG_EDGE_RISING | GPIO_V2_LINE_FLAG_EDGE_FALLING;
  if (debounce)
    AddAttribute(request.config, GPIO_V2_LINE_ATTR_ID_DEBOUNCE, count).attr.debounce_period_us =
        kGpioDebounceUs;
}

// Levels {false, true} give mask 3 and bits 2: the mask names the lines to set, so a clear bit
// under it drives its line low.
gpio_v2_line_values GpioValues(const bool* levels, int count) {
  gpio_v2_line_values values{};
  values.mask = AllLines(count);
  for (int i = 0; i < count; ++i)
    if (levels[i]) values.bits |= 1ULL << i;
  return values;
}

// The event carries the chip's line offset; the result is its index in `offsets`, by which the
// caller finds the side. -1 means an event to ignore.
int GpioEventLine(const gpio_v2_line_event& event, const uint32_t* offsets, int count, bool& high) {
  if (event.id != GPIO_V2_LINE_EVENT_RISING_EDGE && event.id != GPIO_V2_LINE_EVENT_FALLING_EDGE)
    return -1;
  high = event.id == GPIO_V2_LINE_EVENT_RISING_EDGE;
  for (int i = 0; i < count; ++i)
    if (offsets[i] == event.offset) return i;
  return -1;
}

// Without blocking: a terminal named by mistake would wait for its carrier.
int GpioOpenChip(const char* path) {
  return Failed(open(path, O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
}

int GpioRequestLines(int chipFd, gpio_v2_line_request& request) {
  if (ioctl(chipFd, GPIO_V2_GET_LINE_IOCTL, &request) < 0) return -errno;
  // The request has its own descriptor, which does not inherit the chip's O_NONBLOCK. Without the
  // flag, the read after the last event would block the radio thread.
  const int flags = fcntl(request.fd, F_GETFL);
  if (flags < 0 || fcntl(request.fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    // Saved first, since close can change errno. Closing gives the lines back, so a later retry
    // can request them again.
    const int err = -errno;
    close(request.fd);
    return err;
  }
  return request.fd;
}

int GpioSetLevels(int requestFd, const bool* levels, int count) {
  gpio_v2_line_values values = GpioValues(levels, count);
  return Failed(ioctl(requestFd, GPIO_V2_LINE_SET_VALUES_IOCTL, &values));
}

int GpioGetLevels(int requestFd, bool* levels, int count) {
  gpio_v2_line_values values{};
  values.mask = AllLines(count);
  // On failure `levels` is left untouched, so the caller must check the result before using them.
  if (ioctl(requestFd, GPIO_V2_LINE_GET_VALUES_IOCTL, &values) < 0) return -errno;
  for (int i = 0; i < count; ++i) levels[i] = (values.bits >> i & 1) != 0;
  return 0;
}

int GpioReadEvent(int requestFd, gpio_v2_line_event& event) {
  for (;;) {
    const ssize_t n = read(requestFd, &event, sizeof event);
    if (n == static_cast<ssize_t>(sizeof event)) return 1;
    if (n >= 0) return -EIO;  // the kernel hands out whole events only
    if (errno == EINTR) continue;
    // An empty queue is the normal end of the caller's read loop, so it returns 0 and not an
    // error.
    return errno == EAGAIN ? 0 : -errno;
  }
}
