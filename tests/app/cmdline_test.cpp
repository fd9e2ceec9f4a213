// The command line: what each argument list asks for and what is printed.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "app/cmdline.h"

namespace {

// Puts the program name in front as argv[0], so the case tables hold only the real arguments and
// an empty list becomes argc 1. The vector is a copy, so the tables stay unchanged. No null
// pointer ends the array, so argc alone bounds the reading.
CommandLine Read(std::vector<const char*> args) {
  args.insert(args.begin(), "pttclient");
  return ReadCommandLine(static_cast<int>(args.size()), args.data());
}

struct Answer {
  int status;
  std::string out, err;
};

std::string Contents(FILE* file) {
  // Writing left the position at the end of the file; without going back to the start the text
  // would read as empty.
  rewind(file);
  std::string text;
  // An int, because a char could not tell EOF from the byte 0xFF.
  for (int c; (c = fgetc(file)) != EOF;) text += static_cast<char>(c);
  // Closing also deletes a tmpfile, so the caller must not use the handle again.
  fclose(file);
  return text;
}

Answer AnswerTo(CommandLine what) {
  FILE* out = tmpfile();
  FILE* err = tmpfile();
  const int status = AnswerCommandLine(what, out, err);
  return {status, Contents(out), Contents(err)};
}

}  // namespace

TEST(CommandLine, OnlyALoneHelpOrVersionIsTaken) {
  const struct {
    std::vector<const char*> args;
    CommandLine expected;
  } cases[] = {
      {{}, CommandLine::kRun},
      {{"--help"}, CommandLine::kHelp},
      {{"--version"}, CommandLine::kVersion},
      {{"--release-outputs"}, CommandLine::kReleaseOutputs},
      {{"--release-outputs", "init.ini"}, CommandLine::kRefuse},
      {{"--check"}, CommandLine::kCheck},
      {{"--check", "init.ini"}, CommandLine::kRefuse},
      {{"-h"}, CommandLine::kRefuse},
      {{"--HELP"}, CommandLine::kRefuse},
      {{"--help", "--version"}, CommandLine::kRefuse},
      {{"--version", "x"}, CommandLine::kRefuse},
      {{"init.ini"}, CommandLine::kRefuse},
      {{""}, CommandLine::kRefuse},
  };
  for (const auto& c : cases) {
    std::string shown;
    // The brackets make an empty argument visible: {""} is shown as [], the empty list as nothing.
    for (const char* a : c.args) shown += std::string("[") + a + "]";
    EXPECT_EQ(Read(c.args), c.expected) << shown;
  }
}

TEST(CommandLine, AnswersAndExitStatuses) {
  const Answer help = AnswerTo(CommandLine::kHelp);
  EXPECT_EQ(help.status, 0);
  // rfind from position 0 can match only at the very start, so this is a prefix test and more help
  // text may follow.
  EXPECT_EQ(help.out.rfind("Usage: pttclient [--help | --version | --release-outputs | --check]\n", 0), 0u) << help.out;
  EXPECT_NE(help.out.find("init.ini"), std::string::npos);
  EXPECT_EQ(help.err, "");

  const Answer version = AnswerTo(CommandLine::kVersion);
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "pttclient " PTT_VERSION "\n");

  const Answer refused = AnswerTo(CommandLine::kRefuse);
  EXPECT_EQ(refused.status, 2);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, "Usage: pttclient [--help | --version | --release-outputs | --check]\n");

  // -1 stands apart from the exit statuses 0 and 2 above: these three requests are not settled by
  // printing an answer.
  EXPECT_EQ(AnswerTo(CommandLine::kRun).status, -1);
  EXPECT_EQ(AnswerTo(CommandLine::kReleaseOutputs).status, -1);  // carried out by main
  EXPECT_EQ(AnswerTo(CommandLine::kCheck).status, -1);
}
