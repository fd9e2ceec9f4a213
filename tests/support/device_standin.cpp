// Character devices and FIFOs standing in for a radio interface's device.
#include "device_standin.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

// Appends what can be read now. The descriptor must be non-blocking, or the read after the last
// byte would wait for more.
void DrainInto(int fd, std::string& bytes) {
  char buffer[256];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) {
      bytes.append(buffer, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return;  // nothing more now, no writer, or a hung-up terminal
    }
  }
}

ReportFifo::ReportFifo(const std::string& path) : path_(path) {
  mkfifo(path.c_str(), 0600);
  // Without O_NONBLOCK this open would wait for a writer.
  fd_ = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
}

ReportFifo::~ReportFifo() {
  if (fd_ >= 0) close(fd_);
}

// Returns everything received since construction, not just what is new.
std::string ReportFifo::Bytes() {
  if (fd_ >= 0) DrainInto(fd_, bytes_);
  return bytes_;
}

// On failure master_ ends up -1 and slave_ is not assigned.
Pty::Pty() {
  master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master_ < 0) return;
  termios raw{};
  char* name = nullptr;
  if (grantpt(master_) != 0 || unlockpt(master_) != 0 || (name = ptsname(master_)) == nullptr ||
      tcgetattr(master_, &raw) != 0) {
    Close();
    return;
  }
  slave_ = name;
  // Raw mode keeps the terminal from echoing or rewriting bytes, such as "\n" into "\r\n".
  cfmakeraw(&raw);
  tcsetattr(master_, TCSANOW, &raw);
  fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
}

Pty::~Pty() { Close(); }

std::string Pty::Bytes() {
  if (master_ >= 0) DrainInto(master_, bytes_);
  return bytes_;
}

// Resetting master_ makes a second call, such as the destructor's, do nothing.
void Pty::Close() {
  if (master_ >= 0) close(master_);
  master_ = -1;
}
