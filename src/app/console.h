// The operator console: command lines on standard input, no prompt, no echo.
#pragma once
#include <cstddef>

constexpr int kConsoleLineSize = 256;  // a line keeps at most 255 characters

// Collects characters into lines: the first 255 characters of a line are
// kept, the rest up to the line feed dropped; the line feed is removed.
class ConsoleLineReader {
 public:
  // Takes one character; returns true when it completed a line.
  bool Feed(char c);
  const char* text() const { return text_; }
  size_t length() const { return length_; }

 private:
  char text_[kConsoleLineSize] = {};
  size_t length_ = 0;
  bool complete_ = false;
};

enum class ConsoleAction { kContinue, kExit };

// Acts on one complete line (which may hold any bytes, NUL included).
ConsoleAction HandleConsoleLine(const char* text, size_t length);

// Channel change to digit d (sends the leave and join packets, prints the status).
void ChangeChannel(int digit);
// Makes phonebook entry n current when it exists; ignored otherwise.
void SelectPhonebookEntry(int n);

// Serves the console until "exit", "EXIT" or a signal on `signalFd`. At the
// end of standard input the console stops reading and waits for the signal.
void RunConsole(int signalFd);
