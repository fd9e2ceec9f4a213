// The GPIO keying path against a real kernel: run inside an emulated machine
// (scripts/gpio-kernel-test.sh) on a chip of the kernel's GPIO simulator.
// GPIO_SIM names the simulated device's configfs directory; its bank0 has
// eight lines, all unrequested and pulled down. Output levels are read back
// through the simulator's sim_gpioN/value, button presses made with its
// sim_gpioN/pull. Every value read back is also printed for the console log.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "audio/keying.h"
#include "config/settings.h"
#include "radio/radio.h"
#include "radio/radio_gpio.h"
#include "shared/runstate.h"
#include "wait.h"

namespace {

constexpr int kWaitMs = 10000;  // generous: the emulated machine is slow, the wait ends early

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A sysfs or configfs value without its newline.
std::string ReadValue(const std::string& path) {
  std::string text = ReadText(path);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// One write(2), so that a refused value shows as a failure.
bool WriteText(const std::string& path, const std::string& text) {
  const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return ok;
}

std::string SimDir() {
  const char* dir = getenv("GPIO_SIM");
  return dir != nullptr ? dir : "/sys/kernel/config/gpio-sim/radio";
}

std::string ChipName() { return ReadValue(SimDir() + "/bank0/chip_name"); }
std::string ChipPath() { return "/dev/" + ChipName(); }

std::string LineFile(uint32_t line, const char* attribute) {
  return "/sys/bus/gpio/devices/" + ChipName() + "/sim_gpio" + std::to_string(line) + "/" +
         attribute;
}

// The level the chip drives on `line`: 0 or 1, -1 when it cannot be read.
int SimValue(uint32_t line) {
  const std::string v = ReadValue(LineFile(line, "value"));
  return v == "0" ? 0 : v == "1" ? 1 : -1;
}

bool Pull(uint32_t line, bool up) { return WriteText(LineFile(line, "pull"), up ? "pull-up" : "pull-down"); }

bool SetLive(bool live) { return WriteText(SimDir() + "/live", live ? "1" : "0"); }

// The next event of a request, waiting up to `timeoutMs`: false when none came.
bool NextEvent(int fd, gpio_v2_line_event& event, int timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, timeoutMs) <= 0) return false;
  return GpioReadEvent(fd, event) == 1;
}

const char* EdgeName(const gpio_v2_line_event& e) {
  return e.id == GPIO_V2_LINE_EVENT_RISING_EDGE ? "rising" : "falling";
}

// Presses or lets go of a button with `bounces` short reversals first, all
// through one open pull attribute. Returns the longest time between two of
// its changes [us] (the kernel's debounce restarts at every change), or -1
// when a write failed.
int64_t BouncyPull(uint32_t line, bool up, int bounces) {
  const int fd = open(LineFile(line, "pull").c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  std::chrono::steady_clock::time_point last;
  int64_t longestUs = 0;
  int writes = 0;
  auto pull = [&](bool high) {
    const char* text = high ? "pull-up" : "pull-down";
    const bool ok = pwrite(fd, text, strlen(text), 0) == static_cast<ssize_t>(strlen(text));
    const auto now = std::chrono::steady_clock::now();
    if (writes++ > 0) {
      longestUs = std::max<int64_t>(
          longestUs, std::chrono::duration_cast<std::chrono::microseconds>(now - last).count());
    }
    last = now;
    return ok;
  };
  bool ok = true;
  for (int i = 0; i < bounces && ok; ++i) ok = pull(up) && pull(!up);
  ok = ok && pull(up);
  close(fd);
  return ok ? longestUs : -1;
}

// Changes close enough together for the kernel's debounce to take them as one.
bool InsideDebounce(int64_t longestUs) { return longestUs >= 0 && longestUs < kGpioDebounceUs / 2; }

// Lines of the simulated bank used here.
constexpr uint32_t kLamp = 1, kKey = 2, kHold = 3, kLatch = 4, kSpare = 5;

class KernelGpio : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(ReadValue(SimDir() + "/live"), "1");
    for (uint32_t line : {kLamp, kKey, kHold, kLatch, kSpare}) ASSERT_TRUE(Pull(line, false));
    chip_ = GpioOpenChip(ChipPath().c_str());
    ASSERT_GE(chip_, 0) << ChipPath() << ": " << strerror(-chip_);
  }
  void TearDown() override {
    for (int fd : {request_, chip_})
      if (fd >= 0) close(fd);
  }
  int chip_ = -1;
  int request_ = -1;
};

