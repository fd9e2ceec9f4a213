// init.ini: positions, fields, conversions and hostile content.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

#include "config/settings.h"
#include "read_text.h"
#include "tempdir.h"

namespace {

// One init.ini text with the check to run after it is read. The checks look at the global
// settings, so each case counts on Read starting from the defaults: one expects RooT 26 right
// after another case has set it to 22.
struct Case {
  const char* name;
  std::string content;
  std::function<void()> check;
};

}  // namespace

TEST(Settings, DefaultsWithoutFile) {
  ResetSettings();
  EXPECT_STREQ(deviceIn, "hw:1,0");
  EXPECT_STREQ(deviceOut, "hw:1,0");
  EXPECT_EQ(IN_RATE, 16000);
  EXPECT_EQ(OUT_CHANNELS, 1);
  EXPECT_EQ(PORT_prm, 6927);
  EXPECT_EQ(RooT, 26);
  EXPECT_STREQ(FormatName(RooT), "WAV_8000_G711");
  EXPECT_EQ(IN_POROG, 500);
  EXPECT_EQ(VoxHang, 0);
  EXPECT_EQ(TransmitTimeout, 0);
  EXPECT_EQ(Filter8000, 40);
  EXPECT_EQ(buttonPRD, 7);
  EXPECT_EQ(buttonPRM, 8);
  EXPECT_STREQ(devicePRD, "");
  EXPECT_STREQ(devicePRM, "");
}

TEST(Settings, FullFileSetsEverything) {
  // Ten lines, one per position: capture device, playback device, port, format code, microphone
  // gain, vox, band, pause, then the PRD and PRM lines. The position alone decides what a line
  // means, so a line added or dropped here would shift everything after it.
  const std::string out = Read(
      "hw:2,0;48000;2;\nplug:out;44100;1;\n7000;\n21;\n2.5;\n1;800;\nf34;\n300;\n17;7;1;\n27;9;1;\n");
  EXPECT_STREQ(deviceIn, "hw:2,0");
  EXPECT_EQ(IN_RATE, 48000);
  EXPECT_EQ(IN_CHANNELS, 2);
  EXPECT_STREQ(deviceOut, "plug:out");
  EXPECT_EQ(OUT_RATE, 44100);
  EXPECT_EQ(OUT_CHANNELS, 1);
  EXPECT_EQ(PORT_prm, 7000);
  EXPECT_EQ(RooT, 21);
  EXPECT_DOUBLE_EQ(MicUsildouble, 2.5);
  // The gain line feeds three settings: 2.5 lands in MicUsildouble and maxMic, and onUsilMic
  // becomes 1 because the gain is neither 0 nor 1.
  EXPECT_DOUBLE_EQ(maxMic, 2.5);
  EXPECT_EQ(onUsilMic, 1);
  EXPECT_EQ(VOX, 1);
  EXPECT_EQ(IN_POROG, 800);
  EXPECT_EQ(Filter8000, 34);
  EXPECT_EQ(PauseAfterTransmission, 300);
  EXPECT_EQ(pinPRD, 17);
  EXPECT_EQ(buttonPRD, 7);
  EXPECT_EQ(pinDINV, 1);
  EXPECT_EQ(pinPRM, 27);
  EXPECT_EQ(buttonPRM, 9);
  EXPECT_EQ(pinMINV, 1);
  // The comparison is exact, so a reader that printed a line for another accepted setting would
  // fail here.
  EXPECT_EQ(out, "Pause after transmission = 300 ms\n");
}

