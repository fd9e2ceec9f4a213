// libasound's own diagnostics as whole lines on standard error.
#pragma once
#include <cstdarg>

constexpr int kAlsaLineSize = 512;  // [bytes] longest line written, the newline included

// Formats one diagnostic as libasound's default handler does,
// "ALSA lib FILE:LINE:(FUNCTION) MESSAGE[: ERROR TEXT]", into `line`, as one
// line: cut to fit, control characters turned into blanks, ending in a
// newline. Returns its length.
int FormatAlsaLine(char (&line)[kAlsaLineSize], const char* file, int lineNumber,
                   const char* function, int err, const char* fmt, va_list args);

// Makes libasound report through FormatAlsaLine and one write(2) per line,
// so that two threads failing at once cannot mix their lines.
void InstallAlsaLog();

// Drops libasound's diagnostics on the calling thread while `muted` (a device
// set-up retried quietly while the device is down).
void MuteAlsaLog(bool muted);
