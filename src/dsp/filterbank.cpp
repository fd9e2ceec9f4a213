// The process-wide filter instances, their start-up loading and the 8 kHz band switch.
#include "dsp/filterbank.h"

#include <atomic>
#include <cstdint>
#include <cstdio>

#include "config/settings.h"
#include "dsp/coefficients.h"

// taps 64, decimation, writeIndex 64, phase 0, both arrays zero.
FirFilter filter_48000_5 = {64, 3, 64, 0, {}, {}};
FirFilter filter_48000_8 = {64, 3, 64, 0, {}, {}};
FirFilter filter_16000_4 = {64, 2, 64, 0, {}, {}};
FirFilter filter_44100_5 = {64, 1, 64, 0, {}, {}};

namespace {

struct BandFilter {
  int code;
  const float* set;
  const char* message;
};

constexpr BandFilter kBandFilters[] = {
    {40, coef_fil_16000_4, "FILTER 0 - 4000"},
    {34, coef_fil_16000_34, "FILTER 0.3 - 3400"},
    {27, coef_fil_16000_27, "FILTER 0.3 - 2700"},
    {24, coef_fil_16000_24, "FILTER 0.3 - 2400"},
};

const BandFilter* FindBandFilter(int code) {
  for (const BandFilter& band : kBandFilters) {
    if (band.code == code) return &band;
  }
  return nullptr;
}

// Band code handed from the console to the capture thread; 0 when none waits.
// The capture thread alone writes filter_16000_4, so a block is never filtered
// with a half-replaced set.
std::atomic<int32_t> pendingBand{0};

bool IsEightKilohertzFormat(int32_t format) {
  return format == 25 || format == 26 || format == 27;
}

}  // namespace

const char* BandFilterMessage(int code) {
  const BandFilter* band = FindBandFilter(code);
  return band == nullptr ? nullptr : band->message;
}

void SetBandFilter(int code) {
  const BandFilter* band = FindBandFilter(code);
  if (band != nullptr) filter_load(filter_16000_4, band->set);
}

void PrepareFilterBank() {
  if (Filter8000 != 27 && Filter8000 != 34 && Filter8000 != 24) Filter8000 = 40;
  SetBandFilter(Filter8000);
  if (IsEightKilohertzFormat(RooT.load(std::memory_order_relaxed))) {
    puts(BandFilterMessage(Filter8000));
  }
  filter_load(filter_48000_5, coef_fil_48000_5);
  filter_load(filter_44100_5, coef_fil_44100_5);
  filter_load(filter_48000_8, coef_fil_48000_8);
}

bool BandSwitchCommand(int code) {
  const char* message = BandFilterMessage(code);
  if (message == nullptr) return false;
  pendingBand.store(code, std::memory_order_relaxed);
  puts(message);
  return true;
}

// Audio thread: no allocation, no locks.
void ApplyPendingBandFilter() {
  const int32_t code = pendingBand.exchange(0, std::memory_order_relaxed);
  if (code != 0) SetBandFilter(code);
}