TEST(Settings, FieldAndPositionRules) {
  const std::string skip3 = "\n\n\n";
  // A field counts only once its own ';' is there, and fields before an unfinished one are still
  // taken. Text after the last field used is ignored, which leaves room for remarks and carriage
  // returns. The port is narrowed to 16 bits: 70000 - 65536 = 4464.
  const Case cases[] = {
      {"code outside the table gives 22", skip3 + "24;\n", [] { EXPECT_EQ(RooT, 22); }},
      {"code without its ';' keeps the default", skip3 + "21\n", [] { EXPECT_EQ(RooT, 26); }},
      {"missing ';' after channels", "hw:3,0;44100;2\n",
       [] {
         EXPECT_STREQ(deviceIn, "hw:3,0");
         EXPECT_EQ(IN_RATE, 44100);
         // The 2 in the file has no ';' after it, so the channel count stays at its default of 1,
         // while the device and the rate before it are set.
         EXPECT_EQ(IN_CHANNELS, 1);
       }},
      {"device text keeps its spaces", " my dev ;16000;1;\n",
       [] { EXPECT_STREQ(deviceIn, " my dev "); }},
      {"port keeps the low 16 bits", "\n\n70000;\n", [] { EXPECT_EQ(PORT_prm, 4464); }},
      {"port with a remark", "\n\n6928; local port\r\n", [] { EXPECT_EQ(PORT_prm, 6928); }},
      {"port without digits gives 0", "\n\nabc;\n", [] { EXPECT_EQ(PORT_prm, 0); }},
      {"playback line without a fourth field: no concealment", "\nhw:0,0;48000;2;\n",
       [] { EXPECT_EQ(ConcealLoss, 0); }},
      {"concealment on with any nonzero fourth field", "\nhw:0,0;48000;2;7;\n",
       [] {
         EXPECT_EQ(OUT_CHANNELS, 2);
         // The fourth field works as a switch: the 7 in the file is stored as 1.
         EXPECT_EQ(ConcealLoss, 1);
       }},
      {"concealment 0 is off", "\nhw:0,0;16000;1;0;\n", [] { EXPECT_EQ(ConcealLoss, 0); }},
      {"the capture line has no concealment", "hw:0,0;16000;1;1;\n", [] { EXPECT_EQ(ConcealLoss, 0); }},
      {"gain 1 is off", skip3 + "\n1;\n",
       [] {
         EXPECT_EQ(onUsilMic, 0);
         EXPECT_DOUBLE_EQ(maxMic, 1.0);
       }},
      {"gain 0 is off", skip3 + "\n0;\n", [] { EXPECT_EQ(onUsilMic, 0); }},
      {"gain text without a number is off", skip3 + "\nloud;\n",
       [] {
         // Text without digits converts to 0.0, which then counts as a gain of 0, so amplification
         // is off and not left at an earlier value.
         EXPECT_EQ(onUsilMic, 0);
         EXPECT_DOUBLE_EQ(MicUsildouble, 0.0);
       }},
      {"vox alone keeps the threshold", skip3 + "\n\n1;\n",
       [] {
         EXPECT_EQ(VOX, 1);
         EXPECT_EQ(IN_POROG, 500);
       }},
      {"vox line without hang: per-block rule", skip3 + "\n\n1;800;\n",
       [] { EXPECT_EQ(VoxHang, 0); }},
      {"vox hang 0", skip3 + "\n\n1;800;0;\n", [] { EXPECT_EQ(VoxHang, 0); }},
      {"vox hang 600 after threshold", skip3 + "\n\n1;800;600; ms\r\n",
       [] {
         EXPECT_EQ(IN_POROG, 800);
         EXPECT_EQ(VoxHang, 600);
       }},
      {"hang without its ';' is not taken", skip3 + "\n\n1;800;600\n",
       [] { EXPECT_EQ(VoxHang, 0); }},
      {"pause line without time-out: no limit", skip3 + "\n\n\n\n300;\n",
       [] { EXPECT_EQ(TransmitTimeout, 0); }},
      {"time-out 120 s after the pause", skip3 + "\n\n\n\n300;120;\n",
       [] {
         EXPECT_EQ(PauseAfterTransmission, 300);
         EXPECT_EQ(TransmitTimeout, 120);
       }},
      {"time-out 0", skip3 + "\n\n\n\n0;0;\n", [] { EXPECT_EQ(TransmitTimeout, 0); }},
      {"time-out without its ';' is not taken", skip3 + "\n\n\n\n300;120\n",
       [] { EXPECT_EQ(TransmitTimeout, 0); }},
      {"band without its 'f' is ignored", skip3 + "\n\n\n34;\n", [] { EXPECT_EQ(Filter8000, 40); }},
      {"band with 'f'", skip3 + "\n\n\nf24;\n", [] { EXPECT_EQ(Filter8000, 24); }},
      {"empty lines keep defaults and positions", "\n\n\n\n\n\n\n\n\n1;2;3;\n",
       [] {
         EXPECT_EQ(pinPRM, 1);
         EXPECT_EQ(buttonPRM, 2);
         EXPECT_EQ(pinMINV, 3);
         EXPECT_STREQ(deviceIn, "hw:1,0");
       }},
      {"last line without line feed is skipped", "\n\n\n\n\n\n\n\n\n5;6;7;",
       [] {
         // The same tenth line without its line feed is dropped whole, although each field has its
         // ';'. The defaults 0, 8 and 0 stand, not 5, 6 and 7.
         EXPECT_EQ(pinPRM, 0);
         EXPECT_EQ(buttonPRM, 8);
         EXPECT_EQ(pinMINV, 0);
       }},
      {"a 200-character first line shifts later positions",
       std::string(126, 'a') + std::string(70, 'b') + "\n" + "9999;\n" + "21;\n",
       [] {
         // The reader takes at most 126 characters at a time. The 126 'a' are position 1, and the
         // 70 'b' with the line feed are position 2.
         EXPECT_STREQ(deviceIn, "hw:1,0");  // no ';' in either piece
         EXPECT_EQ(PORT_prm, 9999);         // the file's second line feeds position 3
         EXPECT_EQ(RooT, 21);
       }},
      {"line 9 names its device in the fourth field", skip3 + "\n\n\n\n\n17;7;1;/dev/hidraw0;\n",
       [] {
         EXPECT_STREQ(devicePRD, "/dev/hidraw0");
         EXPECT_EQ(pinDINV, 1);
         EXPECT_STREQ(devicePRM, "");
       }},
      {"line 10's device with a remark", skip3 + "\n\n\n\n\n\n3;9;0;gpiochip0; key\r\n",
       [] {
         EXPECT_STREQ(devicePRM, "gpiochip0");
         EXPECT_EQ(pinPRM, 3);
         EXPECT_STREQ(devicePRD, "");
       }},
      {"both lines name one device", skip3 + "\n\n\n\n\n1;2;0;/dev/hidraw1;\n3;0;1;/dev/hidraw1;\n",
       [] {
         EXPECT_STREQ(devicePRD, "/dev/hidraw1");
         EXPECT_STREQ(devicePRM, "/dev/hidraw1");
       }},
      {"three fields leave the side off", skip3 + "\n\n\n\n\n17;7;1;\n", [] { EXPECT_STREQ(devicePRD, ""); }},
      {"device without its ';' is not taken", skip3 + "\n\n\n\n\n17;7;1;/dev/hidraw0\n",
       [] { EXPECT_STREQ(devicePRD, ""); }},
      {"invert without its ;: no fourth field", skip3 + "\n\n\n\n\n\n3;9;0 gpiochip0;\n",
       [] {
         // The third field runs up to its ';', so "0 gpiochip0" is one field. It converts to 0 and
         // nothing is left over to be the device.
         EXPECT_EQ(buttonPRM, 9);
         EXPECT_STREQ(devicePRM, "");
       }},
      {"lines after the tenth are never read", "\n\n\n\n\n\n\n\n\n\n21;\n",
       [] { EXPECT_EQ(RooT, 26); }},
      {"numbers out of range do not overflow", "d;99999999999999999999;-99999999999999999999;\n",
       [] {
         EXPECT_EQ(IN_RATE, -1);  // LLONG_MAX, low 32 bits
         // The negative number stops at LLONG_MIN, whose low 32 bits are all zero.
         EXPECT_EQ(IN_CHANNELS, 0);
       }},
  };
  for (const Case& c : cases) {
    // The checks run inside lambdas, so the trace is what ties a failure to its case.
    SCOPED_TRACE(c.name);
    Read(c.content);
    c.check();
  }
}

