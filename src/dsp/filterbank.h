// The process-wide filter instances, their preparation and the 8 kHz band switch.
#pragma once
#include "dsp/fir.h"

extern FirFilter filter_48000_5;  // 44.1 kHz capture stretched to 48 kHz -> 16 kHz
extern FirFilter filter_48000_8;  // 48 kHz capture -> 16 kHz
extern FirFilter filter_16000_4;  // 16 kHz -> 8 kHz, band chosen by Filter8000
extern FirFilter filter_44100_5;  // smoothing of the 44.1 kHz playback stream

// The message of a band code, e.g. "FILTER 0 - 4000"; nullptr for codes other
// than 40, 34, 27 and 24.
const char* BandFilterMessage(int code);
// Loads the set of a band code into filter_16000_4 (coefficients replaced,
// history cleared). Only the thread that runs filter_16000_4 may call it
// once threads run.
void SetBandFilter(int code);
// Start-up: the band filter by Filter8000 (forced to 40 unless 24, 27 or 34;
// its message printed for the 8 kHz formats only) and the three other filters.
void PrepareFilterBank();

// Console band switch "fNN": for 40, 34, 27 and 24 hands the set over to the
// capture thread and prints its message; returns false (nothing done) for
// any other number.
bool BandSwitchCommand(int code);
// Capture thread, between two blocks: applies a band set handed over by the
// console, if any. Audio thread: no allocation, no locks.
void ApplyPendingBandFilter();
