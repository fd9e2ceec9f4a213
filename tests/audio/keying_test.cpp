// When transmissions start and end: the voice switch's hang time and the transmit time-out, block by block.
#include "audio/keying.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "app/console.h"
#include "audio/capture.h"
#include "capture_state.h"
#include "config/settings.h"
#include "shared/runstate.h"

namespace {

constexpr int16_t kLoud = 4000;   // block peak of speech, above the threshold
constexpr int16_t kQuiet = 120;   // a gap between words
// The block generators below lie well on either side of this value: 120 for quiet, 4000 for loud.
// A peak equal to the threshold already counts as loud.
constexpr int kThreshold = 500;

// Expands "L3 q2" into "LLLqq".
std::string Runs(const std::string& spec) {
  std::istringstream in(spec);
  std::string out;
  // The first character is repeated by the number after it, so the same notation serves for
  // microphone blocks and for the expected sent pattern. A run without a number makes stoul throw.
  for (std::string run; in >> run;) out += std::string(std::stoul(run.substr(1)), run[0]);
  return out;
}

// One case: the blocks the microphone gives (L loud, q quiet, h loud while
// reception holds the transmission back), what is sent (# sent, . not) and
// every line printed.
struct KeyingCase {
  const char* name;
  int32_t vox;
  // Quiet time tolerated before the voice switch ends a transmission. Blocks last 20 ms, so 600
  // covers 30 quiet blocks.
  int32_t hangMs;
  int32_t timeoutS;
  // With vox 0 this request alone keeps quiet blocks going out. No PRD line is expected then,
  // because the flag is already set when the first block arrives.
  int32_t prdAtStart;  // the console's request
  const char* blocks;
  const char* sent;
  std::string printed;
};

// The text contains the limit, so it fits only cases that run with a time-out of 2.
const std::string kTimeoutLine = "transmission ended by the 2 s time-out\n";

// A sentence: words of 200 to 400 ms with gaps of 100 to 300 ms, then silence.
const char* const kSentence = "q5 L10 q5 L15 q10 L20 q15 L10 q5 L12 q8 L20 q50";

}  // namespace

TEST(Keying, HangAndTimeoutThroughTheCaptureDecision) {
  const std::string sentence = kSentence;
  // Hang 60 shows the boundary: three quiet blocks make 60 ms and are still sent, the fourth makes
  // 80 ms, ends the transmission and is not sent. For the sentence with hang 600, 130 blocks up to
  // the last word plus 30 of hang give 160 sent.
  const KeyingCase cases[] = {
      {"hang 0: each block decides", 1, 0, 0, 0, "q1 L5 q1 L3 q2 L1", ".1 #5 .1 #3 .2 #1",
       "PRD\nPRM\nPRD\nPRM\nPRD\n"},
      {"hang 0: a sentence keys up at every word", 1, 0, 0, 0, kSentence,
       ".5 #10 .5 #15 .10 #20 .15 #10 .5 #12 .8 #20 .50",
       "PRD\nPRM\nPRD\nPRM\nPRD\nPRM\nPRD\nPRM\nPRD\nPRM\nPRD\nPRM\n"},
      {"hang 600: a sentence is one transmission", 1, 600, 0, 0, kSentence,
       ".5 #160 .20", "PRD\nPRM\n"},
      {"hang 60: gaps longer than the hang end it", 1, 60, 0, 0, "L2 q3 L2 q4 L1",
       "#2 #3 #2 #3 .1 #1", "PRD\nPRM\nPRD\n"},
      {"no time-out: no limit", 1, 0, 0, 0, "L300", "#300", "PRD\n"},
      {"time-out 2 s: ends after 2 s and waits for a quiet block", 1, 0, 2, 0, "L150 q1 L10",
       "#100 .50 .1 #10", ("PRD\nPRM\n" + kTimeoutLine + "PRD\n")},
      {"time-out 2 s, hang 600: released only by 600 ms of quiet", 1, 600, 2, 0,
       "L110 q20 L5 q31 L5 q1", "#100 .10 .20 .5 .31 #5 #1",
       ("PRD\nPRM\n" + kTimeoutLine + "PRD\n")},
      {"time-out 2 s: held-back blocks do not count", 1, 0, 2, 0, "L50 h30 L60",
       "#50 .30 #50 .10", ("PRD\nPRM\n" + kTimeoutLine)},
      {"time-out 2 s: a new transmission counts from 0", 1, 0, 2, 0, "L99 q1 L99",
       "#99 .1 #99", "PRD\nPRM\nPRD\n"},
      {"time-out 2 s on the console's request", 0, 0, 2, 1, "q120", "#100 .20",
       ("PRM\n" + kTimeoutLine)},
  };
  for (const KeyingCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share global state and some end while still keyed, so the reset has to come before
    // the case's own settings and request.
    FreshCaptureState();
    VOX = c.vox;
    IN_POROG = kThreshold;
    VoxHang = c.hangMs;
    TransmitTimeout = c.timeoutS;
    RooT = 21;
    Set(P_Prd, c.prdAtStart);
    std::string sent;
    testing::internal::CaptureStdout();
    for (char block : Runs(c.blocks)) {
      CaptureBuffer buffer{};
      for (int i = 0; i < kFrameSamples; ++i) buffer.samples[i] = (i % 2 ? -1 : 1) * kQuiet;
      // One loud sample is enough, since the switch judges the block's peak and not its average.
      // Held-back blocks are loud too, which shows that reception and not silence stops them.
      if (block != 'q') buffer.samples[77] = kLoud;
      Set(P_Prm, block == 'h' ? 1 : 0);
      sent += CaptureBlock(buffer, 16000, 1) > 0 ? '#' : '.';
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed);
    EXPECT_EQ(sent, Runs(c.sent));
  }
}

