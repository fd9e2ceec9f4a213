// Wall-clock cost of the heaviest capture block and of an 8 kHz receive frame,
// each beside a plain loop doing only the multiply-adds of the same outputs
// (instruction counts: dsp_count and bench/callgrind_dsp.sh).
//   bench_dsp [Google Benchmark options]
#include <benchmark/benchmark.h>

#include "dsp_paths.h"

namespace {

void BM_Block(benchmark::State& state, void (*block)()) {
  for (auto _ : state) {
    block();
    benchmark::DoNotOptimize(DspOutputs());
    benchmark::ClobberMemory();
  }
}
BENCHMARK_CAPTURE(BM_Block, capture_filter_run, DspCaptureRun);
BENCHMARK_CAPTURE(BM_Block, capture_filter_block, DspCaptureBlock);
BENCHMARK_CAPTURE(BM_Block, capture_plain_loop, DspCapturePlain);
BENCHMARK_CAPTURE(BM_Block, receive_filter_run, DspReceiveRun);
BENCHMARK_CAPTURE(BM_Block, receive_filter_block, DspReceiveBlock);
BENCHMARK_CAPTURE(BM_Block, receive_plain_loop, DspReceivePlain);

}  // namespace

int main(int argc, char** argv) {
  MakeDspSignals();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