TEST(Settings, LongFirstLineFeedsTwoPositions) {
  // The second piece of the long line is position 2: its fields set the output device.
  Read(std::string(126, 'x') + "out;48000;2;\n6930;\n");
  // The first piece is 126 'x' without a ';', so it sets no device. The rest of the same file line
  // is then read as the playback line, and 6930 on the file's second line becomes position 3, the
  // port.
  EXPECT_STREQ(deviceIn, "hw:1,0");
  EXPECT_STREQ(deviceOut, "out");
  EXPECT_EQ(OUT_RATE, 48000);
  EXPECT_EQ(PORT_prm, 6930);
}

TEST(Settings, PausePrintsItsLine) {
  EXPECT_EQ(Read("\n\n\n\n\n\n\n250;\n"), "Pause after transmission = 250 ms\n");
  EXPECT_EQ(Read("\n\n\n\n\n\n\n\n"), "");
  EXPECT_EQ(Read("\n\n\n\n\n\n\n300;120;\n"), "Pause after transmission = 300 ms\n")
      << "the time-out prints nothing of its own";
}

TEST(Settings, HostileContentIsHarmless) {
  std::string binary;
  // 37 is odd, so i * 37 runs through all 256 byte values every 256 steps. NUL, line feed and ';'
  // therefore turn up again and again at changing places.
  for (int i = 0; i < 5000; ++i) binary += static_cast<char>((i * 37) & 0xFF);
  std::string nuls(300, '\0');
  nuls += "\n;;;\n";
  std::string manyLines;
  // Lines of 0 to 299 semicolons give empty fields in every number, on both sides of the
  // 126-character piece.
  for (int i = 0; i < 5000; ++i) manyLines += std::string(i % 300, ';') + "\n";
  for (const std::string& content : {binary, nuls, manyLines, std::string(100000, 'z')}) {
    Read(content);
    // Whatever the content, the format must stay a code of the table and each device name must end
    // inside its array. A strlen equal to kDeviceNameSize would mean that the terminator did not
    // fit.
    EXPECT_TRUE(IsFormatCode(RooT));
    EXPECT_LT(strlen(deviceIn), static_cast<size_t>(kDeviceNameSize));
    EXPECT_LT(strlen(deviceOut), static_cast<size_t>(kDeviceNameSize));
    EXPECT_LT(strlen(devicePRD), static_cast<size_t>(kDeviceNameSize));
    EXPECT_LT(strlen(devicePRM), static_cast<size_t>(kDeviceNameSize));
  }
}

