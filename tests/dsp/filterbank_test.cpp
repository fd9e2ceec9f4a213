// Start-up loading of the filter bank and the console band switch handed to the capture thread.
#include "dsp/filterbank.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "config/settings.h"
#include "dsp/coefficients.h"

namespace {

// Exercises the filter bank through its global filters and settings. PrepareFilterBank loads the
// sets at start-up from Filter8000, while a console switch takes two steps: BandSwitchCommand
// prints the message and leaves a code waiting, and ApplyPendingBandFilter later loads it into
// filter_16000_4. The tests share that filter and the waiting code, so those of the switch begin
// by loading the 40 set. A load is recognised by its coefficients and by a cleared history.
constexpr int kTaps = 64;

// Compares the taps bit for bit, without tolerance, and requires zeros from tap 64 up to
// kFirLength, so remains of earlier coefficients also fail.
bool Holds(const FirFilter& filter, const float* set) {
  if (std::memcmp(filter.coeffs, set, sizeof(float) * kTaps) != 0) return false;
  for (int i = kTaps; i < kFirLength; ++i) {
    if (filter.coeffs[i] != 0.0f) return false;
  }
  return true;
}

bool HistoryIsClear(const FirFilter& filter) {
  for (float v : filter.delay) {
    if (v != 0.0f) return false;
  }
  return true;
}

std::string PrepareOutput() {
  testing::internal::CaptureStdout();
  PrepareFilterBank();
  fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

// The input is a nonzero constant so that the history is visibly dirty afterwards; with zeros
// HistoryIsClear could not tell whether a load had happened.
void RunBandFilter(int inputs) {
  float out = 0.0f;
  for (int i = 0; i < inputs; ++i) filter_run(filter_16000_4, out, 0.5f);
}

TEST(FilterBank, StaticHeaders) {
  const struct {
    const FirFilter* filter;
    int32_t decimation;
  } cases[] = {{&filter_48000_5, 3}, {&filter_48000_8, 3}, {&filter_16000_4, 2}, {&filter_44100_5, 1}};
  for (const auto& c : cases) {
    EXPECT_EQ(c.filter->taps, kTaps);
    EXPECT_EQ(c.filter->decimation, c.decimation);
  }
}

TEST(FilterBank, PrepareLoadsTheBandByFilter8000AndPrintsOnlyFor8kFormats) {
  // The rows cross two independent rules. Filter8000 picks the set, and a value other than 40, 34,
  // 27 or 24 is replaced by 40, as with 31, 0 and -24. RooT decides only whether the message is
  // printed: here 25, 26 and 27 print, 19, 21 and 22 stay silent.
  const struct {
    int32_t filter8000;
    int32_t root;
    int32_t filter8000After;
    const float* set;
    const char* output;
  } cases[] = {
      {31, 26, 40, coef_fil_16000_4, "FILTER 0 - 4000\n"},
      {31, 21, 40, coef_fil_16000_4, ""},
      {0, 19, 40, coef_fil_16000_4, ""},
      {40, 25, 40, coef_fil_16000_4, "FILTER 0 - 4000\n"},
      {34, 27, 34, coef_fil_16000_34, "FILTER 0.3 - 3400\n"},
      {27, 26, 27, coef_fil_16000_27, "FILTER 0.3 - 2700\n"},
      {24, 25, 24, coef_fil_16000_24, "FILTER 0.3 - 2400\n"},
      {24, 22, 24, coef_fil_16000_24, ""},
      {-24, 26, 40, coef_fil_16000_4, "FILTER 0 - 4000\n"},
  };
  for (const auto& c : cases) {
    ResetSettings();
    Filter8000 = c.filter8000;
    RooT = c.root;
    // Dirties the history before each case, so the check below proves that preparing cleared it.
    RunBandFilter(100);
    EXPECT_EQ(PrepareOutput(), c.output) << "Filter8000 " << c.filter8000 << " RooT " << c.root;
    EXPECT_EQ(Filter8000, c.filter8000After);
    EXPECT_TRUE(Holds(filter_16000_4, c.set)) << "Filter8000 " << c.filter8000;
    EXPECT_TRUE(HistoryIsClear(filter_16000_4));
  }
  EXPECT_TRUE(Holds(filter_48000_5, coef_fil_48000_5));
  EXPECT_TRUE(Holds(filter_48000_8, coef_fil_48000_8));
  EXPECT_TRUE(Holds(filter_44100_5, coef_fil_44100_5));
  ResetSettings();
}

TEST(FilterBank, BandFilterMessages) {
  EXPECT_STREQ(BandFilterMessage(40), "FILTER 0 - 4000");
  EXPECT_STREQ(BandFilterMessage(34), "FILTER 0.3 - 3400");
  EXPECT_STREQ(BandFilterMessage(27), "FILTER 0.3 - 2700");
  EXPECT_STREQ(BandFilterMessage(24), "FILTER 0.3 - 2400");
  // Codes must match exactly: neighbours such as 41, the negated -40 and the near-miss 340 yield a
  // null pointer, not the closest message.
  for (int code : {0, 25, 4, 340, -40, 41}) EXPECT_EQ(BandFilterMessage(code), nullptr) << code;
}

TEST(BandSwitch, OtherNumbersDoNothing) {
  ResetSettings();
  SetBandFilter(40);
  RunBandFilter(101);
  const int32_t writeIndex = filter_16000_4.writeIndex;
  for (int code : {25, 20, 47, 30, 0, 99}) {
    testing::internal::CaptureStdout();
    EXPECT_FALSE(BandSwitchCommand(code)) << code;
    fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << code;
    // A refused code must leave nothing waiting, otherwise this call would load a set and clear
    // the history checked below.
    ApplyPendingBandFilter();
  }
  SetBandFilter(25);  // no set of its own: nothing is loaded
  EXPECT_TRUE(Holds(filter_16000_4, coef_fil_16000_4));
  // The coefficients alone could not show a needless reload of the 40 set, which would look the
  // same; the surviving history does.
  EXPECT_FALSE(HistoryIsClear(filter_16000_4));
  EXPECT_EQ(filter_16000_4.writeIndex, writeIndex);
}

// The console only hands the code over; the capture thread loads the set
// between two blocks, clearing the history while writeIndex and phase count on.
TEST(BandSwitch, AppliedBetweenBlocksWhateverTheFormat) {
  ResetSettings();
  // With this format PrepareFilterBank prints nothing, yet the switch below must still print its
  // message.
  RooT = 21;
  Filter8000 = 40;
  SetBandFilter(40);
  RunBandFilter(321);  // phase 1 after an odd count
  testing::internal::CaptureStdout();
  EXPECT_TRUE(BandSwitchCommand(34));
  fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "FILTER 0.3 - 3400\n");
  EXPECT_TRUE(Holds(filter_16000_4, coef_fil_16000_4));  // not yet: a block may be running

  const int32_t writeIndex = filter_16000_4.writeIndex;
  ApplyPendingBandFilter();
  EXPECT_TRUE(Holds(filter_16000_4, coef_fil_16000_34));
  EXPECT_TRUE(HistoryIsClear(filter_16000_4));
  EXPECT_EQ(filter_16000_4.writeIndex, writeIndex);
  EXPECT_EQ(filter_16000_4.phase, 1);
  // The switch is not written back to the setting, so preparing the bank again would return to the
  // 40 set.
  EXPECT_EQ(Filter8000, 40);

  // Puts fresh nonzero inputs into the cleared history; a second load of the same code would wipe
  // them.
  RunBandFilter(10);
  ApplyPendingBandFilter();  // taken once: nothing waits any more
  EXPECT_FALSE(HistoryIsClear(filter_16000_4));
  ResetSettings();
}

// The waiting code is a single slot, not a queue: both commands print at once, but 24 overwrites
// 27 and is the only one loaded.
TEST(BandSwitch, TheLastCodeBeforeABlockWins) {
  SetBandFilter(40);
  testing::internal::CaptureStdout();
  BandSwitchCommand(27);
  BandSwitchCommand(24);
  fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "FILTER 0.3 - 2700\nFILTER 0.3 - 2400\n");
  ApplyPendingBandFilter();
  EXPECT_TRUE(Holds(filter_16000_4, coef_fil_16000_24));
}

