// Filter outputs side by side, one per vector lane, for any vector width.
// Included only by the kernel files, each after defining FIR_LANES_TARGET (the
// instruction-set attribute of its functions, or nothing) and a vector type V:
//   using Vec; static constexpr int kLanes;
//   Zero(), Broadcast(float), Load(const float*), Mul(Vec, Vec), Add(Vec, Vec),
//   Store(float*, Vec) -- Mul and Add separately rounded, never fused;
//   Split4(in, p0, p1) and Split4(in, p0, p1, p2): pr[i] = in[i * 2 + r] and
//   in[i * 3 + r] for i = 0 .. 3.
#pragma once
#include <cstdint>

#ifndef FIR_LANES_TARGET
#error "define FIR_LANES_TARGET before including dsp/fir_lanes.h"
#endif

namespace {

constexpr int kLaneTaps = 64;     // every filter's tap count
constexpr int kAccumulators = 8;  // vectors of outputs summed at once
constexpr int kSplitOutputs = 320;  // outputs per de-interleaved stretch: a 20 ms block at 16 kHz

// Output j of a stretch reads window[j * kStep + k] at tap k. Split into
// phases, phase[k % kStep][j + k / kStep] is that value: for a fixed tap the
// inputs of consecutive outputs are adjacent, one vector load per lane group.
template <int kStep>
struct Phases {
  const float* phase[kStep];
  float store[kStep > 1 ? kStep : 1][kStep > 1 ? kSplitOutputs + kLaneTaps : 1];
};

// Points the phases at the inputs of `outputs` outputs from `window` on;
// de-interleaves them into the store when kStep > 1, four per phase at a time.
template <class V, int kStep>
FIR_LANES_TARGET inline void Split(Phases<kStep>& phases, const float* window, int outputs) {
  if constexpr (kStep == 1) {
    phases.phase[0] = window;
  } else {
    const int span = (outputs - 1) * kStep + kLaneTaps;
    auto& store = phases.store;
    int m = 0;
    for (; (m + 4) * kStep <= span; m += 4) {
      if constexpr (kStep == 2) V::Split4(window + 2 * m, store[0] + m, store[1] + m);
      if constexpr (kStep == 3) V::Split4(window + 3 * m, store[0] + m, store[1] + m, store[2] + m);
    }
    for (int i = m * kStep; i < span; ++i) store[i % kStep][i / kStep] = window[i];
    for (int r = 0; r < kStep; ++r) phases.phase[r] = store[r];
  }
}

// One tap's products added to every vector of sums.
template <class V, int kVectors>
[[gnu::always_inline]] FIR_LANES_TARGET inline void AddTap(typename V::Vec* sum, float coeff,
                                                         const float* x) {
  const typename V::Vec c = V::Broadcast(coeff);
#pragma GCC unroll 8
  for (int v = 0; v < kVectors; ++v) sum[v] = V::Add(sum[v], V::Mul(V::Load(x + v * V::kLanes), c));
}

// kVectors * V::kLanes outputs from phase offset j on: every lane sums its 64
// products from tap 0 up, as mac does. Tap k = m * kStep + r reads phase r
// from m on.
template <class V, int kStep, int kVectors>
[[gnu::always_inline]] FIR_LANES_TARGET inline void LaneSums(const float* coeffs,
                                                             const Phases<kStep>& phases, int j,
                                                             float* out) {
  const float* x[kStep];
  for (int r = 0; r < kStep; ++r) x[r] = phases.phase[r] + j;
  typename V::Vec sum[kVectors];
#pragma GCC unroll 8
  for (int v = 0; v < kVectors; ++v) sum[v] = V::Zero();
  int m = 0;
#pragma GCC unroll 4
  for (; m < kLaneTaps / kStep; ++m) {
#pragma GCC unroll 3
    for (int r = 0; r < kStep; ++r) AddTap<V, kVectors>(sum, coeffs[m * kStep + r], x[r] + m);
  }
  for (int r = 0; r < kLaneTaps % kStep; ++r) {
    AddTap<V, kVectors>(sum, coeffs[m * kStep + r], x[r] + m);
  }
#pragma GCC unroll 8
  for (int v = 0; v < kVectors; ++v) V::Store(out + v * V::kLanes, sum[v]);
}

// The first n outputs rounded down to whole vectors, windows kStep apart;
// returns how many it computed.
template <class V, int kStep>
FIR_LANES_TARGET int LaneOutputs(const float* coeffs, const float* window, int n, float* out) {
  constexpr int kGroup = kAccumulators * V::kLanes;
  constexpr int kMost = kStep == 1 ? 1 << 30 : kSplitOutputs;
  Phases<kStep> phases;
  int done = 0;
  while (n - done >= V::kLanes) {
    const int stretch = (n - done < kMost ? n - done : kMost) / V::kLanes * V::kLanes;
    Split<V>(phases, window + done * kStep, stretch);
    int j = 0;
    for (; j + kGroup <= stretch; j += kGroup) {
      LaneSums<V, kStep, kAccumulators>(coeffs, phases, j, out + done + j);
    }
    for (; j < stretch; j += V::kLanes) LaneSums<V, kStep, 1>(coeffs, phases, j, out + done + j);
    done += stretch;
  }
  return done;
}

template <class V>
FIR_LANES_TARGET int LaneOutputs(const float* coeffs, const float* window, int n, int32_t step,
                                 float* out) {
  if (step == 1) return LaneOutputs<V, 1>(coeffs, window, n, out);
  if (step == 2) return LaneOutputs<V, 2>(coeffs, window, n, out);
  if (step == 3) return LaneOutputs<V, 3>(coeffs, window, n, out);
  return 0;
}

}  // namespace