TEST(Settings, ConversionRules) {
  EXPECT_EQ(AtoiRule("  -42x"), -42);
  EXPECT_EQ(AtoiRule("+7"), 7);
  EXPECT_EQ(AtoiRule(""), 0);
  // 4294967297 is 2^32 + 1, and its low 32 bits are 1. The integer rule wraps where the range
  // checks on trailing fields refuse.
  EXPECT_EQ(AtoiRule("4294967297"), 1);
  EXPECT_DOUBLE_EQ(AtofRule(" 2.5e1;"), 25.0);
  EXPECT_DOUBLE_EQ(AtofRule("x"), 0.0);
}

// The trailing fields beyond the file's first form are judged whole: a value
// that cannot be meant is refused with a line naming the field, and the
// default stands.
TEST(Settings, OutOfRangeTrailingFieldsAreRefused) {
  const std::string pause = "\n\n\n\n\n\n\n";  // line 8 follows
  const std::string vox = "\n\n\n\n\n";        // line 6 follows
  struct RangeCase {
    const char* name;
    std::string content;
    // The values expected after reading. A refused or missing field shows its default here: hang
    // 0, time-out 0, reset 3.
    int32_t hangMs, timeoutS, resetS;
    std::string printed;  // after the pause line, when line 8 is there
  };
  const std::string pauseLine = "Pause after transmission = 0 ms\n";
  // Both ends of a range are allowed: 10000 ms, 3600 s and 60 s are taken. The value is judged
  // before it is narrowed to 32 bits, since 4294967297 would otherwise pass as 1 s. Twenty nines
  // stop at 9223372036854775807, the number then printed.
  const RangeCase cases[] = {
      {"hang that never ends", vox + "1;800;2147483647;\n", 0, 0, 3,
       "init.ini line 6: hang 2147483647 ms refused (0 to 10000 ms), using 0 ms\n"},
      {"negative hang", vox + "1;800;-20;\n", 0, 0, 3,
       "init.ini line 6: hang -20 ms refused (0 to 10000 ms), using 0 ms\n"},
      {"longest hang", vox + "1;800;10000;\n", 10000, 0, 3, ""},
      {"time-out that wraps to 1 s", pause + "0;4294967297;\n", 0, 0, 3,
       pauseLine + "init.ini line 8: time-out 4294967297 s refused (0 to 3600 s), using 0 s\n"},
      {"time-out that wraps to no limit", pause + "0;2147483648;\n", 0, 0, 3,
       pauseLine + "init.ini line 8: time-out 2147483648 s refused (0 to 3600 s), using 0 s\n"},
      {"negative time-out", pause + "0;-5;\n", 0, 0, 3,
       pauseLine + "init.ini line 8: time-out -5 s refused (0 to 3600 s), using 0 s\n"},
      {"an hour", pause + "0;3600;\n", 0, 3600, 3, pauseLine},
      {"reset time", pause + "0;120;10;\n", 0, 120, 10, pauseLine},
      {"reset time at its ends", pause + "0;120;60;\n", 0, 120, 60, pauseLine},
      {"reset time 0", pause + "0;120;0;\n", 0, 120, 3,
       pauseLine + "init.ini line 8: time-out reset 0 s refused (1 to 60 s), using 3 s\n"},
      {"reset time of a day", pause + "0;120;86400;\n", 0, 120, 3,
       pauseLine + "init.ini line 8: time-out reset 86400 s refused (1 to 60 s), using 3 s\n"},
      {"a refused time-out still reads the reset time", pause + "0;99999999999999999999;5;\n", 0, 0, 5,
       pauseLine + "init.ini line 8: time-out 9223372036854775807 s refused (0 to 3600 s), using 0 s\n"},
      {"reset without its ';' is not taken", pause + "0;120;10\n", 0, 120, 3, pauseLine},
  };
  for (const RangeCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Read(c.content), c.printed);
    EXPECT_EQ(VoxHang, c.hangMs);
    EXPECT_EQ(TransmitTimeout, c.timeoutS);
    EXPECT_EQ(TransmitTimeoutReset, c.resetS);
  }
}