TEST(Keying, VoxBlockAlone) {
  struct Case {
    const char* name;
    int peak;
    int32_t hangMs;
    bool keyed;
    // Set after a time-out: loud blocks key nothing until the quiet has outlasted the hang.
    // VoxBlock clears it through its reference argument.
    bool locked;
    int32_t quietBefore;
    KeyChange change;
    bool lockedAfter;
    int32_t quietAfter;
  } const cases[] = {
      {"threshold reached keys on", 500, 0, false, false, 0, KeyChange::kOn, false, 0},
      {"one below ends at once with hang 0", 499, 0, true, false, 0, KeyChange::kOff, false, 0},
      {"below, within the hang", 499, 600, true, false, 580, KeyChange::kNone, false, 600},
      {"below, past the hang", 499, 600, true, false, 600, KeyChange::kOff, false, 0},
      {"loud restarts the hang", 900, 600, true, false, 580, KeyChange::kNone, false, 0},
      {"quiet while not keyed counts nothing", 10, 600, false, false, 0, KeyChange::kNone, false, 0},
      {"locked: loud keys nothing", 900, 0, false, true, 0, KeyChange::kNone, true, 0},
      {"locked: quiet past the hang releases, keys nothing", 10, 600, false, true, 600,
       KeyChange::kNone, false, 0},
      {"locked: quiet within the hang", 10, 600, false, true, 0, KeyChange::kNone, true, 20},
  };
  for (const auto& c : cases) {
    // The count starts just below or at the limit: 580 + 20 = 600 is still within a hang of 600,
    // while 600 + 20 = 620 is past it and resets the count to 0.
    VoxState state{c.quietBefore};
    bool locked = c.locked;
    EXPECT_EQ(VoxBlock(state, c.peak, 500, c.hangMs, c.keyed, locked), c.change) << c.name;
    EXPECT_EQ(locked, c.lockedAfter) << c.name;
    EXPECT_EQ(state.quietMs, c.quietAfter) << c.name;
  }
}

TEST(Keying, TimeoutNeverFiresWhenOff) {
  for (int32_t timeoutS : {0, -5}) {
    TimeoutState state;
    for (int i = 0; i < 100000; ++i) ASSERT_FALSE(TimeoutBlock(state, true, true, timeoutS));
  }
  TimeoutState state;
  for (int i = 0; i < 49; ++i) ASSERT_FALSE(TimeoutBlock(state, true, true, 1));
  EXPECT_TRUE(TimeoutBlock(state, true, true, 1)) << "1 s is 50 blocks sent";
  // This limit in milliseconds does not fit in 32 bits, so a narrow multiplication could wrap and
  // fire on the first block.
  TimeoutState large;
  EXPECT_FALSE(TimeoutBlock(large, true, true, 2147483647)) << "no overflow";
}

// After a time-out the operator's next line releases the push-to-talk he still
// holds; only the line after it starts a new transmission.
TEST(Keying, ConsoleReleasesBeforeItKeysAgain) {
  FreshCaptureState();
  TransmitTimeout = 2;
  RooT = 21;
  // An empty line toggles push-to-talk; the helper returns just what that one line printed.
  auto console = [] {
    testing::internal::CaptureStdout();
    HandleConsoleLine("", 0);
    return testing::internal::GetCapturedStdout();
  };
  EXPECT_EQ(console(), "PRD\n");
  testing::internal::CaptureStdout();
  // 100 blocks of 20 ms are exactly the 2 s limit, so the time-out falls on the last block.
  for (int i = 0; i < 100; ++i) {
    CaptureBuffer buffer{};
    CaptureBlock(buffer, 16000, 1);
  }
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "PRM\n" + kTimeoutLine);
  EXPECT_EQ(Get(P_Prd), 0);
  // The time-out has already cleared the request, so this line is used up as the release and must
  // not key again.
  EXPECT_EQ(console(), "push-to-talk released\n");
  EXPECT_EQ(Get(P_Prd), 0);
  EXPECT_EQ(console(), "PRD\n");
  EXPECT_EQ(Get(P_Prd), 1);
  EXPECT_EQ(console(), "PRM\n");
}