// The radio thread on the simulated chip: lamp and key outputs, both talk buttons.
class KernelRadio : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(ReadValue(SimDir() + "/live"), "1");
    ResetSettings();
    ResetRunState();
    Set(KeyReleaseNeeded, 0);
    snprintf(devicePRD, kDeviceNameSize, "%s", ChipName().c_str());
    snprintf(devicePRM, kDeviceNameSize, "%s", ChipName().c_str());
    pinPRD = kLamp, buttonPRD = kHold;
    pinPRM = kKey, buttonPRM = kLatch;
    // What the client prints goes to a file that the test reads as it grows.
    fflush(stdout);
    saved_ = dup(STDOUT_FILENO);
    const int out = open(kPrinted, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(out, 0);
    dup2(out, STDOUT_FILENO);
    close(out);
  }
  void TearDown() override {
    StopRadio();
    fflush(stdout);
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
    std::istringstream lines(Printed());
    for (std::string line; std::getline(lines, line);) printf("client: %s\n", line.c_str());
    ResetSettings();
  }
  static std::string Printed() {
    fflush(stdout);
    return ReadText(kPrinted);
  }
  static bool PrintedHas(const std::string& text, int times = 1) {
    return WaitFor([&] {
      const std::string all = Printed();
      int found = 0;
      for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++found;
      return found >= times;
    }, kWaitMs);
  }
  static constexpr char kPrinted[] = "/tmp/radio-printed.txt";
  int saved_ = -1;
};

}  // namespace

// The lamp and the key, each plain and inverted: granted at their inactive
// level, then driven active and inactive one at a time.
TEST_F(KernelGpio, OutputsStartInactiveAndFollowTheirActiveState) {
  const uint32_t offsets[] = {kLamp, kKey};
  const int32_t inverts[][2] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}};
  for (const auto& invert : inverts) {
    SCOPED_TRACE("lamp invert " + std::to_string(invert[0]) + ", key invert " +
                 std::to_string(invert[1]));
    const bool inactive[] = {LineLevel(false, invert[0]), LineLevel(false, invert[1])};
    gpio_v2_line_request request;
    GpioOutputRequest(offsets, inactive, 2, request);
    request_ = GpioRequestLines(chip_, request);
    ASSERT_GE(request_, 0) << strerror(-request_);
    printf("outputs granted (invert %d %d): lamp %d key %d\n", invert[0], invert[1],
           SimValue(kLamp), SimValue(kKey));
    EXPECT_EQ(SimValue(kLamp), inactive[0]);
    EXPECT_EQ(SimValue(kKey), inactive[1]);
    for (int which = 0; which < 2; ++which) {
      bool active[] = {false, false};
      active[which] = true;
      const bool levels[] = {LineLevel(active[0], invert[0]), LineLevel(active[1], invert[1])};
      ASSERT_EQ(GpioSetLevels(request_, levels, 2), 0);
      printf("  %s active: lamp %d key %d\n", which == 0 ? "lamp" : "key", SimValue(kLamp),
             SimValue(kKey));
      EXPECT_EQ(SimValue(kLamp), levels[0]);
      EXPECT_EQ(SimValue(kKey), levels[1]);
      bool read[2] = {!levels[0], !levels[1]};
      ASSERT_EQ(GpioGetLevels(request_, read, 2), 0);
      EXPECT_EQ(read[0], levels[0]);
      EXPECT_EQ(read[1], levels[1]);
    }
    ASSERT_EQ(GpioSetLevels(request_, inactive, 2), 0);
    EXPECT_EQ(SimValue(kLamp), inactive[0]);
    EXPECT_EQ(SimValue(kKey), inactive[1]);
    close(request_);
    request_ = -1;
  }
}

// With the kernel's debounce, a press and a release each arrive as one edge,
// however much the contact bounced first.
TEST_F(KernelGpio, DebouncedInputSeesOneEdgePerPress) {
  const uint32_t offsets[] = {kHold};
  gpio_v2_line_request request;
  GpioInputRequest(offsets, 1, true, request);
  request_ = GpioRequestLines(chip_, request);
  ASSERT_GE(request_, 0) << "debounce refused: " << strerror(-request_);
  gpio_v2_line_event event;
  for (bool up : {true, false, true, false}) {
    bool fastEnough = false;
    int64_t gapUs = -1;
    for (int attempt = 0; attempt < 5 && !fastEnough; ++attempt) {
      gapUs = BouncyPull(kHold, up, 3);
      ASSERT_GE(gapUs, 0);
      fastEnough = InsideDebounce(gapUs);
      if (!fastEnough) {
        ASSERT_TRUE(Pull(kHold, !up));  // too slow to stay inside the debounce: again
        while (NextEvent(request_, event, 200)) {
        }
      }
    }
    if (!fastEnough) GTEST_SKIP() << "the emulated machine never changed the pull within 10 ms";
    ASSERT_TRUE(NextEvent(request_, event, kWaitMs)) << "no edge after the bounces";
    printf("debounced %s after 3 bounces (changes at most %lld us apart): %s edge on line %u\n",
           up ? "press" : "release", static_cast<long long>(gapUs), EdgeName(event), event.offset);
    EXPECT_EQ(event.offset, kHold);
    bool high = !up;
    EXPECT_EQ(GpioEventLine(event, offsets, 1, high), 0);
    EXPECT_EQ(high, up);
    EXPECT_FALSE(NextEvent(request_, event, 300)) << "a bounce came through: " << EdgeName(event);
  }
}

