// init.ini line 12: monitored entries with their priorities, the current entry's priority, the hold.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/settings.h"
#include "read_text.h"

namespace {

const std::string kElevenLines =
    "hw:1,0;16000;1;\nhw:1,0;16000;1;\n6927;\n26;\n0;\n0;500;\nf40;\n0;\n0;7;0;\n0;8;0;\n\n";

struct MonitorLineCase {
  const char* name;
  std::string line12;  // empty: the file has eleven lines
  // The accepted entries in the order of the line; refused ones leave no hole, and those past the
  // eighth are ignored.
  std::vector<MonitorSetting> monitors;
  // A field "c:2" sets current to 2 and takes no place in the list; a last field without a colon
  // is the hold in seconds.
  int32_t current, hold;
  const char* printed;
};

class MonitorLine : public testing::TestWithParam<MonitorLineCase> {};

}  // namespace

TEST_P(MonitorLine, EntriesPrioritiesAndHold) {
  const MonitorLineCase& c = GetParam();
  const std::string printed = Read(kElevenLines + c.line12);
  // Asserted, not just expected: with a wrong count the loop below would compare entries that the
  // line never set.
  ASSERT_EQ(MonitorListCount, static_cast<int32_t>(c.monitors.size()));
  for (size_t i = 0; i < c.monitors.size(); ++i) {
    EXPECT_EQ(MonitorList[i].entry, c.monitors[i].entry) << i;
    EXPECT_EQ(MonitorList[i].priority, c.monitors[i].priority) << i;
  }
  EXPECT_EQ(CurrentPriority, c.current);
  // A refused hold does not undo the entries before it: "1:1;4000;" keeps entry 1 and falls back
  // to 10 s.
  EXPECT_EQ(MonitorHoldS, c.hold);
  EXPECT_EQ(printed, std::string("Pause after transmission = 0 ms\n") + c.printed);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, MonitorLine,
    testing::Values(
        MonitorLineCase{"eleven_lines", "", {}, kCurrentPriorityDefault, kMonitorHoldDefaultS, ""},
        MonitorLineCase{"two_entries", "2:1;5:3;\n", {{2, 1}, {5, 3}}, kCurrentPriorityDefault, 10, ""},
        MonitorLineCase{"current_and_hold", "1:1;c:2;3:5;20;\n", {{1, 1}, {3, 5}}, 2, 20, ""},
        MonitorLineCase{"hold_zero", "1:1;0;\n", {{1, 1}}, kCurrentPriorityDefault, 0, ""},
        MonitorLineCase{"hold_refused", "1:1;4000;\n", {{1, 1}}, kCurrentPriorityDefault, 10,
                        "init.ini line 12: hold 4000 s refused (0 to 3600 s), using 10 s\n"},
        MonitorLineCase{"bad_fields", "1:0;x:2;100:1;2:;4:7;\n", {{4, 7}}, kCurrentPriorityDefault, 10,
                        "init.ini line 12: monitor \"1:0\" refused (ENTRY:PRIORITY, entry 0 to 99, priority 1 to 99)\n"
                        "init.ini line 12: monitor \"x:2\" refused (ENTRY:PRIORITY, entry 0 to 99, priority 1 to 99)\n"
                        "init.ini line 12: monitor \"100:1\" refused (ENTRY:PRIORITY, entry 0 to 99, priority 1 to 99)\n"
                        "init.ini line 12: monitor \"2:\" refused (ENTRY:PRIORITY, entry 0 to 99, priority 1 to 99)\n"},
        MonitorLineCase{"too_many", "1:1;2:1;3:1;4:1;5:1;6:1;7:1;8:1;9:1;\n",
                        {{1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1}, {6, 1}, {7, 1}, {8, 1}},
                        kCurrentPriorityDefault, 10,
                        "init.ini line 12: more than 8 monitored channels, entry 9 ignored\n"},
        MonitorLineCase{"no_line_feed", "2:1;", {}, kCurrentPriorityDefault, 10, ""},
        // Remarks of files from before monitors: a remark without ';' is no field at all.
        MonitorLineCase{"old_remark", "See pttclient(5) for the lines; more: here;\n", {}, kCurrentPriorityDefault,
                        10, "init.ini line 12: no monitored channels (its field 1 is not ENTRY:PRIORITY), line ignored\n"},
        MonitorLineCase{"remark_without_semicolon", "Text after a line's fields is a remark\n", {},
                        kCurrentPriorityDefault, 10, ""}),
    [](const testing::TestParamInfo<MonitorLineCase>& info) { return std::string(info.param.name); });
