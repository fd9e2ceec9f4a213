// Operator lines from standard input: "CHANNEL TEXT" and "quit".
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "core/members.h"
#include "keyed/members.h"
#include "keyed/operator.h"

namespace {

constexpr int kConsoleLine = 256;  // [bytes] longest line kept, terminator included

// Copies the line without leading and trailing blanks (and the line end).
void Trim(const char* line, char out[kConsoleLine]) {
  while (isspace(static_cast<unsigned char>(*line))) ++line;
  // The bound leaves one byte of `out` for the terminator; a longer line is cut at 255 characters.
  size_t n = strnlen(line, kConsoleLine - 1);
  while (n > 0 && isspace(static_cast<unsigned char>(line[n - 1]))) --n;
  memcpy(out, line, n);
  out[n] = '\0';
}

}  // namespace

// Returns false only for "quit"; a bad line is logged and returns true, so the loop goes on. The
// fixed words and operator commands are tried before the text is read as CHANNEL TEXT.
bool RelayConsoleLine(RelayState& state, const char* line) {
  char text[kConsoleLine];
  Trim(line, text);
  if (text[0] == '\0') return true;
  if (strcmp(text, "quit") == 0) return false;
  if (strcmp(text, "reload") == 0 && RelayMembersOn()) {
    RelayLog(state, "reload members (asked on the console)");
    RelayMembersReload();
    return true;
  }
  char reply[160];
  // True means the line was taken as an operator command, even when it failed; only a reply not
  // starting with "ok" is logged.
  if (RelayOperatorLine(text, "console", reply, sizeof reply)) {
    if (strncmp(reply, "ok", 2) != 0) RelayLog(state, "invalid command: %s", reply);
    return true;
  }
  char* end = nullptr;
  const long channel = strtol(text, &end, 10);
  // Refuses a line without a leading number, "12abc", and a bare "12". As Trim removed trailing
  // blanks, a blank after the number means that some text follows.
  if (end == text || !isspace(static_cast<unsigned char>(*end))) {
    RelayLog(state, "invalid command: expected CHANNEL TEXT or quit");
    return true;
  }
  while (isspace(static_cast<unsigned char>(*end))) ++end;
  // Compared as long, before the cast to int below, so a huge number cannot wrap into a valid
  // channel.
  if (channel < 0 || channel >= state.config.channels) {
    RelayLog(state, "invalid command: channel %ld is not in 0-%d", channel,
             state.config.channels - 1);
    return true;
  }
  if (strlen(end) > static_cast<size_t>(kCommandTextBytes)) {
    RelayLog(state, "invalid command: text longer than %d bytes", kCommandTextBytes);
    return true;
  }
  RelayCommand(state, static_cast<int>(channel), end);
  return true;
}
