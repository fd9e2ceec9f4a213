// The filter step: outputs of a fresh filter, decimation phases, copy-back, mac order.
#include "dsp/fir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "dsp/coefficients.h"
#include "dsp/scale.h"
#include "fir_kernels.h"

namespace {

constexpr int kTaps = 64;

// Static storage: a FirFilter is 32 KiB.
FirFilter filter;
FirFilter twin;
FirFilter scaled;

// Coefficients that tell every tap apart: k + 1 over 64, exact in float.
const float* DistinctSet() {
  static float set[kTaps];
  for (int k = 0; k < kTaps; ++k) set[k] = static_cast<float>(k + 1) / 64.0f;
  return set;
}

TEST(Mac, SumsInOrderFromZero) {
  // In order 1e8 + 1 is lost to rounding before -1e8 cancels; any pairing of
  // the terms would give 2.
  const float p[] = {1e8f, 1.0f, -1e8f, 1.0f};
  const float ones[] = {1.0f, 1.0f, 1.0f, 1.0f};
  EXPECT_EQ(mac(p, ones, 4), 1.0f);
  EXPECT_EQ(mac(p, ones, 0), 0.0f);
}

TEST(Mac, RoundsEveryProductBeforeTheAdd) {
  // a * a = 1 + 2^-11 + 2^-24 rounds to 1 + 2^-11, which the first term
  // cancels exactly; a fused multiply-add would leave 2^-24.
  const float a = 1.0f + std::ldexp(1.0f, -12);
  const float p[] = {-(1.0f + std::ldexp(1.0f, -11)), a};
  const float q[] = {1.0f, a};
  EXPECT_EQ(mac(p, q, 2), 0.0f);
}

TEST(FilterRun, FreshDecimationOneGivesZeroFirstThenEveryCall) {
  filter_setup(filter, 1, coef_fil_44100_5);
  for (int i = 0; i < 5; ++i) {
    float out = -7.0f;
    ASSERT_EQ(filter_run(filter, out, 0.75f), 1) << "call " << i;
    if (i == 0) {
      EXPECT_EQ(out, 0.0f);
    }
  }
}

TEST(FilterRun, DecimationPhasesAndOutputOverEarlierInputs) {
  const float* set = DistinctSet();
  filter_setup(filter, 3, set);
  const float x0 = 0.3f, x1 = -0.6f, x2 = 0.9f;
  float out = 42.0f;
  EXPECT_EQ(filter_run(filter, out, x0), 0);
  EXPECT_EQ(filter_run(filter, out, x1), 0);
  EXPECT_EQ(out, 42.0f);  // left alone when nothing is produced
  EXPECT_EQ(filter_run(filter, out, x2), 1);
  EXPECT_EQ(out, set[62] * x0 + set[63] * x1);  // x2 counts from the next output on
  EXPECT_EQ(filter.phase, 0);
  EXPECT_EQ(filter.writeIndex, kTaps + 3);
}

TEST(FilterRun, ImpulseResponseReadsTheSetBackwards) {
  const float* set = DistinctSet();
  filter_setup(filter, 1, set);
  std::vector<float> outputs;
  for (int i = 0; i < 2 * kTaps + 10; ++i) {
    float out = 0.0f;
    ASSERT_EQ(filter_run(filter, out, i == 0 ? 1.0f : 0.0f), 1);
    outputs.push_back(out);
  }
  EXPECT_EQ(outputs[0], 0.0f);
  for (int k = 0; k < kTaps; ++k) EXPECT_EQ(outputs[1 + k], set[kTaps - 1 - k]) << "output " << 1 + k;
  for (size_t i = kTaps + 1; i < outputs.size(); ++i) EXPECT_EQ(outputs[i], 0.0f) << "output " << i;
}

TEST(FilterRun, CopyBackAtTheEndOfTheHistory) {
  filter_setup(filter, 1, coef_fil_48000_8);
  float out = 0.0f;
  for (int i = 0; i < 4031; ++i) filter_run(filter, out, static_cast<float>(i));
  EXPECT_EQ(filter.writeIndex, 4095);
  filter_run(filter, out, 4031.0f);  // the 4032nd input, stored at 4095
  EXPECT_EQ(filter.writeIndex, kTaps);
  for (int k = 0; k < kTaps; ++k) EXPECT_EQ(filter.delay[k], static_cast<float>(4032 - kTaps + k));
  filter_run(filter, out, 4032.0f);
  EXPECT_EQ(filter.delay[kTaps], 4032.0f);
  EXPECT_EQ(filter.writeIndex, kTaps + 1);
}

// Across several copy-backs the outputs equal the products over an endless
// history, bit for bit, for every decimation.
TEST(FilterRun, ContinuesAsWithAnEndlessHistory) {
  constexpr int kInputs = 3 * 4032 + 500;
  std::mt19937 random(7);
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  std::vector<float> history(kTaps, 0.0f);  // the zero history of a fresh filter
  for (int i = 0; i < kInputs; ++i) history.push_back(uniform(random));

  for (int32_t decimation : {1, 2, 3}) {
    filter_setup(filter, decimation, coef_fil_16000_34);
    int produced = 0;
    for (int i = 0; i < kInputs; ++i) {
      float out = 0.0f;
      const int got = filter_run(filter, out, history[kTaps + i]);
      ASSERT_EQ(got, (i + 1) % decimation == 0 ? 1 : 0) << "input " << i;
      if (got == 0) continue;
      ++produced;
      ASSERT_EQ(out, mac(coef_fil_16000_34, &history[i], kTaps)) << "input " << i;
    }
    EXPECT_EQ(produced, kInputs / decimation);
  }
}

struct BlockCase {
  int32_t decimation;
  int blockInputs;
  int outputs;
};

TEST(FilterRun, OutputsPerBlockAtTheSamePositions) {
  const BlockCase cases[] = {{3, 960, 320}, {2, 320, 160}, {1, 320, 320}};
  for (const BlockCase& c : cases) {
    filter_setup(filter, c.decimation, coef_fil_48000_8);
    std::vector<int> firstPositions;
    for (int block = 0; block < 20; ++block) {  // 20 blocks pass several copy-backs
      std::vector<int> positions;
      for (int i = 0; i < c.blockInputs; ++i) {
        float out = 0.0f;
        if (filter_run(filter, out, 0.25f) == 1) positions.push_back(i);
      }
      ASSERT_EQ(static_cast<int>(positions.size()), c.outputs) << "decimation " << c.decimation;
      if (block == 0) firstPositions = positions;
      EXPECT_EQ(positions, firstPositions) << "decimation " << c.decimation << " block " << block;
    }
    EXPECT_EQ(firstPositions.front(), c.decimation - 1);
  }
}

// A block run gives the outputs and leaves the filter exactly as the same
// inputs through filter_run, whatever the phase, the block length and where
// the blocks meet the copy-back.
TEST(FilterBlock, EqualsOneCallPerInput) {
  const int lengths[] = {0, 1, 2, 3, 5, 7, 160, 320, 882, 960, 4031, 4100};
  std::mt19937 random(11);
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  std::vector<float> in(4100);
  std::vector<float> expected(4101);
  std::vector<float> got(4101);
  for (int32_t decimation : {1, 2, 3}) {
    filter_setup(filter, decimation, coef_fil_16000_27);
    filter_setup(twin, decimation, coef_fil_16000_27);
    for (int round = 0; round < 4; ++round) {
      for (int length : lengths) {
        for (float& v : in) v = uniform(random);
        int calls = 0;
        for (int i = 0; i < length; ++i) calls += filter_run(filter, expected[calls], in[i]);
        const int outputs = filter_block(twin, got.data(), in.data(), length);
        ASSERT_EQ(outputs, calls) << "decimation " << decimation << " length " << length;
        for (int o = 0; o < outputs; ++o) ASSERT_EQ(got[o], expected[o]) << "output " << o;
        ASSERT_EQ(twin.writeIndex, filter.writeIndex);
        ASSERT_EQ(twin.phase, filter.phase);
        ASSERT_EQ(std::memcmp(twin.delay, filter.delay, sizeof filter.delay), 0);
      }
    }
  }
}

TEST(FilterLoad, ClearsBothArraysAndKeepsTheHeader) {
  filter_setup(filter, 2, coef_fil_48000_5);
  float out = 0.0f;
  for (int i = 0; i < 5000; ++i) filter_run(filter, out, 0.5f);
  std::fill(filter.coeffs, filter.coeffs + kFirLength, 3.0f);
  const FirFilter before = filter;

  filter_load(filter, coef_fil_16000_24);
  EXPECT_EQ(filter.taps, before.taps);
  EXPECT_EQ(filter.decimation, before.decimation);
  EXPECT_EQ(filter.writeIndex, before.writeIndex);
  EXPECT_EQ(filter.phase, before.phase);
  EXPECT_EQ(std::memcmp(filter.coeffs, coef_fil_16000_24, sizeof coef_fil_16000_24), 0);
  for (int i = kTaps; i < kFirLength; ++i) ASSERT_EQ(filter.coeffs[i], 0.0f) << i;
  for (int i = 0; i < kFirLength; ++i) ASSERT_EQ(filter.delay[i], 0.0f) << i;
}

TEST(FilterSetup, SetsTheHeaderOfAFreshFilter) {
  filter.phase = 1;
  filter.writeIndex = 999;
  filter_setup(filter, 1, coef_fil_16000_4_1);
  EXPECT_EQ(DOBROT, kTaps);
  EXPECT_EQ(filter.taps, kTaps);
  EXPECT_EQ(filter.decimation, 1);
  EXPECT_EQ(filter.writeIndex, kTaps);
  EXPECT_EQ(filter.phase, 0);
  EXPECT_EQ(std::memcmp(filter.coeffs, coef_fil_16000_4_1, sizeof coef_fil_16000_4_1), 0);
}

// Every kernel this machine can run, forced in turn: filter_block and
// filter_scale_block against filter_run and ScaleOutput one input at a time.
const float* const kAllSets[] = {coef_fil_48000_5, coef_fil_48000_8,  coef_fil_44100_5,
                                 coef_fil_16000_4, coef_fil_16000_4_1, coef_fil_16000_34,
                                 coef_fil_16000_27, coef_fil_16000_24};

enum class Signal { kNoise, kSquare, kLarge };

// Three copy-backs' worth of one signal. Square waves of full scale overshoot
// after the filter; large values (up to 4) push the scales down many steps,
// often in the middle of a vector of outputs.
std::vector<float> MakeSignal(Signal signal, std::mt19937& random) {
  std::vector<float> in(3 * 4032 + 777);
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  std::uniform_int_distribution<int> period(2, 40);
  const int half = period(random);
  for (size_t i = 0; i < in.size(); ++i) {
    if (signal == Signal::kNoise) in[i] = uniform(random);
    if (signal == Signal::kSquare) in[i] = (i / half) % 2 == 0 ? 1.0f : -1.0f;
    if (signal == Signal::kLarge) in[i] = 4.0f * uniform(random);
  }
  return in;
}

// Chunk lengths as the threads and odd callers pass them: mostly up to a
// block, sometimes past the copy-back, sometimes empty.
int ChunkLength(std::mt19937& random) {
  std::uniform_int_distribution<int> pick(0, 9);
  const int kind = pick(random);
  if (kind == 0) return 0;
  if (kind == 1) return std::uniform_int_distribution<int>(3000, 4500)(random);
  return std::uniform_int_distribution<int>(1, 1000)(random);
}

void ExpectSameRecord(const FirFilter& got, const FirFilter& expected) {
  EXPECT_EQ(got.taps, expected.taps);
  EXPECT_EQ(got.decimation, expected.decimation);
  EXPECT_EQ(got.writeIndex, expected.writeIndex);
  EXPECT_EQ(got.phase, expected.phase);
  EXPECT_EQ(std::memcmp(got.coeffs, expected.coeffs, sizeof got.coeffs), 0);
  EXPECT_EQ(std::memcmp(got.delay, expected.delay, sizeof got.delay), 0);
}

// One signal through the three filters in the same random chunks.
void RunBothPaths(int32_t decimation, const float* set, const std::vector<float>& in,
                  std::mt19937& random) {
  filter_setup(filter, decimation, set);
  filter_setup(twin, decimation, set);
  filter_setup(scaled, decimation, set);
  Umnov oneByOne{32767.0f, 32766};
  Umnov block{32767.0f, 32766};
  std::vector<float> expected(in.size() + 1);
  std::vector<float> got(in.size() + 1);
  std::vector<int16_t> expectedSamples(in.size() + 1);
  std::vector<int16_t> gotSamples(in.size() + 1);
  size_t done = 0;
  while (done < in.size()) {
    const int length = std::min(ChunkLength(random), static_cast<int>(in.size() - done));
    int calls = 0;
    for (int i = 0; i < length; ++i) {
      if (filter_run(filter, expected[calls], in[done + i]) == 0) continue;
      expectedSamples[calls] = ScaleOutput(oneByOne, expected[calls]);
      ++calls;
    }
    ASSERT_EQ(filter_block(twin, got.data(), in.data() + done, length), calls);
    ASSERT_EQ(filter_scale_block(scaled, block, in.data() + done, length, gotSamples.data()), calls);
    for (int o = 0; o < calls; ++o) {
      ASSERT_EQ(got[o], expected[o]) << "output " << o << " of a chunk at input " << done;
      ASSERT_EQ(gotSamples[o], expectedSamples[o]) << "sample " << o << " of a chunk at input " << done;
    }
    ASSERT_EQ(block.umnov, oneByOne.umnov) << "chunk at input " << done;
    done += static_cast<size_t>(length);
  }
  ExpectSameRecord(twin, filter);
  ExpectSameRecord(scaled, filter);
}

TEST_P(KernelTest, BlockEqualsOneCallPerInputForEveryDecimationSetAndSignal) {
  std::mt19937 random(13);
  for (Signal signal : {Signal::kNoise, Signal::kSquare, Signal::kLarge}) {
    const std::vector<float> in = MakeSignal(signal, random);
    for (int32_t decimation : {1, 2, 3}) {
      for (const float* set : kAllSets) {
        SCOPED_TRACE(::testing::Message() << "signal " << static_cast<int>(signal) << " decimation "
                                          << decimation << " set " << (&set - kAllSets));
        RunBothPaths(decimation, set, in, random);
        if (HasFatalFailure()) return;
      }
    }
  }
}

TEST_P(KernelTest, StaysActiveUntilChanged) {
  EXPECT_EQ(ActiveFirKernel(), GetParam().kernel);
  filter_setup(twin, 3, coef_fil_48000_8);
  float out[400];
  const std::vector<float> in(960, 0.5f);
  EXPECT_EQ(filter_block(twin, out, in.data(), 960), 320);
  EXPECT_EQ(ActiveFirKernel(), GetParam().kernel);
}

INSTANTIATE_TEST_SUITE_P(EveryKernel, KernelTest, ::testing::ValuesIn(kKernels), KernelName);

// The build's own instruction sets are always there; the default is the widest.
TEST(FirKernelChoice, DefaultIsTheWidestThisMachineRuns) {
  const FirKernel before = ActiveFirKernel();
#if defined(__x86_64__)
  EXPECT_TRUE(SetFirKernel(FirKernel::kSse2));
  EXPECT_FALSE(SetFirKernel(FirKernel::kNeon));
  const bool avx2 = __builtin_cpu_supports("avx2");
  EXPECT_EQ(SetFirKernel(FirKernel::kAvx2), avx2);
  EXPECT_EQ(before, avx2 ? FirKernel::kAvx2 : FirKernel::kSse2);
#elif defined(__ARM_NEON)
  EXPECT_FALSE(SetFirKernel(FirKernel::kSse2));
  EXPECT_FALSE(SetFirKernel(FirKernel::kAvx2));
  EXPECT_EQ(before, FirKernel::kNeon);
#else
  EXPECT_FALSE(SetFirKernel(FirKernel::kNeon));
  EXPECT_EQ(before, FirKernel::kScalar);
#endif
  EXPECT_TRUE(SetFirKernel(FirKernel::kScalar));
  EXPECT_EQ(ActiveFirKernel(), FirKernel::kScalar);
  SetFirKernel(before);
}

}  // namespace