TEST(Settings, FormatLineCarriesTheOpusFields) {
  const std::string skip3 = "\n\n\n";
  const struct {
    const char* name;
    std::string content;
    int32_t format, bitrate, loss, complexity;
    std::string printed;
  } cases[] = {
      {"the code alone: the defaults", skip3 + "28;\n", 28, 24, 10, 5, ""},
      {"all three", skip3 + "28;32;5;10;\n", 28, 32, 5, 10, ""},
      {"FEC off, the lowest rate", skip3 + "28;6;0;0;\n", 28, 6, 0, 0, ""},
      {"another format keeps them for nothing", skip3 + "26;16;\n", 26, 16, 10, 5, ""},
      {"too high a rate", skip3 + "28;65;\n", 28, 24, 10, 5,
       "init.ini line 4: Opus bitrate 65 kbit/s refused (6 to 64 kbit/s), using 24 kbit/s\n"},
      {"a loss over 100 %", skip3 + "28;24;101;\n", 28, 24, 10, 5,
       "init.ini line 4: Opus expected loss 101 % refused (0 to 100 %), using 10 %\n"},
      {"complexity 11", skip3 + "28;24;10;11;\n", 28, 24, 10, 5,
       "init.ini line 4: Opus complexity 11 refused (0 to 10), using 5\n"},
      {"without its ';' not taken", skip3 + "28;32\n", 28, 24, 10, 5, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Read(c.content), c.printed);
    EXPECT_EQ(RooT, c.format);
    // The cases use only codes 28 and 26, so any code other than 28 must carry the name of 26.
    EXPECT_STREQ(FormatName(RooT), c.format == 28 ? "OPUS_16000" : "WAV_8000_G711");
    EXPECT_EQ(OpusBitrate, c.bitrate);
    EXPECT_EQ(OpusLoss, c.loss);
    EXPECT_EQ(OpusComplexity, c.complexity);
  }
}

// Field 5 sits behind the concealment field, and an empty field 4 still holds its place: in
// "2;;1;" the 1 is field 5.
TEST(Settings, PlaybackLineFieldFiveTurnsTheAdaptiveJitterBufferOn) {
  const struct {
    const char* content;
    int32_t adapt;
  } cases[] = {
      {"\nhw:2,0;48000;2;\n", 0},         // the three fields alone: off
      {"\nhw:2,0;48000;2;;1;\n", 1},      // empty fourth field
      {"\nhw:2,0;48000;2;0;7;\n", 1},     // any nonzero value
      {"\nhw:2,0;48000;2;;0;\n", 0},
      {"\nhw:2,0;48000;2;;1\n", 0},       // without its ';' not taken
      {"hw:2,0;48000;2;;1;\n", 0},        // line 1 has no such field
  };
  for (const auto& c : cases) {
    Read(c.content);
    EXPECT_EQ(JitterAdapt, c.adapt) << c.content;
  }
  // Reads the line with the empty fourth field once more to show that the three fields before it
  // are still set.
  Read("\nhw:2,0;48000;2;;1;\n");
  EXPECT_STREQ(deviceOut, "hw:2,0");
  EXPECT_EQ(OUT_RATE, 48000);
  EXPECT_EQ(OUT_CHANNELS, 2);
}
