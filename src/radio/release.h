// The radio outputs written inactive from a signal handler. Every open radio
// device publishes what releases its outputs, prepared when it opens (one CM108
// output report, or the GPIO output request and its inactive values), so that
// a signal that ends or stops the process leaves no transmitter keyed.
#pragma once
#include <linux/gpio.h>

#include <cstdint>

#include "radio/radio_logic.h"

constexpr int kReleaseSlots = 2;  // one per radio device

// Device `slot` is open: its CM108 descriptor and the report that drives every output inactive.
void PublishCm108Release(int slot, int fd, const uint8_t report[kCm108OutputReportBytes]);
// Device `slot` is open: its GPIO output request and the values that set every line inactive.
void PublishGpioRelease(int slot, int requestFd, const gpio_v2_line_values& values);
// Device `slot` is about to close its descriptors: a handler running now has
// finished with them when this returns.
void WithdrawRelease(int slot);

// Writes every published release. Async-signal-safe.
void WritePublishedReleases();

// Every signal whose default action ends the process and that is not taken
// otherwise (SIGINT, SIGTERM and SIGHUP stop the client from the console;
// SIGPIPE is ignored; SIGKILL and SIGSTOP cannot be caught) gets a handler
// that writes the releases and then lets the default action end the process,
// so the exit status and any core dump stay as they were. A signal that
// already has a handler (a sanitizer's, a profiler's) or is ignored keeps it.
void ReleaseOnFatalSignals();
// SIGTSTP, SIGTTIN and SIGTTOU (a terminal's job control) get, on the same
// terms, a handler that writes the releases and stops the process as their
// default action does; after SIGCONT it takes the signal again, counts the
// stop and wakes the radio threads, which then write their outputs anew.
void ReleaseOnStopSignals();
// How many stops have released the outputs behind the radio threads' backs.
uint32_t ReleaseStops();
