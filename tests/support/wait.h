// Waiting in a test for something another thread or process brings about.
#pragma once
#include <chrono>
#include <thread>

// True as soon as `done()` holds; false when it still does not after `timeoutMs`.
template <typename Done>
bool WaitFor(Done done, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return done();
}
