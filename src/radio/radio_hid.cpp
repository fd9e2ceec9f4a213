// CM108 HID I/O: 5-byte output reports written, 4-byte input reports read.
#include "radio/radio_hid.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

// Moves CM108 reports between a descriptor and memory. The open admits only fitting file types,
// the write takes its bytes from Cm108OutputReport, and the read gathers pieces in a Cm108Input
// that the caller must keep between calls.
int Cm108Open(const char* path, bool outputs) {
  const int flags = (outputs ? O_RDWR : O_RDONLY) | O_NONBLOCK;
  const int fd = open(path, flags | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return -errno;
  // Reports written into a file named by mistake would overwrite its bytes.
  struct stat st;
  if (fstat(fd, &st) == 0 && (S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode))) return fd;
  close(fd);
  return kRadioNotADevice;
}

int Cm108Write(int fd, uint8_t outputs, uint8_t levels) {
  uint8_t report[kCm108OutputReportBytes];
  Cm108OutputReport(outputs, levels, report);
  for (;;) {
    const ssize_t n = write(fd, report, sizeof report);
    if (n == static_cast<ssize_t>(sizeof report)) return 0;
    if (n < 0 && errno == EINTR) continue;
    // A short write sets no errno, hence the fixed -EIO.
    return n < 0 ? -errno : -EIO;
  }
}

int Cm108Read(int fd, Cm108Input& input) {
  // A finished report stays readable until the next call, which starts again at byte 0.
  if (input.filled == kCm108InputReportBytes) input.filled = 0;
  while (input.filled < kCm108InputReportBytes) {
    const ssize_t n = read(fd, input.report + input.filled,
                           static_cast<size_t>(kCm108InputReportBytes - input.filled));
    if (n > 0) {
      input.filled += static_cast<int>(n);
      continue;
    }
    if (n == 0) return -ENODATA;
    if (errno == EINTR) continue;
    // With 3 of 4 bytes read, `filled` stays 3 and the next call asks for 1.
    return errno == EAGAIN ? 0 : -errno;
  }
  return 1;
}
