// Runs one DSP path a fixed number of times under a chosen filter kernel, for
// counting instructions (callgrind, or qemu-user on ARM builds): the count of
// 2N blocks less that of N is the cost of N blocks.
//   dsp_count PATH BLOCKS [KERNEL]
//   PATH   capture_run capture_block capture_plain receive_run receive_block receive_plain
//          mix_plain mix_conceal conceal_first conceal_three
//          mixer_RATE_TALKERS (RATE 16000 44100 48000, TALKERS 1 10)
//          device_RATE_CHANNELS (CHANNELS 1 2)
//   KERNEL scalar sse2 avx2 neon (default: the one chosen at start)
// Exit status 2 when the path is unknown or the kernel cannot run here.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dsp_paths.h"
#include "dsp/fir.h"

namespace {

struct Named {
  const char* name;
  void (*path)();
};

constexpr Named kPaths[] = {
    {"capture_run", DspCaptureRun},     {"capture_block", DspCaptureBlock},
    {"capture_plain", DspCapturePlain}, {"receive_run", DspReceiveRun},
    {"receive_block", DspReceiveBlock}, {"receive_plain", DspReceivePlain},
    {"mix_plain", DspMixPlain},         {"mix_conceal", DspMixConceal},
    {"conceal_first", DspConcealFirst}, {"conceal_three", DspConcealThree},
    {"mixer_16000_1", [] { DspMixerCycle(16000, 1); }},
    {"mixer_16000_10", [] { DspMixerCycle(16000, 10); }},
    {"mixer_44100_1", [] { DspMixerCycle(44100, 1); }},
    {"mixer_44100_10", [] { DspMixerCycle(44100, 10); }},
    {"mixer_48000_1", [] { DspMixerCycle(48000, 1); }},
    {"mixer_48000_10", [] { DspMixerCycle(48000, 10); }},
    {"device_16000_1", [] { DspDeviceBlock(16000, 1); }},
    {"device_16000_2", [] { DspDeviceBlock(16000, 2); }},
    {"device_44100_1", [] { DspDeviceBlock(44100, 1); }},
    {"device_44100_2", [] { DspDeviceBlock(44100, 2); }},
    {"device_48000_1", [] { DspDeviceBlock(48000, 1); }},
    {"device_48000_2", [] { DspDeviceBlock(48000, 2); }},
};

struct NamedKernel {
  const char* name;
  FirKernel kernel;
};

constexpr NamedKernel kKernels[] = {
    {"scalar", FirKernel::kScalar}, {"sse2", FirKernel::kSse2},
    {"avx2", FirKernel::kAvx2},     {"neon", FirKernel::kNeon},
};

bool ChooseKernel(const char* name) {
  for (const NamedKernel& k : kKernels) {
    if (std::strcmp(k.name, name) == 0) return SetFirKernel(k.kernel);
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    std::fprintf(stderr, "usage: dsp_count PATH BLOCKS [KERNEL]\n");
    return 2;
  }
  if (argc == 4 && !ChooseKernel(argv[3])) {
    std::fprintf(stderr, "dsp_count: kernel %s not available here\n", argv[3]);
    return 2;
  }
  void (*path)() = nullptr;
  for (const Named& p : kPaths) {
    if (std::strcmp(p.name, argv[1]) == 0) path = p.path;
  }
  if (path == nullptr) {
    std::fprintf(stderr, "dsp_count: unknown path %s\n", argv[1]);
    return 2;
  }
  MakeDspSignals();
  const int blocks = std::atoi(argv[2]);
  for (int b = 0; b < blocks; ++b) path();
  return 0;
}
