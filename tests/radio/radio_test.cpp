// The radio devices as the client runs them: the plan from lines 9 and 10,
// the reports a shared CM108 device (a FIFO) receives from open to stop, the talk
// buttons through a FIFO, and the transmitter key's time-out line.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "audio/keying.h"
#include "device_standin.h"
#include "radio/radio.h"
#include "config/settings.h"
#include "shared/clock.h"
#include "shared/runstate.h"
#include "tempdir.h"
#include "wait.h"

namespace {

std::string Report(int data, int direction) {
  return std::string{0, 0, static_cast<char>(data), static_cast<char>(direction), 0};
}

constexpr int kWaitMs = 5000;  // generous: what is waited for comes within milliseconds

// Waits until the reader has taken every byte written to the FIFO.
bool Drained(int fifo) {
  return WaitFor([fifo] {
    int unread = 0;
    return ioctl(fifo, FIONREAD, &unread) == 0 && unread == 0;
  }, kWaitMs);
}

void Name(char* device, const std::string& path) { snprintf(device, kDeviceNameSize, "%s", path.c_str()); }

class Radio : public testing::Test {
 protected:
  void SetUp() override {
    ResetSettings();
    ResetRunState();
    Set(KeyReleaseNeeded, 0);
  }
  void TearDown() override { ResetSettings(); }
};

}  // namespace

TEST(RadioPlan, SidesAndDevices) {
  struct Case {
    const char* name;
    RadioSideSettings prd, prm;
    int devices;
    const char* firstPath;
    bool prdOnFirst, prmOnFirst;
  };
  const Case cases[] = {
      {"no device named: nothing acts", {0, 7, 0, ""}, {0, 8, 0, ""}, 0, "", false, false},
      {"one side", {1, 7, 0, ""}, {3, 8, 0, "/dev/hidraw0"}, 1, "/dev/hidraw0", false, true},
      {"a bare chip name and its path are one device", {4, 5, 0, "gpiochip0"},
       {6, 0, 0, "/dev/gpiochip0"}, 1, "/dev/gpiochip0", true, true},
      {"two devices", {1, 2, 0, "/dev/hidraw0"}, {3, 0, 0, "/dev/hidraw1"}, 2, "/dev/hidraw0", true,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RadioSideSettings sides[kRadioSides] = {c.prd, c.prm};
    RadioPlan plans[kRadioSides];
    ASSERT_EQ(PlanRadio(sides, plans), c.devices);
    if (c.devices == 0) continue;
    EXPECT_STREQ(plans[0].path, c.firstPath);
    EXPECT_EQ(plans[0].sides[kRadioPrd].named, c.prdOnFirst);
    EXPECT_EQ(plans[0].sides[kRadioPrm].named, c.prmOnFirst);
  }
}

TEST(RadioPlan, PinsAndButtonsTheDeviceCannotHave) {
  struct Case {
    const char* device;
    int32_t pin, button;
    bool pinUsed, buttonUsed, pinRefused, buttonRefused;
  };
  const Case cases[] = {
      {"/dev/hidraw0", 3, 16, true, true, false, false},
      {"/dev/hidraw0", 8, 1, true, true, false, false},
      {"/dev/hidraw0", 9, 17, false, false, true, true},
      {"/dev/hidraw0", 0, -1, false, false, false, false},  // not used, nothing to say
      {"gpiochip0", 40, 41, true, true, false, false},     // the chip's kernel judges offsets
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.device) + " " + std::to_string(c.pin) + " " + std::to_string(c.button));
    const RadioSideSettings sides[kRadioSides] = {{c.pin, c.button, 0, c.device}, {0, 0, 0, ""}};
    RadioPlan plans[kRadioSides];
    ASSERT_EQ(PlanRadio(sides, plans), 1);
    const RadioSideUse& use = plans[0].sides[kRadioPrd];
    EXPECT_EQ(use.pinUsed, c.pinUsed);
    EXPECT_EQ(use.buttonUsed, c.buttonUsed);
    EXPECT_EQ(use.pinRefused, c.pinRefused);
    EXPECT_EQ(use.buttonRefused, c.buttonRefused);
  }
}

TEST_F(Radio, SharedDeviceCarriesBothSidesFromOpenToStop) {
  TempDir dir;
  ReportFifo hid(dir.File("hidraw"));
  Name(devicePRD, hid.path());
  Name(devicePRM, hid.path());
  pinPRD = 1, buttonPRD = 0, pinDINV = 0;
  pinPRM = 3, buttonPRM = 0, pinMINV = 1;  // the key active low
  testing::internal::CaptureStdout();
  StartRadio();
  EXPECT_TRUE(RadioKeyInUse());
  const std::string off = Report(0x04, 0x05);
  EXPECT_EQ(hid.Bytes(), off) << "outputs inactive at open";
  RadioLamp(true);
  ASSERT_TRUE(WaitFor([&] { return hid.Bytes().size() == 10; }, kWaitMs));
  Set(RadioKeyWanted, 1);
  WakeRadio();
  ASSERT_TRUE(WaitFor([&] { return hid.Bytes().size() == 15; }, kWaitMs));
  RadioLamp(false);
  Set(RadioKeyWanted, 0);
  WakeRadio();
  ASSERT_TRUE(WaitFor(
      [&] { return hid.Bytes().substr(hid.Bytes().size() - 5) == off; }, kWaitMs));
  const size_t before = hid.Bytes().size();
  StopRadio();
  const std::string printed = testing::internal::GetCapturedStdout();
  const std::string all = hid.Bytes();
  ASSERT_EQ(all.size(), before + 5);
  EXPECT_EQ(all.substr(0, 15), off + Report(0x05, 0x05) + Report(0x01, 0x05));
  EXPECT_EQ(all.substr(before), off) << "stop writes every output inactive";
  const std::string shown = dir.File("hidraw");
  EXPECT_EQ(printed, "RADIO PRD " + shown + " CM108 pin 1 button 0 active high\n" + "RADIO PRM " +
                         shown + " CM108 pin 3 button 0 active low\n");
}

