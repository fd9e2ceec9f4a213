// The recorder's decisions in-process: its options, the byte ranges it
// answers, the file names a request may name, and the channels it records.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "core/options.h"
#include "record/record.h"
#include "tempdir.h"

namespace {

// Calls the recorder's functions directly, without a relay process or sockets, mostly with tables
// of inputs and expected results. Parse puts the program name in front, as the option parser
// expects an argv, and sends the error messages to /dev/null. The last test starts and stops the
// real recorder in a temporary folder; its state is global to the process, so it has to be stopped
// before the test ends.
RelayParse Parse(std::vector<const char*> args, RelayOptions& options) {
  args.insert(args.begin(), "pttrelay");
  FILE* err = fopen("/dev/null", "w");
  const RelayParse result =
      RelayParseOptions(static_cast<int>(args.size()), const_cast<char* const*>(args.data()), options, err);
  fclose(err);
  return result;
}

TEST(RelayRecord, OptionsAreReadOrRefused) {
  struct Case {
    std::vector<const char*> args;
    RelayParse result;
  };
  // The refused cases cover a missing value, an option without --record, an empty list item, a
  // channel above 255, zero limits, trailing characters and an unknown option. The word "all" is
  // accepted for --record-keyed but not for --record-channels.
  const Case cases[] = {
      {{"--record", "/tmp/r"}, kParseRun},
      {{"--record", "/tmp/r", "--record-channels", "9,12", "--record-keyed", "all"}, kParseRun},
      {{"--record", "/tmp/r", "--record-keep", "30", "--record-max-mb", "0.5"}, kParseRun},
      {{"--record"}, kParseError},
      {{"--record-channels", "9"}, kParseError},  // without --record
      {{"--record", "/tmp/r", "--record-channels", "9,"}, kParseError},
      {{"--record", "/tmp/r", "--record-channels", "256"}, kParseError},
      {{"--record", "/tmp/r", "--record-channels", "all"}, kParseError},
      {{"--record", "/tmp/r", "--record-keyed", "-1"}, kParseError},
      {{"--record", "/tmp/r", "--record-keep", "0"}, kParseError},
      {{"--record", "/tmp/r", "--record-max-mb", "0"}, kParseError},
      {{"--record", "/tmp/r", "--record-max-mb", "1x"}, kParseError},
      {{"--recordings", "/tmp/r"}, kParseError},
  };
  for (const Case& c : cases) {
    // Fresh for each case, so no option of an earlier one is carried over.
    RelayOptions options;
    EXPECT_EQ(Parse(c.args, options), c.result) << c.args[0] << " " << c.args.size();
  }
  RelayOptions options;
  ASSERT_EQ(Parse({"--record", "/tmp/r", "--record-channels", "9,12", "--record-keyed", "12",
                   "--record-keep", "30", "--record-max-mb", "0.5"},
                  options),
            kParseRun);
  EXPECT_STREQ(options.record.dir, "/tmp/r");
  // Records that --record-channels was given, which turns the choice from all channels into a
  // list.
  EXPECT_TRUE(options.record.anyNamed);
  EXPECT_TRUE(options.record.channel[9] && options.record.channel[12] && !options.record.channel[10]);
  EXPECT_TRUE(options.record.keyed[12] && !options.record.keyed[9]);
  EXPECT_EQ(options.record.keepDays, 30);
  // A megabyte is 1000000 bytes here, not 1048576, so 0.5 gives 500000.
  EXPECT_EQ(options.record.maxBytes, 500000);
}

TEST(RelayRecord, RangesOfAFile) {
  struct Case {
    const char* header;
    int64_t size;
    int result;
    int64_t first, last;
  };
  // Result 1 is a part of the file, 0 the whole file and -1 a range that cannot be met. An end
  // past the file is cut, so 900-5000 of 1000 bytes gives 900 to 999, and -100 means the last 100
  // bytes. Malformed, reversed or multiple ranges are ignored and give the whole file. In an empty
  // file even "bytes=0-" cannot be met.
  const Case cases[] = {
      {nullptr, 1000, 0, 0, 999},          {"bytes=0-", 1000, 1, 0, 999},
      {"bytes=100-199", 1000, 1, 100, 199}, {"bytes=900-5000", 1000, 1, 900, 999},
      {"bytes=-100", 1000, 1, 900, 999},   {"bytes=-5000", 1000, 1, 0, 999},
      {"bytes=1000-", 1000, -1, 0, 999},   {"bytes=-0", 1000, -1, 0, 999},
      {"bytes=5-2", 1000, 0, 0, 999},      {"bytes=0-1,5-9", 1000, 0, 0, 999},
      {"items=0-5", 1000, 0, 0, 999},      {"bytes=x-5", 1000, 0, 0, 999},
      {"bytes=0-", 0, -1, 0, -1},
  };
  for (const Case& c : cases) {
    // A value that no case expects, so an output left unset is noticed.
    int64_t first = -7, last = -7;
    EXPECT_EQ(RecordParseRange(c.header, c.size, &first, &last), c.result)
        << (c.header ? c.header : "none");
    // With -1 the outputs are not checked, and the table's numbers in those rows have no meaning.
    if (c.result >= 0) {
      EXPECT_EQ(first, c.first) << c.header;
      EXPECT_EQ(last, c.last) << c.header;
    }
  }
}

TEST(RelayRecord, OnlyTheRecordersOwnNamesReachTheFolder) {
  struct Case {
    const char* name;
    bool valid;
  };
  // Only a complete name of a recording or of a day's index passes. Unfinished .part files, any
  // slash or percent sign, an empty talker and a channel of four digits are refused, so a request
  // cannot leave the folder.
  const Case cases[] = {
      {"20261218-031504.249-c1-s1.opus", true},
      {"20261218-031504.249-c255-Anna_B-2.opus", true},
      {"2026-12-18.jsonl", true},
      {"20261218-031504.249-c1-s1.opus.part", false},
      {"../20261218-031504.249-c1-s1.opus", false},
      {"20261218-031504.249-c1-s1.opus/..", false},
      {"20261218-031504.249-c1-../x.opus", false},
      {"20261218-031504.249-c1-.opus", false},
      {"20261218-031504.249-c1234-s1.opus", false},
      {"20261218-031504.249-c1-s1%2f.opus", false},
      {"2026-12-18.jsonl.bak", false},
      {"", false},
      {".", false},
  };
  for (const Case& c : cases) EXPECT_EQ(RecordFileNameValid(c.name), c.valid) << c.name;
}

// A keyed channel is recorded only when --record-keyed names it.
TEST(RelayRecord, KeyedChannelsOnlyWhenNamed) {
  TempDir dir;
  const std::string folder = dir.File("rec");
  RecordConfig config;
  // Only the pointer is stored in the config, so `folder` has to outlive it.
  config.dir = folder.c_str();
  config.keyed[3] = true;
  FILE* log = fopen("/dev/null", "w");
  // Five channels, of which the callback calls 2, 3 and 4 keyed; only 3 is named above, so 2 and 4
  // must stay out.
  ASSERT_TRUE(RecordStart(config, 5, [](int c) { return c >= 2; }, log));
  EXPECT_TRUE(RecordOn());
  // The entries not listed are false, so the loop also checks that no channel beyond the five is
  // marked.
  const bool expected[kRelayMaxChannels] = {true, true, false, true, false};
  for (int c = 0; c < kRelayMaxChannels; ++c) EXPECT_EQ(gRecordChannel[c], expected[c]) << c;
  std::string recent;
  RecordRenderRecent(recent, 10);
  EXPECT_EQ(recent, "{\"recorded\":[0,1,3],\"transmissions\":[]}\n");
  // Stopped before the log is closed, as the recorder was given that stream.
  RecordStop();
  EXPECT_FALSE(RecordOn());
  fclose(log);
}

}  // namespace
