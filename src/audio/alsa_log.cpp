// The libasound error handler: each diagnostic formatted on the stack and written whole.
#include "audio/alsa_log.h"

#include <alsa/asoundlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace {

// The length after one snprintf at `used` that reported `written`: a cut text
// fills the line up to its last byte, which the newline takes.
int Advance(int used, int written) {
  if (written < 0) return used;
  return std::min(used + written, kAlsaLineSize - 1);
}

size_t Room(int used) { return static_cast<size_t>(kAlsaLineSize - used); }

thread_local bool mutedHere = false;

void AlsaLineHandler(const char* file, int lineNumber, const char* function, int err,
                     const char* fmt, ...) {
  if (mutedHere) return;
  char line[kAlsaLineSize];
  va_list args;
  va_start(args, fmt);
  const int length = FormatAlsaLine(line, file, lineNumber, function, err, fmt, args);
  va_end(args);
  // One write: a pipe or file takes it whole (below PIPE_BUF), never mixed with another thread's.
  const ssize_t written = write(STDERR_FILENO, line, static_cast<size_t>(length));
  (void)written;  // nowhere left to report a failing standard error
}

}  // namespace

int FormatAlsaLine(char (&line)[kAlsaLineSize], const char* file, int lineNumber,
                   const char* function, int err, const char* fmt, va_list args) {
  int used = Advance(0, snprintf(line, Room(0), "ALSA lib %s:%i:(%s) ", file, lineNumber, function));
  used = Advance(used, vsnprintf(line + used, Room(used), fmt, args));
  if (err != 0) used = Advance(used, snprintf(line + used, Room(used), ": %s", snd_strerror(err)));
  for (int i = 0; i < used; ++i) {
    if (static_cast<unsigned char>(line[i]) < ' ') line[i] = ' ';
  }
  line[used] = '\n';
  return used + 1;
}

void InstallAlsaLog() { snd_lib_error_set_handler(AlsaLineHandler); }

void MuteAlsaLog(bool muted) { mutedHere = muted; }
