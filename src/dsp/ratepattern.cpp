// The 44.1/48 kHz slot pattern and the capture walk over it.
#include "dsp/ratepattern.h"

#include <array>

#include "dsp/tablefill.h"

namespace {

constexpr int kMarkedSlots = 78;  // 960 - 882

// Slot 6 + floor(160 i / 13) is marked for i = 0 .. 77.
constexpr std::array<uint8_t, kGridSlots> MakePattern() {
  std::array<uint8_t, kGridSlots> flags{};
  for (int i = 0; i < kMarkedSlots; ++i) flags[6 + 160 * i / 13] = 1;
  return flags;
}

constexpr std::array<uint8_t, kGridSlots> kPattern = MakePattern();

// Slot 0 takes sample 0; a slot after a marked one takes the same sample again.
constexpr std::array<uint16_t, kGridSlots> MakeCaptureWalk() {
  std::array<uint16_t, kGridSlots> samples{};
  for (int j = 1; j < kGridSlots; ++j) {
    samples[j] = static_cast<uint16_t>(samples[j - 1] + (kPattern[j - 1] == 0 ? 1 : 0));
  }
  return samples;
}

constexpr std::array<uint16_t, kGridSlots> kCaptureWalk = MakeCaptureWalk();
static_assert(kCaptureWalk[kGridSlots - 1] == kGridSamples - 1);

}  // namespace

constinit const uint8_t dec48_441[kGridSlots] = {PTT_TABLE_960(kPattern)};
constinit const uint16_t capture441_sample[kGridSlots] = {PTT_TABLE_960(kCaptureWalk)};
