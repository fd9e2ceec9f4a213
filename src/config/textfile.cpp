// Bounded reading of regular files for the init.ini and phonebook readers.
#include "config/textfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace {

// Reads up to `limit` bytes; a read error ends the text where it stands.
size_t ReadUpTo(int fd, char* buffer, size_t limit) {
  size_t used = 0;
  while (used < limit) {
    const ssize_t got = read(fd, buffer + used, limit - used);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    used += static_cast<size_t>(got);
  }
  return used;
}

bool HasMore(int fd) {
  char byte;
  ssize_t got;
  do got = read(fd, &byte, 1);
  while (got < 0 && errno == EINTR);
  return got > 0;
}

}  // namespace

FILE* OpenTextFile(const char* path, char* buffer, size_t limit) {
  const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat status;
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    printf("%s is not a regular file, ignored\n", path);
    close(fd);
    return nullptr;
  }
  const size_t used = ReadUpTo(fd, buffer, limit);
  if (used == limit && HasMore(fd))
    printf("%s is longer than %zu bytes, the rest is ignored\n", path, limit);
  close(fd);
  return fmemopen(buffer, used, "r");
}
