// When a virtual card played each frame of its recording: the card's clock
// file, read for the tests that line the recording up with a key's reports.
#pragma once
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

// Where each run of the recording began (frame) and when (CLOCK_MONOTONIC ns).
struct RunStart {
  int64_t ns, frame;
};

inline std::vector<RunStart> ReadClockFile(const std::string& path) {
  std::vector<RunStart> starts;
  std::ifstream in(path);
  long long ns = 0, frame = 0;
  while (in >> ns >> frame) starts.push_back({ns, frame});
  return starts;
}

// When frame `k` of the recording at `rate` began to play [CLOCK_MONOTONIC ns].
inline int64_t PlayedAtNs(const std::vector<RunStart>& starts, int64_t k, int rate) {
  RunStart run = starts.front();
  for (const RunStart& s : starts)
    if (s.frame <= k) run = s;
  return run.ns + (k - run.frame) * 1000000000 / rate;
}
