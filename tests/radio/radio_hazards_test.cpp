// The radio thread under devices that misbehave: the flood limit and the
// back-off of a device that fails soon after opening, a device that fails
// while a button press is being debounced, one that floods the thread with
// input, and a thread that cannot be given its wake-up descriptor. The
// thread's cost is read from the process's CPU clock while the test sleeps.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "config/settings.h"
#include "device_standin.h"
#include "radio/radio.h"
#include "shared/runstate.h"
#include "tempdir.h"
#include "wait.h"

namespace {

constexpr int kWaitMs = 5000;  // generous: what is waited for comes within milliseconds
// Far above what a thread that sleeps between its deadlines uses in the
// windows below, far below a thread that spins through them.
constexpr int64_t kIdleCpuMs = 100;

int64_t ProcessCpuMs() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return int64_t{t.tv_sec} * 1000 + t.tv_nsec / 1000000;
}

// The CPU time the process uses while the test sleeps for `ms`.
int64_t CpuWhileSleeping(int ms) {
  const int64_t before = ProcessCpuMs();
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  return ProcessCpuMs() - before;
}

void Name(char* device, const std::string& path) {
  snprintf(device, kDeviceNameSize, "%s", path.c_str());
}

class RadioHazards : public testing::Test {
 protected:
  void SetUp() override {
    ResetSettings();
    ResetRunState();
  }
  void TearDown() override { ResetSettings(); }
};

}  // namespace

// The fastest a real device sends passes in every window; one input more in
// a window is a flood, however the window is reached.
TEST(RadioInputRate, FloodIsMoreThanTheWindowHolds) {
  struct Case {
    const char* name;
    int64_t gapUs;  // between inputs [us]
    int inputs;
    bool flood;
  };
  const Case cases[] = {
      {"a report every 1 ms, for ten seconds", 1000, 10000, false},
      {"a burst of the whole window at once", 0, kMaxInputsPerWindow, false},
      {"one more in the same millisecond", 0, kMaxInputsPerWindow + 1, true},
      {"a report every 0.9 ms", 900, 2000, true},
      {"a bouncing contact: 50 edges in 5 ms, every 100 ms", -1, 1000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InputRate rate;
    bool flood = false;
    for (int i = 0; i < c.inputs && !flood; ++i) {
      const int64_t us = c.gapUs >= 0 ? i * c.gapUs : (i / 50) * 100000 + (i % 50) * 100;
      flood = InputFlood(rate, us / 1000);
    }
    EXPECT_EQ(flood, c.flood);
  }
}

// A device that fails soon after every open waits longer each time; one
// that had held for a while starts again at the first step.
TEST(RadioInputRate, BackOffGrowsUnlessTheDeviceHeld) {
  RetrySchedule retry;
  int64_t nowMs = 1000;
  std::vector<int64_t> waits;
  for (int i = 0; i < 4; ++i) {
    const int64_t openedMs = nowMs;
    nowMs += 1;  // fails at once
    NoteDeviceFailure(retry, openedMs, nowMs);
    waits.push_back(retry.nextTryMs - nowMs);
    nowMs = retry.nextTryMs;
  }
  EXPECT_EQ(waits, (std::vector<int64_t>{1000, 2000, 4000, 8000}));
  const int64_t openedMs = nowMs;
  nowMs += kRadioSteadyMs;
  NoteDeviceFailure(retry, openedMs, nowMs);
  EXPECT_EQ(retry.nextTryMs - nowMs, 1000);
}

// The writer goes while a press is still being debounced: the device fails,
// and the thread sleeps until its retry instead of waking for a debounce
// deadline that can no longer settle.
TEST_F(RadioHazards, FailureDuringADebounceLeavesTheThreadAsleep) {
  TempDir dir;
  const std::string fifo = dir.File("hidraw");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const int writer = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  Name(devicePRM, fifo);
  pinPRM = 0, buttonPRM = 1, pinMINV = 0;
  testing::internal::CaptureStdout();
  StartRadio();
  const uint8_t pressed[4] = {0x01, 0, 0, 0};
  ASSERT_EQ(write(writer, pressed, sizeof pressed), 4);
  close(writer);  // within the debounce time of the press
  const int64_t cpuMs = CpuWhileSleeping(900);  // the first retry comes after 1 s
  StopRadio();
  const std::string printed = testing::internal::GetCapturedStdout();
  printf("CPU time over 0.9 s after the failure: %lld ms\n", static_cast<long long>(cpuMs));
  EXPECT_NE(printed.find("RADIO " + fifo + " failed (end of file), outputs released, retrying\n"),
            std::string::npos)
      << printed;
  EXPECT_LT(cpuMs, kIdleCpuMs);
  EXPECT_EQ(Get(P_Prd), 0) << "a press that never settled toggles nothing";
}

// An input that never runs dry: the device is failed with a line, retried
// with the back-off, and the thread ends when asked.
TEST_F(RadioHazards, FloodingDeviceIsFailedAndTheThreadStillStops) {
  Name(devicePRD, "/dev/zero");
  pinPRD = 0, buttonPRD = 1, pinDINV = 0;
  testing::internal::CaptureStdout();
  StartRadio();
  const int64_t cpuMs = CpuWhileSleeping(2500);
  const auto stopStart = std::chrono::steady_clock::now();
  StopRadio();
  const auto stopMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - stopStart).count();
  const std::string printed = testing::internal::GetCapturedStdout();
  printf("CPU time over 2.5 s of a flood: %lld ms; StopRadio took %lld ms\n",
         static_cast<long long>(cpuMs), static_cast<long long>(stopMs));
  EXPECT_NE(printed.find("RADIO /dev/zero failed (more than 1000 input reports a second), "
                         "outputs released, retrying\n"),
            std::string::npos)
      << printed;
  EXPECT_LT(cpuMs, kIdleCpuMs);
  EXPECT_LT(stopMs, 2000);
}

// No descriptor left for the thread's wake-up: the device is closed with its
// outputs inactive and a line, and the stop does not wait for a thread that
// was never started.
TEST_F(RadioHazards, ThreadWithoutAWakeUpIsNotStarted) {
  TempDir dir;
  ReportFifo key(dir.File("hidraw"));
  Name(devicePRM, key.path());
  pinPRM = 3, buttonPRM = 0, pinMINV = 0;
  testing::internal::CaptureStdout();
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  const rlimit low = {64, limit.rlim_max};
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  // Every descriptor taken but one: the device gets it, the wake-up none.
  std::vector<int> taken;
  for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken.push_back(fd);
  ASSERT_FALSE(taken.empty());
  close(taken.back());
  taken.pop_back();
  StartRadio();
  StopRadio();
  for (int fd : taken) close(fd);
  setrlimit(RLIMIT_NOFILE, &limit);
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_NE(printed.find("RADIO " + key.path() + " cannot be served (Too many open files), "
                         "running without it\n"),
            std::string::npos)
      << printed;
  const std::string off = {0, 0, 0x00, 0x04, 0};
  EXPECT_EQ(key.Bytes(), off) << "released at open, nothing after";
}
