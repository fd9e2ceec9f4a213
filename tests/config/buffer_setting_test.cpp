// init.ini lines 1 and 2: the optional device buffer field in milliseconds.
#include <gtest/gtest.h>

#include <string>

#include "config/settings.h"
#include "read_text.h"

// Line 1 field 4 sets the capture buffer, line 2 field 6 the playback buffer;
// a value outside 40 to 200 ms is refused with a line and the default (0) stands.
TEST(BufferSetting, DeviceLinesTakeTheBufferInMilliseconds) {
  const struct {
    const char* name;
    std::string content;
    int32_t inMs, outMs;
    std::string printed;
  } cases[] = {
      {"lines of the first form", "hw:1,0;48000;2;\nhw:1,0;48000;2;\n", 0, 0, ""},
      {"capture 60 ms", "hw:1,0;48000;2;60;\n", 60, 0, ""},
      {"playback 80 ms after conceal and adapt", "\nhw:1,0;44100;2;1;1;80;\n", 0, 80, ""},
      {"playback with empty conceal and adapt", "\nhw:1,0;16000;1;;;40;\n", 0, 40, ""},
      {"both at the ends of the range", "hw:1,0;16000;1;40;\nhw:1,0;16000;1;0;0;200;\n", 40, 200,
       ""},
      {"without its ';' not taken", "hw:1,0;48000;2;60\nhw:1,0;48000;2;0;0;60\n", 0, 0, ""},
      {"one block is too short", "hw:1,0;48000;2;20;\n", 0, 0,
       "init.ini line 1: buffer 20 ms refused (40 to 200 ms), using the default buffer\n"},
      {"zero is refused too", "\nhw:1,0;48000;2;0;0;0;\n", 0, 0,
       "init.ini line 2: buffer 0 ms refused (40 to 200 ms), using the default buffer\n"},
      {"a second is too long", "\nhw:1,0;48000;2;0;0;1000;\n", 0, 0,
       "init.ini line 2: buffer 1000 ms refused (40 to 200 ms), using the default buffer\n"},
      {"a number that wraps to 60", "hw:1,0;48000;2;4294967356;\n", 0, 0,
       "init.ini line 1: buffer 4294967356 ms refused (40 to 200 ms), using the default buffer\n"},
      {"line 1 without channels reads no buffer", "hw:1,0;48000;\n", 0, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Read(c.content), c.printed);
    EXPECT_EQ(InBufferMs, c.inMs);
    EXPECT_EQ(OutBufferMs, c.outMs);
  }
  ResetSettings();
}
