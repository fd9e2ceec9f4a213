// Console grammar and actions: push-to-talk, channel, phonebook, band filter, peak display.
#include "app/console.h"

#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "app/supervisor.h"
#include "audio/keying.h"
#include "config/settings.h"
#include "directory/phonebook.h"
#include "dsp/filterbank.h"
#include "net/monitor.h"
#include "net/packet.h"
#include "shared/runstate.h"

namespace {

// Turns bytes from standard input into operator actions. RunConsole waits on standard input and a
// signal descriptor, feeds each byte to a ConsoleLineReader and hands each finished line to
// HandleConsoleLine, which matches it against the command forms and calls the channel, phonebook,
// monitor or filter code. A line that fits no form is ignored without a message. When RunConsole
// returns, main shuts the client down.
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Works by length because a line may contain NUL bytes: "exit" followed by a NUL has length 5 and
// doesn't match.
bool Is(const char* text, size_t length, const char* word) {
  return length == strlen(word) && memcmp(text, word, length) == 0;
}

// "N" or "N:P" after "m+" / "m-": entry 0 to 99, priority 1 to 99 (the lowest when not given).
bool MonitorArguments(const char* text, size_t length, int& entry, int32_t& priority) {
  size_t i = 0;
  entry = 0;
  priority = kMonitorPriorityMin;
  while (i < length && i < 2 && IsDigit(text[i])) entry = entry * 10 + (text[i++] - '0');
  if (i == 0) return false;
  if (i == length) return true;
  // After at most two digits only a colon may follow, so "123" fails at the 3 and "12:" fails for
  // lack of a priority.
  if (text[i++] != ':' || i == length) return false;
  int32_t p = 0;
  for (size_t digits = 0; i < length; ++i, ++digits) {
    // Refusing a third digit caps the priority at 99.
    if (!IsDigit(text[i]) || digits == 2) return false;
    p = p * 10 + (text[i] - '0');
  }
  if (p < kMonitorPriorityMin) return false;
  priority = p;
  return true;
}

// "m", "m+N[:P]", "m-N"; adding and removing only while receiving.
bool MonitorCommand(const char* text, size_t length) {
  // The result says whether the line was a monitor command, not whether anything changed.
  if (length == 0 || text[0] != 'm') return false;
  if (length == 1) {
    PrintMonitors();
    return true;
  }
  int entry = 0;
  int32_t priority = 0;
  if ((text[1] != '+' && text[1] != '-') || !MonitorArguments(text + 2, length - 2, entry, priority))
    return false;
  if (text[1] == '-' && memchr(text, ':', length) != nullptr) return false;  // no priority to remove
  // While transmitting, a well-formed command is consumed without effect.
  if (Get(P_Prd) != 0) return true;
  if (text[1] == '+')
    AddMonitor(entry, priority);
  else
    RemoveMonitor(entry);
  return true;
}

}  // namespace

bool ConsoleLineReader::Feed(char c) {
  // The finished line is cleared only when the next character arrives, so text() and length() stay
  // valid after Feed returned true.
  if (complete_) {
    memset(text_, 0, sizeof text_);
    length_ = 0;
    complete_ = false;
  }
  if (c == '\n') {
    complete_ = true;
    return true;
  }
  if (length_ < kConsoleLineSize - 1) text_[length_++] = c;
  return false;
}

void ChangeChannel(int digit) {
  // The leave runs before PChannel is overwritten and the join after CalcKanal, so each sees its
  // own channel's settings.
  LeaveChannel();
  MySave.PChannel = digit;
  CalcKanal();
  PrintStatus();
  JoinChannel();
}

void SelectPhonebookEntry(int n) {
  if (n >= KolListTelefon) return;
  SetNewServer(n);
  PrintStatus();
}

ConsoleAction HandleConsoleLine(const char* text, size_t length) {
  if (Is(text, length, "exit") || Is(text, length, "EXIT")) return ConsoleAction::kExit;
  if (length == 0) {
    TogglePushToTalk();
  } else if (length == 1 && IsDigit(text[0])) {
    if (Get(P_Prd) == 0) ChangeChannel(text[0] - '0');
  } else if (Is(text, length, "s")) {
    PrintStatusLine();
  } else if (MonitorCommand(text, length)) {
  } else if (Is(text, length, "v")) {
    VISIBLE_MAX = VISIBLE_MAX == 0 ? 1 : 0;
  } else if (length == 3 && text[0] == 'f' && text[1] >= '2' && text[1] <= '4' && text[2] >= '0' &&
             text[2] <= '7') {
    BandSwitchCommand((text[1] - '0') * 10 + (text[2] - '0'));
  } else if (length == 2 && text[0] == '0' && IsDigit(text[1])) {
    // "07" selects entry 7; the three-character form below reaches two digits, so "942" selects
    // entry 42.
    SelectPhonebookEntry(text[1] - '0');
  } else if (length == 3 && text[0] == '9' && IsDigit(text[1]) && IsDigit(text[2])) {
    SelectPhonebookEntry((text[1] - '0') * 10 + (text[2] - '0'));
  }
  return ConsoleAction::kContinue;
}

void RunConsole(int signalFd) {
  ConsoleLineReader reader;
  bool inputOpen = true;
  for (;;) {
    // poll skips a negative descriptor, so once input has ended the loop sleeps until a signal
    // instead of spinning on end of file.
    pollfd fds[2] = {{signalFd, POLLIN, 0}, {inputOpen ? STDIN_FILENO : -1, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents != 0) return;
    if (fds[1].revents == 0) continue;
    char chunk[512];
    const ssize_t n = read(STDIN_FILENO, chunk, sizeof chunk);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) {
      // End of input or a read failure: a partial line is dropped and the
      // client runs on without a console until it is stopped by a signal.
      inputOpen = false;
      continue;
    }
    // One read may hold several lines or part of one; the reader carries the part over. Bytes
    // after "exit" are dropped.
    for (ssize_t i = 0; i < n; ++i)
      if (reader.Feed(chunk[i]) &&
          HandleConsoleLine(reader.text(), reader.length()) == ConsoleAction::kExit)
        return;
  }
}
