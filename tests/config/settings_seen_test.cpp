// What the init.ini reader records for the settings check: which fields set
// their settings, which lines were cut or not read, the text as read.
#include <gtest/gtest.h>

#include <string>

#include "config/settings.h"
#include "tempdir.h"

namespace {

// Reads `content` as init.ini over the defaults, recording into `seen` when it is given.
void Read(const std::string& content, SettingsSeen* seen) {
  ResetSettings();
  TempDir dir;
  dir.Write("init.ini", content);
  FILE* file = fopen(dir.File("init.ini").c_str(), "r");
  testing::internal::CaptureStdout();
  if (seen != nullptr) {
    ReadSettingsFrom(file, seen);
  } else {
    ReadSettingsFrom(file);
  }
  testing::internal::GetCapturedStdout();
  fclose(file);
}

SettingsSeen Seen(const std::string& content) {
  SettingsSeen seen;
  Read(content, &seen);
  return seen;
}

// Every setting the file sets, as one text.
std::string Settings() {
  std::string text = std::string(deviceIn) + ";" + deviceOut + ";" + devicePRD + ";" + devicePRM;
  for (const int32_t value : {IN_RATE, IN_CHANNELS, OUT_RATE, OUT_CHANNELS,
                              static_cast<int32_t>(PORT_prm), RooT.load(), VOX, IN_POROG, VoxHang,
                              Filter8000, PauseAfterTransmission, TransmitTimeout,
                              TransmitTimeoutReset, pinPRD, buttonPRD, pinDINV, pinPRM, buttonPRM,
                              pinMINV})
    text += ";" + std::to_string(value);
  return text + ";" + std::to_string(MicUsildouble);
}

}  // namespace

// Bit n of `taken`: field n + 1 set its setting. Each case is one position.
TEST(SettingsSeen, FieldsTakenAreTheFieldsThatSetTheirSettings) {
  const struct {
    const char* what;
    std::string content;
    int position;
    uint32_t taken;
  } cases[] = {
      {"a device line whole", "hw:2,0;48000;2;\n", 1, 0b111},
      {"a device line without its last ';'", "hw:2,0;48000;2\n", 1, 0b011},
      {"an empty line", "\n", 1, 0},
      {"a format code outside the table is still taken (as 22)", "\n\n\n24;\n", 4, 0b1},
      {"a band line without its f sets nothing", "\n\n\n\n\n\n34;\n", 7, 0},
      {"a band line with its f", "\n\n\n\n\n\nf34;\n", 7, 0b1},
      {"a hang out of range is refused", "\n\n\n\n\n1;500;20000;\n", 6, 0b011},
      {"a hang in range", "\n\n\n\n\n1;500;300;\n", 6, 0b111},
      {"a time-out refused, the reset after it taken", "\n\n\n\n\n\n\n0;4000;5;\n", 8, 0b101},
      {"a radio line with its device", "\n\n\n\n\n\n\n\n3;0;1;/dev/hidraw0;\n", 9, 0b1111},
      {"a radio line short of a number takes its device as the invert flag",
       "\n\n\n\n\n\n\n\n3;0;/dev/hidraw0;\n", 9, 0b0111},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const SettingsSeen seen = Seen(c.content);
    const SettingsLineSeen& line = seen.lines[c.position - 1];
    EXPECT_TRUE(line.read);
    EXPECT_EQ(line.taken, c.taken);
  }
}

TEST(SettingsSeen, CutAndUnreadLinesAndFileLineNumbers) {
  // A first line of 200 characters feeds positions 1 and 2; the file's line 2
  // feeds position 3; the last line has no line feed.
  const SettingsSeen seen = Seen(std::string(200, 'x') + ";\n6927;\n26;");
  EXPECT_TRUE(seen.lines[0].cut);
  EXPECT_EQ(seen.lines[0].fileLine, 1);
  EXPECT_EQ(std::string(seen.lines[0].text), std::string(126, 'x'));
  EXPECT_FALSE(seen.lines[1].cut);
  EXPECT_EQ(seen.lines[1].fileLine, 1);
  EXPECT_EQ(std::string(seen.lines[1].text), std::string(74, 'x') + ";\n");
  EXPECT_EQ(seen.lines[1].taken, 0b1u);
  EXPECT_EQ(seen.lines[2].fileLine, 2);
  EXPECT_FALSE(seen.lines[3].read);
  EXPECT_TRUE(seen.lines[3].unterminated);
  EXPECT_FALSE(seen.lines[4].read);
  EXPECT_FALSE(seen.lines[4].unterminated);
}

TEST(SettingsSeen, RecordingChangesNothingTheReaderSets) {
  const std::string content =
      "hw:2,0;44100;2;\nplug;48000;1;\n7000;\n25;\n2.5;\n1;900;200;\nf27;\n"
      "300;60;5;\n1;2;0;/dev/hidraw1;\n3;4;1;gpiochip0;\n";
  SettingsSeen seen;
  Read(content, &seen);
  const std::string recorded = Settings();
  Read(content, nullptr);
  EXPECT_EQ(Settings(), recorded);
  ResetSettings();
  EXPECT_NE(Settings(), recorded);
}
