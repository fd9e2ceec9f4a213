// When the injected faults of the virtual device are due.
#include "vsound_faults.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

// Answers whether a frame position or a missing file makes a fault due, works out when a suspend
// ends, and takes the per-stream lock. Nothing is remembered between calls: the caller keeps the
// deadline and the lock's descriptor.
bool FramesReached(uint64_t transferred, int64_t at) { return at >= 0 && transferred >= static_cast<uint64_t>(at); }

bool CardPresent(const std::string& presentFile) {
  struct stat st;
  return presentFile.empty() || stat(presentFile.c_str(), &st) == 0;
}

int LockStream(const std::string& lockFile, int slot, bool wait, int* fd) {
  *fd = -1;
  if (lockFile.empty()) return 0;
  const int file = open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (file < 0) return -errno;
  struct flock lock = {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = slot;
  lock.l_len = 1;
  // Locks of open file descriptions: two opens conflict also within one process.
  int err = 0;
  while (fcntl(file, wait ? F_OFD_SETLKW : F_OFD_SETLK, &lock) < 0) {
    // A signal can interrupt the blocking wait; the lock is then simply requested again.
    if (errno == EINTR) continue;
    err = errno == EAGAIN || errno == EACCES ? -EBUSY : -errno;
    break;
  }
  if (err < 0) {
    close(file);
    return err;
  }
  *fd = file;
  return 0;
}

int64_t SuspendEndNs(int64_t nowNs, int64_t suspendMs, bool sticky) {
  // Comparing in whole milliseconds avoids overflowing the sum below; a suspend too long for
  // int64_t becomes kForever.
  if (sticky || suspendMs >= (kForever - nowNs) / 1000000) return kForever;
  return nowNs + suspendMs * 1000000;
}
