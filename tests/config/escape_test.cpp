// Echoed configuration text: control bytes escaped, printable UTF-8 kept.
#include <gtest/gtest.h>

#include <string>

#include "shared/escape.h"

TEST(Escaped, Cases) {
  struct Case {
    std::string text, shown;
  };
  const Case cases[] = {
      {"hw:1,0", "hw:1,0"},
      {"plug:\"dmix\" 100%", "plug:\"dmix\" 100%"},
      {"\x1b[2Jhw", "\\x1b[2Jhw"},
      {"a\tb\rc\nd\x7f", "a\\x09b\\x0dc\\x0ad\\x7f"},
      {"K\xc3\xbc" "che \xe2\x82\xac \xf0\x9f\x93\xbb", "K\xc3\xbc" "che \xe2\x82\xac \xf0\x9f\x93\xbb"},
      {"\xc2\x9b" "31m", "\\xc2\\x9b31m"},            // CSI as a UTF-8 C1 character
      {"\x9b" "31m", "\\x9b31m"},                      // CSI as a lone byte
      {"\xc3(\xe2\x82", "\\xc3(\\xe2\\x82"},           // cut or broken characters
      {"\xc2\xa0\xff", "\xc2\xa0\\xff"},
  };
  for (const Case& c : cases) {
    char out[EscapedSize(64)];
    EXPECT_EQ(std::string(Escaped(c.text.c_str(), out, sizeof out)), c.shown) << c.shown;
  }
}

TEST(Escaped, CutWholeToTheBuffer) {
  char out[8];
  EXPECT_STREQ(Escaped("ab\x1b\x1b", out, sizeof out), "ab\\x1b");  // never half an escape
  EXPECT_STREQ(Escaped("abcdefghij", out, sizeof out), "abcdefg");
  char small[1];
  EXPECT_STREQ(Escaped("\x01", small, sizeof small), "");
}
