// init.ini line 11: the key file, its mode and the member name; files of ten lines stay open.
#include <gtest/gtest.h>

#include <string>

#include "config/settings.h"
#include "read_text.h"
#include "tempdir.h"

namespace {

const std::string kTenLines =
    "hw:1,0;16000;1;\nhw:1,0;16000;1;\n6927;\n26;\n0;\n0;500;\nf40;\n0;\n0;7;0;\n0;8;0;\n";

struct KeyLineCase {
  // Becomes part of the GoogleTest test name, so it must be unique and hold only letters, digits
  // and underscores.
  const char* name;
  std::string line11;  // empty: the file has ten lines
  // Stays empty when the line is not taken, as when its ';' or its line feed is lacking.
  const char* keyFile;
  // 1 is authenticate and 2 is encrypt; 2 also stands when the mode is absent or refused.
  int32_t mode;
  const char* printed;
  // The default lets the cases that expect no member name leave this field out.
  const char* member = "";
};

class KeyLine : public testing::TestWithParam<KeyLineCase> {};

}  // namespace

TEST_P(KeyLine, PathAndMode) {
  const KeyLineCase& c = GetParam();
  const std::string printed = Read(kTenLines + c.line11);
  EXPECT_STREQ(keyFile, c.keyFile);
  EXPECT_EQ(keyMode, c.mode);
  EXPECT_STREQ(keyName, c.member);
  // The whole output is compared, so a case with an empty printed also proves that no message
  // appeared.
  EXPECT_EQ(printed, std::string("Pause after transmission = 0 ms\n") + c.printed);  // line 8's
}

INSTANTIATE_TEST_SUITE_P(
    Lines, KeyLine,
    testing::Values(
        KeyLineCase{"ten_lines", "", "", 2, ""},
        KeyLineCase{"encrypt", "/etc/ptt/key;encrypt;\n", "/etc/ptt/key", 2, ""},
        KeyLineCase{"authenticate", "/etc/ptt/key;authenticate;\n", "/etc/ptt/key", 1, ""},
        KeyLineCase{"no_mode_field", "/etc/ptt/key;\n", "/etc/ptt/key", 2, ""},
        KeyLineCase{"unknown_mode", "/etc/ptt/key;secret;\n", "/etc/ptt/key", 2,
                    "init.ini line 11: key mode secret refused (authenticate or encrypt), using encrypt\n"},
        KeyLineCase{"empty_path", ";encrypt;\n", "", 2, ""},
        // A remark after line 10 in a file from before keys: not a key file.
        KeyLineCase{"old_remark", "Each field ends with ';'. More;\n", "", 2,
                    "init.ini line 11: no key file (its field 1 is not an absolute path), line ignored\n"},
        KeyLineCase{"relative_path", "ptt/key;encrypt;\n", "", 2,
                    "init.ini line 11: no key file (its field 1 is not an absolute path), line ignored\n"},
        KeyLineCase{"no_semicolon", "/etc/ptt/key\n", "", 2, ""},
        KeyLineCase{"no_line_feed", "/etc/ptt/key;encrypt;", "", 2, ""},
        KeyLineCase{"member", "/etc/ptt/key;encrypt;K1ABC/P;\n", "/etc/ptt/key", 2, "", "K1ABC/P"},
        KeyLineCase{"empty_name", "/etc/ptt/key;authenticate;;\n", "/etc/ptt/key", 1, ""},
        KeyLineCase{"bad_name", "/etc/ptt/key;encrypt;K1 ABC;\n", "/etc/ptt/key", 2,
                    "init.ini line 11: member name K1 ABC refused (1-16 letters, digits, - and /), "
                    "the hello names nobody\n"},
        KeyLineCase{"long_name", "/etc/ptt/key;encrypt;ABCDEFGHIJKLMNOPQ;\n", "/etc/ptt/key", 2,
                    "init.ini line 11: member name ABCDEFGHIJKLMNOPQ refused (1-16 letters, "
                    "digits, - and /), the hello names nobody\n"}),
    [](const testing::TestParamInfo<KeyLineCase>& info) { return std::string(info.param.name); });