// A console thread switching while a capture thread runs blocks: every block
// is filtered with one whole set (and a thread sanitizer build sees no race).
TEST(BandSwitch, ConsoleAndCaptureThreads) {
  constexpr int kSwitches = 300;
  constexpr int kBlocks = 400;
  const float* sets[] = {coef_fil_16000_4, coef_fil_16000_34, coef_fil_16000_27, coef_fil_16000_24};
  SetBandFilter(40);
  // The four sets differ from one another, so a block with one whole set adds exactly 1 and a
  // mixture of two adds 0. The total must therefore equal the number of blocks.
  std::atomic<int32_t> wholeSets{0};
  testing::internal::CaptureStdout();
  std::thread capture([&] {
    for (int block = 0; block < kBlocks; ++block) {
      // Loading, checking and filtering all stay on this thread; the main thread only hands over
      // codes and never touches the filter.
      ApplyPendingBandFilter();
      int whole = 0;
      for (const float* set : sets) whole += Holds(filter_16000_4, set) ? 1 : 0;
      // Relaxed order is enough because the total is read after join, which already makes the
      // thread's writes visible.
      wholeSets.fetch_add(whole, std::memory_order_relaxed);
      RunBandFilter(320);
    }
  });
  const int codes[] = {40, 34, 27, 24};
  // Nothing paces the two loops against each other, so codes may be overwritten before a block
  // takes them; the test therefore makes no claim about how many sets get loaded.
  for (int i = 0; i < kSwitches; ++i) BandSwitchCommand(codes[i % 4]);
  capture.join();
  fflush(stdout);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(wholeSets.load(), kBlocks);
}

}  // namespace
