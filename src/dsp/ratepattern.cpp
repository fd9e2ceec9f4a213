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

constexpr int kSlotsPerSample = 3;  // 48 kHz slots per 16 kHz sample

// Output o holds the sample of the o-th unmarked slot.
constexpr std::array<uint16_t, kGridSamples> MakePlaybackWalk() {
  std::array<uint16_t, kGridSamples> samples{};
  int o = 0;
  for (int j = 0; j < kGridSlots; ++j) {
    if (kPattern[j] == 0) samples[o++] = static_cast<uint16_t>(j / kSlotsPerSample);
  }
  return samples;
}

constexpr std::array<uint16_t, kGridSamples> kPlaybackWalk = MakePlaybackWalk();
static_assert(kPlaybackWalk[kGridSamples - 1] == kGridSlots / kSlotsPerSample - 1);

}  // namespace

constinit const uint8_t dec48_441[kGridSlots] = {PTT_TABLE_960(kPattern)};
constinit const uint16_t capture441_sample[kGridSlots] = {PTT_TABLE_960(kCaptureWalk)};
constinit const uint16_t playback441_sample[kGridSamples] = {PTT_TABLE_882(kPlaybackWalk)};