// The request a chip that refuses the debounce gets instead: both edges of
// every change arrive, bounces included, and the level reads back.
TEST_F(KernelGpio, UndebouncedInputSeesEveryEdge) {
  const uint32_t offsets[] = {kHold, kLatch};
  gpio_v2_line_request request;
  GpioInputRequest(offsets, 2, false, request);
  request_ = GpioRequestLines(chip_, request);
  ASSERT_GE(request_, 0) << strerror(-request_);
  gpio_v2_line_event event;
  bool high = false;
  for (uint32_t line : {kLatch, kHold}) {
    for (bool up : {true, false}) {
      ASSERT_TRUE(Pull(line, up));
      ASSERT_TRUE(NextEvent(request_, event, kWaitMs));
      printf("undebounced %s: %s edge on line %u\n", up ? "press" : "release", EdgeName(event),
             event.offset);
      EXPECT_EQ(GpioEventLine(event, offsets, 2, high), line == kHold ? 0 : 1);
      EXPECT_EQ(high, up);
    }
  }
  const int64_t gapUs = BouncyPull(kHold, true, 3);
  ASSERT_GE(gapUs, 0);
  int edges = 0;
  while (NextEvent(request_, event, 300)) ++edges;
  printf("undebounced press after 3 bounces (changes at most %lld us apart): %d edges\n",
         static_cast<long long>(gapUs), edges);
  EXPECT_GT(edges, 1) << "bounces reach the client, which must debounce them itself";
  bool levels[2] = {false, true};
  ASSERT_EQ(GpioGetLevels(request_, levels, 2), 0);
  EXPECT_TRUE(levels[0]);
  EXPECT_FALSE(levels[1]);
}

// The chip taken away under a granted request: every call on it fails with
// ENODEV. Output lines only: with an edge-detecting line requested, taking the
// simulator's chip away corrupts this kernel's memory (its interrupts outlive
// the simulated interrupt domain), which no client can help.
TEST_F(KernelGpio, ChipGoneFailsEveryCallOnItsRequest) {
  const uint32_t out[] = {kLamp};
  const bool off[] = {false};
  gpio_v2_line_request request;
  GpioOutputRequest(out, off, 1, request);
  request_ = GpioRequestLines(chip_, request);
  ASSERT_GE(request_, 0) << strerror(-request_);
  ASSERT_TRUE(SetLive(false));
  bool level[] = {true};
  EXPECT_EQ(GpioSetLevels(request_, level, 1), -ENODEV);
  EXPECT_EQ(GpioGetLevels(request_, level, 1), -ENODEV);
  printf("chip gone: set and get fail with ENODEV\n");
  ASSERT_TRUE(SetLive(true));
}

// The radio thread: outputs inactive from the start, the lamp and key it is
// asked for, for both senses of the lines.
TEST_F(KernelRadio, OutputsFollowWhatTheAudioThreadsWant) {
  for (int32_t invert : {0, 1}) {
    SCOPED_TRACE("invert " + std::to_string(invert));
    pinDINV = pinMINV = invert;
    for (uint32_t line : {kHold, kLatch}) ASSERT_TRUE(Pull(line, invert != 0));  // buttons idle
    StartRadio();
    const int off = LineLevel(false, invert), on = LineLevel(true, invert);
    printf("radio started (invert %d): lamp %d key %d\n", invert, SimValue(kLamp), SimValue(kKey));
    EXPECT_EQ(SimValue(kLamp), off);
    EXPECT_EQ(SimValue(kKey), off);
    RadioLamp(true);
    EXPECT_TRUE(WaitFor([&] { return SimValue(kLamp) == on; }, kWaitMs));
    EXPECT_EQ(SimValue(kKey), off);
    Set(RadioKeyWanted, 1);
    WakeRadio();
    EXPECT_TRUE(WaitFor([&] { return SimValue(kKey) == on; }, kWaitMs));
    printf("  lamp and key wanted: lamp %d key %d\n", SimValue(kLamp), SimValue(kKey));
    RadioLamp(false);
    Set(RadioKeyWanted, 0);
    WakeRadio();
    EXPECT_TRUE(WaitFor([&] { return SimValue(kLamp) == off && SimValue(kKey) == off; }, kWaitMs));
    StopRadio();
  }
}