TEST_F(Radio, ButtonsHoldAndToggleTheRequest) {
  TempDir dir;
  const std::string fifo = dir.File("hidraw");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const int writer = open(fifo.c_str(), O_RDWR);
  ASSERT_GE(writer, 0);
  Name(devicePRD, fifo);
  Name(devicePRM, fifo);
  pinPRD = 0, buttonPRD = 2, pinDINV = 0;   // hold-to-talk: bit 0x02 of byte 0
  pinPRM = 0, buttonPRM = 9, pinMINV = 0;   // latching: GPIO 1 in byte 1
  testing::internal::CaptureStdout();
  StartRadio();
  auto send = [&](std::initializer_list<uint8_t> bytes) {
    const std::string s(bytes.begin(), bytes.end());
    ASSERT_EQ(write(writer, s.data(), s.size()), static_cast<ssize_t>(s.size()));
  };
  // A bounce in one write: pressed and let go before it could count.
  send({0x02, 0, 0, 0, 0x00, 0, 0, 0});
  send({0x00, 0x01, 0, 0});  // the latching button: request on
  ASSERT_TRUE(WaitFor([] { return Get(P_Prd) == 1; }, kWaitMs));
  send({0x00, 0x00, 0, 0});
  // Let go for longer than the debounce, counted from when the client read it.
  ASSERT_TRUE(Drained(writer));
  std::this_thread::sleep_for(std::chrono::milliseconds(2 * kDebounceMs));
  send({0x00, 0x01, 0, 0});  // again: request off
  ASSERT_TRUE(WaitFor([] { return Get(P_Prd) == 0; }, kWaitMs));
  send({0x02, 0x00, 0, 0});  // hold-to-talk held
  ASSERT_TRUE(WaitFor([] { return Get(P_Prd) == 1; }, kWaitMs));
  send({0x00, 0x00, 0, 0});
  ASSERT_TRUE(WaitFor([] { return Get(P_Prd) == 0; }, kWaitMs));
  StopRadio();
  close(writer);
  const std::string printed = testing::internal::GetCapturedStdout();
  const std::string sides = "RADIO PRD " + fifo + " CM108 pin 0 button 2 active high\n" +
                            "RADIO PRM " + fifo + " CM108 pin 0 button 9 active high\n";
  EXPECT_EQ(printed, sides + "PRD\nPRM\nPRD\nPRM\n");
}

// The key's time-out is the radio thread's own: a want that never ends (a
// mixer stuck in a write) is cut at the time-out with a line, and the key
// stays off until the want has been off for the reset time.
TEST_F(Radio, ThreadCutsAKeyHeldPastTheTimeOut) {
  TempDir dir;
  ReportFifo hid(dir.File("hidraw"));
  Name(devicePRM, hid.path());
  pinPRM = 3, buttonPRM = 0, pinMINV = 0;
  TransmitTimeout = 1;
  TransmitTimeoutReset = 1;
  const std::string off = Report(0x00, 0x04), on = Report(0x04, 0x04);
  auto want = [](int32_t wanted) {
    Set(RadioKeyWanted, wanted);
    WakeRadio();
  };
  testing::internal::CaptureStdout();
  StartRadio();
  want(1);
  ASSERT_TRUE(WaitFor([&] { return hid.Bytes() == off + on; }, kWaitMs));
  const int64_t keyedMs = MonotonicMs();
  // Nothing wakes the thread any more: it ends the key on its own clock.
  const bool cut = WaitFor([&] { return hid.Bytes() == off + on + off; }, kWaitMs);
  const int64_t heldMs = MonotonicMs() - keyedMs;
  // A short gap in the want is no end of the sound.
  want(0);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  want(1);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const std::string afterGap = hid.Bytes();
  // Quiet for the reset time: keyed again.
  want(0);
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  want(1);
  const bool again = WaitFor([&] { return hid.Bytes() == off + on + off + on; }, kWaitMs);
  want(0);
  StopRadio();
  const std::string printed = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(cut) << printed;
  EXPECT_GE(heldMs, 900);
  EXPECT_NE(printed.find("radio key released by the 1 s time-out\n"), std::string::npos) << printed;
  EXPECT_EQ(afterGap, off + on + off) << "keyed again after a gap shorter than the reset time";
  EXPECT_TRUE(again) << printed;
}

TEST_F(Radio, DeviceMissingAtStartIsTakenWhenItComes) {
  TempDir dir;
  Name(devicePRM, dir.File("hidraw"));
  pinPRM = 3, buttonPRM = 0, pinMINV = 0;
  testing::internal::CaptureStdout();
  StartRadio();
  ReportFifo hid(dir.File("hidraw"));  // plugged in after the start
  const bool opened = WaitFor([&] { return hid.Bytes().size() == 5; }, kWaitMs);
  StopRadio();
  const std::string printed = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(opened) << printed;
  const std::string shown = dir.File("hidraw");
  EXPECT_EQ(printed, "RADIO " + shown + " cannot be opened (No such file or directory), running without it\n" +
                         "RADIO PRM " + shown + " CM108 pin 3 button 0 active high\n");
  EXPECT_EQ(hid.Bytes(), Report(0x00, 0x04) + Report(0x00, 0x04)) << "at open and at stop";
}
