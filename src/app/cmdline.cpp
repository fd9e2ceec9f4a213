// Command line of pttclient: help, version, the release of the radio outputs
// and the refusal of anything else.
#include "app/cmdline.h"

#include <cstring>

namespace {

// Turns the argument list into one CommandLine value and answers the values that need only text.
// ReadCommandLine comes first and its result goes to AnswerCommandLine, which returns either an
// exit status or -1 when the caller has to do the work itself. Nothing is kept between the calls,
// and the output streams are the caller's.
constexpr const char* kUsage = "Usage: pttclient [--help | --version | --release-outputs | --check]\n";

// Printed straight after kUsage, so it doesn't repeat the usage line. The literals join into one
// string, so each needs its own \n. The exit statuses listed here are set in code, the 2 in
// AnswerCommandLine, and have to be changed together with it.
constexpr const char* kHelp =
    "Half-duplex push-to-talk voice client. Settings come from init.ini and\n"
    "phonebook.txt in the working directory, else in /root/vemor/.\n"
    "Commands are lines on standard input: exit, an empty line (push-to-talk),\n"
    "a digit 0-9 (channel), v (peak display), f40 f34 f27 f24 (band filter),\n"
    "0N or 9NN (phonebook entry). SIGINT, SIGTERM and SIGHUP stop the client;\n"
    "any other signal that ends it writes the radio outputs inactive first.\n"
    "\n"
    "  --help             show this help and exit\n"
    "  --version          show the version and exit\n"
    "  --release-outputs  write every radio output of init.ini lines 9 and 10\n"
    "                     inactive (transmitter key off), one line per device,\n"
    "                     and exit: for the service manager after the client\n"
    "                     has ended in any way (SIGKILL, a hang). It cannot\n"
    "                     help after a power loss: keep the radio's own\n"
    "                     transmit time-out timer set.\n"
    "  --check            read init.ini and phonebook.txt as a start does, print\n"
    "                     every setting (line, field, name, value, file or\n"
    "                     default), the format, devices, phonebook entries and\n"
    "                     radio lines, and a warning line for each value that is\n"
    "                     surely not meant (a port in use or out of range, a rate\n"
    "                     the device refuses, an address that does not convert,\n"
    "                     text in a number, an over-long line); sends nothing,\n"
    "                     plays nothing.\n"
    "\n"
    "Exit status: 0 when stopped, 1 when the UDP receive port cannot be bound\n"
    "(--release-outputs: when a radio device cannot be opened; --check: when it\n"
    "printed a warning), 2 for any other argument. See pttclient(1) and\n"
    "pttclient(5).\n";

}  // namespace

// argv[1] is read only when argc is exactly 2. The comparison takes whole words and respects case,
// so "--Check" is refused, and so is "--check --help", which has argc 3.
CommandLine ReadCommandLine(int argc, const char* const argv[]) {
  if (argc <= 1) return CommandLine::kRun;
  if (argc > 2) return CommandLine::kRefuse;
  if (strcmp(argv[1], "--help") == 0) return CommandLine::kHelp;
  if (strcmp(argv[1], "--version") == 0) return CommandLine::kVersion;
  if (strcmp(argv[1], "--release-outputs") == 0) return CommandLine::kReleaseOutputs;
  if (strcmp(argv[1], "--check") == 0) return CommandLine::kCheck;
  return CommandLine::kRefuse;
}

// The -1 can't be mistaken for an exit status, because main returns at once on any answer of 0 or
// more.
int AnswerCommandLine(CommandLine what, FILE* out, FILE* err) {
  switch (what) {
    case CommandLine::kRun:
    case CommandLine::kReleaseOutputs:
    case CommandLine::kCheck: return -1;
    case CommandLine::kHelp:
      fputs(kUsage, out);
      fputs(kHelp, out);
      return 0;
    // PTT_VERSION must be a string literal, since it is joined to its neighbours at compile time.
    case CommandLine::kVersion: fputs("pttclient " PTT_VERSION "\n", out); return 0;
    // Leaves the switch for the shared ending: usage on the error stream, so standard output stays
    // empty, and status 2.
    case CommandLine::kRefuse: break;
  }
  fputs(kUsage, err);
  return 2;
}