// Line 9's button holds the request while pressed, line 10's toggles it;
// both bounce on the way, and an active-low pair behaves the same.
TEST_F(KernelRadio, TalkButtonsHoldAndToggleTheRequest) {
  for (int32_t invert : {0, 1}) {
    SCOPED_TRACE("invert " + std::to_string(invert));
    pinDINV = pinMINV = invert;
    const bool idle = invert != 0;
    for (uint32_t line : {kHold, kLatch}) ASSERT_TRUE(Pull(line, idle));
    const size_t before = Printed().size();
    StartRadio();
    auto press = [&](uint32_t line) { ASSERT_GE(BouncyPull(line, !idle, 3), 0); };
    auto release = [&](uint32_t line) { ASSERT_GE(BouncyPull(line, idle, 3), 0); };
    press(kHold);
    EXPECT_TRUE(WaitFor([] { return Get(P_Prd) == 1; }, kWaitMs)) << "hold-to-talk pressed";
    release(kHold);
    EXPECT_TRUE(WaitFor([] { return Get(P_Prd) == 0; }, kWaitMs)) << "hold-to-talk let go";
    for (int32_t wanted : {1, 0}) {
      press(kLatch);
      EXPECT_TRUE(WaitFor([&] { return Get(P_Prd) == wanted; }, kWaitMs)) << "latch to " << wanted;
      release(kLatch);
      std::this_thread::sleep_for(std::chrono::milliseconds(4 * kDebounceMs));
      EXPECT_EQ(Get(P_Prd), wanted) << "letting go of the latching button changes nothing";
    }
    StopRadio();
    // Every change counted once: the bounces never reached the request.
    const std::string printed = Printed().substr(before);
    const std::string changes = "PRD\nPRM\nPRD\nPRM\n";
    EXPECT_NE(printed.find(changes), std::string::npos) << printed;
    EXPECT_EQ(printed.find(changes + "PR"), std::string::npos) << printed;
  }
}

// The simulated device taken away while its output lines are requested (no
// buttons: see ChipGoneFailsEveryCallOnItsRequest): the thread notices at its
// next output, releases it and says so; once the chip is back it is taken
// again with the outputs it is asked for. The new chip does not get the old
// one's number, so the settings name it through a link, as a udev rule would.
TEST_F(KernelRadio, ChipGoneWhileRequestedIsRetried) {
  const std::string link = "/tmp/gpiochip-radio";
  unlink(link.c_str());
  ASSERT_EQ(symlink(ChipPath().c_str(), link.c_str()), 0);
  snprintf(devicePRD, kDeviceNameSize, "%s", link.c_str());
  snprintf(devicePRM, kDeviceNameSize, "%s", link.c_str());
  buttonPRD = buttonPRM = 0;
  const std::string sideLine = "RADIO PRM " + link + " GPIO pin 2 button 0 active high";
  StartRadio();
  ASSERT_TRUE(PrintedHas(sideLine));
  const std::string before = ChipName();
  ASSERT_TRUE(SetLive(false));
  printf("simulated chip %s no longer live\n", before.c_str());
  // The kernel hangs the line request up when its chip goes: the thread
  // notices at once, before any output changes.
  RadioLamp(true);  // wanted once the chip is back
  EXPECT_TRUE(PrintedHas("RADIO " + link + " failed (hung up), outputs released, retrying"))
      << Printed();
  ASSERT_TRUE(SetLive(true));
  const std::string after = ChipName();
  printf("simulated chip live again as %s\n", after.c_str());
  ASSERT_EQ(unlink(link.c_str()), 0);
  ASSERT_EQ(symlink(ChipPath().c_str(), link.c_str()), 0);
  EXPECT_TRUE(PrintedHas(sideLine, 2)) << Printed();
  EXPECT_TRUE(WaitFor([] { return SimValue(kLamp) == 1; }, kWaitMs)) << "the lamp wanted again";
  EXPECT_EQ(SimValue(kKey), 0);
  RadioLamp(false);
  StopRadio();
  unlink(link.c_str());
}
