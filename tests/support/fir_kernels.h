// Tests run once per filter kernel: the table of kernels and a fixture that
// forces the kernel of its parameter, skipping one this machine cannot run.
#pragma once
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "dsp/fir.h"

struct KernelCase {
  FirKernel kernel;
  const char* name;
};

inline const KernelCase kKernels[] = {
    {FirKernel::kScalar, "scalar"},
    {FirKernel::kSse2, "sse2"},
    {FirKernel::kAvx2, "avx2"},
    {FirKernel::kNeon, "neon"},
};

inline void PrintTo(const KernelCase& c, std::ostream* os) { *os << c.name; }

inline std::string KernelName(const ::testing::TestParamInfo<KernelCase>& info) {
  return info.param.name;
}

class KernelTest : public ::testing::TestWithParam<KernelCase> {
 protected:
  void SetUp() override {
    before = ActiveFirKernel();
    if (!SetFirKernel(GetParam().kernel)) GTEST_SKIP() << GetParam().name << " not available here";
  }
  void TearDown() override { SetFirKernel(before); }
  FirKernel before = FirKernel::kScalar;
};
