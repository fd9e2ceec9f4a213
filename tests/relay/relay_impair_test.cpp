// The relay's impairment: the statistics of its draws over many datagrams with
// a fixed seed, the queue of held datagrams, and its command-line options.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "impair/impair.h"
#include "net/packet.h"
#include "core/options.h"
#include "core/relay.h"

namespace {

// Enough for the shares to settle within the tolerances below: even 1% loss gives about 2,000 lost
// datagrams.
constexpr int kDraws = 200000;

struct Draws {
  std::vector<ImpairDecision> decisions;
  // The percentage of decisions that `pick` accepts. There must be at least one decision, as their
  // number is the divisor.
  double Share(bool (*pick)(const ImpairDecision&)) const {
    int n = 0;
    for (const ImpairDecision& d : decisions) n += pick(d) ? 1 : 0;
    return 100.0 * n / static_cast<double>(decisions.size());
  }
  // Mean length of the runs of consecutive losses.
  double MeanBurst() const {
    // A burst is counted at its first loss, one with no loss just before it. Lost, lost, kept,
    // lost makes 3 losses in 2 bursts, a mean of 1.5. Without losses the mean is 0.
    int bursts = 0, lost = 0;
    for (size_t i = 0; i < decisions.size(); ++i) {
      if (!decisions[i].lost) continue;
      ++lost;
      if (i == 0 || !decisions[i - 1].lost) ++bursts;
    }
    return bursts ? static_cast<double>(lost) / bursts : 0;
  }
};

// Makes `count` decisions in a row for one link. The state made from seed and link is carried from
// one decision to the next, so the same seed, link and settings give the same list.
Draws Draw(const ImpairConfig& config, int link = 0, int count = kDraws) {
  ImpairLink state = ImpairLinkFor(config.seed, link);
  Draws d;
  for (int i = 0; i < count; ++i) d.decisions.push_back(ImpairDecide(config, state));
  return d;
}

bool IsLost(const ImpairDecision& d) { return d.lost; }
bool IsReordered(const ImpairDecision& d) { return d.reorder; }
bool IsDuplicated(const ImpairDecision& d) { return d.copies == 2; }

TEST(RelayImpair, LossRateAndBurstLength) {
  struct Case {
    double lossPct, burstMean;
    // At 30% independent loss a run goes on with probability 0.3, so its mean length is 1 / 0.7,
    // about 1.43. A burstMean of 0 stands for independent losses.
    double expectBurst;  // independent losses: 1 / (1 - loss)
  } cases[] = {{1, 0, 1.0 / 0.99}, {5, 0, 1.0 / 0.95}, {30, 0, 1.0 / 0.7},
               {5, 3, 3},          {10, 2, 2},         {20, 5, 5},         {2, 1, 1}};
  for (const Case& c : cases) {
    ImpairConfig config;
    config.lossPct = c.lossPct;
    config.burstMean = c.burstMean;
    config.seed = 42;
    const Draws d = Draw(config);
    // The tolerance grows with the rate: 0.25 points at 1% loss, 3.1 points at 20%. The constant
    // part keeps small rates from being held too tightly.
    EXPECT_NEAR(d.Share(IsLost), c.lossPct, c.lossPct * 0.15 + 0.1)
        << c.lossPct << "% bursts " << c.burstMean;
    EXPECT_NEAR(d.MeanBurst(), c.expectBurst, c.expectBurst * 0.15)
        << c.lossPct << "% bursts " << c.burstMean;
  }
}

TEST(RelayImpair, JitterIsUniformWithinItsRange) {
  ImpairConfig config;
  config.jitterMs = 40;
  const Draws d = Draw(config);
  // Both start outside the possible range, so the first delay replaces them.
  int low = 1000, high = -1;
  double sum = 0;
  for (const ImpairDecision& x : d.decisions) {
    // ASSERT ends the test at the first bad delay, where EXPECT could report 200,000 of them.
    ASSERT_GE(x.delayMs, 0);
    ASSERT_LE(x.delayMs, 40);
    low = std::min(low, x.delayMs);
    high = std::max(high, x.delayMs);
    sum += x.delayMs;
  }
  // Only 41 values are possible, so with this many draws both ends must turn up, and their mean is
  // 20.
  EXPECT_EQ(low, 0);
  EXPECT_EQ(high, 40);
  EXPECT_NEAR(sum / kDraws, 20, 1);
  EXPECT_EQ(d.Share(IsLost), 0);
}

TEST(RelayImpair, SpikesHoldTheirShareBackWithinTheirRange) {
  ImpairConfig config;
  config.spikePct = 2;
  config.spikeMinMs = 100;
  config.spikeMaxMs = 300;
  const Draws d = Draw(config);
  int spiked = 0, low = 1000, high = -1;
  for (const ImpairDecision& x : d.decisions) {
    // Jitter is off here, so a delay other than 0 can only be a spike.
    if (x.delayMs == 0) continue;
    ++spiked;
    low = std::min(low, x.delayMs);
    high = std::max(high, x.delayMs);
  }
  EXPECT_NEAR(100.0 * spiked / kDraws, 2, 0.3);
  EXPECT_GE(low, 100);
  EXPECT_LE(high, 300);
  EXPECT_LT(low, 110);  // the range is covered, not a single value
  EXPECT_GT(high, 290);

  config.jitterMs = 20;  // a spike comes on top of the jitter
  for (const ImpairDecision& x : Draw(config).decisions) {
    // The longest delay is 300 + 20 ms. Jitter alone ends at 20 and a spike starts at 100, so
    // nothing may fall between them.
    ASSERT_LE(x.delayMs, 320);
    ASSERT_TRUE(x.delayMs <= 20 || x.delayMs >= 100) << x.delayMs;
  }
}

TEST(RelayImpair, ReorderAndDuplicateShares) {
  ImpairConfig config;
  config.reorderPct = 3;
  config.duplicatePct = 10;
  config.lossPct = 5;
  const Draws d = Draw(config);
  // A lost datagram is neither reordered nor doubled, so those shares are taken of the delivered
  // ones: 3% of the 95% delivered is 2.85% of all, and 2.85 / 95 gives 3% again.
  const double delivered = 100 - d.Share(IsLost);
  EXPECT_NEAR(d.Share(IsReordered) / delivered * 100, 3, 0.4);
  EXPECT_NEAR(d.Share(IsDuplicated) / delivered * 100, 10, 1);
  for (const ImpairDecision& x : d.decisions)
    if (x.lost) {
      ASSERT_FALSE(x.reorder || x.copies != 1);
    }
}

// Compares every field of each pair of decisions. Both lists must have the same length, as the
// index runs over that of `a`.
bool Same(const Draws& a, const Draws& b) {
  for (size_t i = 0; i < a.decisions.size(); ++i) {
    const ImpairDecision &x = a.decisions[i], &y = b.decisions[i];
    if (x.lost != y.lost || x.delayMs != y.delayMs || x.reorder != y.reorder ||
        x.copies != y.copies)
      return false;
  }
  return true;
}

TEST(RelayImpair, TheSeedRepeatsTheDecisions) {
  ImpairConfig config;
  config.lossPct = 10;
  config.burstMean = 2;
  config.jitterMs = 30;
  config.spikePct = 5;
  config.spikeMinMs = 50;
  config.spikeMaxMs = 80;
  config.reorderPct = 5;
  config.duplicatePct = 5;
  config.seed = 7;
  const Draws first = Draw(config, 3, 2000);
  EXPECT_TRUE(Same(first, Draw(config, 3, 2000)));
  EXPECT_FALSE(Same(first, Draw(config, 4, 2000)));  // each listener's link has its own draws
  config.seed = 8;
  EXPECT_FALSE(Same(first, Draw(config, 3, 2000)));
}

// The queue through the relay's state, with sends recorded.
struct Sent {
  uint16_t port;
  uint8_t mark;  // first payload byte: which datagram
};

// The send function given to the relay: it notes the datagram in the vector passed as context and
// reports success. Nothing reaches a network.
bool Record(void* context, int, uint32_t, uint32_t, uint16_t port, const uint8_t* data,
            int length) {
  const uint8_t mark = length > kHeaderBytes ? data[kHeaderBytes] : 0xFF;  // 0xFF: control
  static_cast<std::vector<Sent>*>(context)->push_back(Sent{port, mark});
  return true;
}

// Runs the relay's state in memory with a talker and a listener on channel 1. The tests pass the
// time in as a number, so holds of any length need no waiting.
class ImpairedRelay : public ::testing::Test {
 protected:
  // The talker joins first and the listener second, an order that decides the listener's link
  // number. Call it before Voice, which needs both to be members.
  void Start(const ImpairConfig& impair) {
    RelayConfig config;
    config.impair = impair;
    RelayInit(state, config, Record, &sent, nullptr);
    for (uint16_t port : {kTalker, kListener}) {
      const uint8_t join[kControlLength] = {PKT_KEEPALIVE, 0, 0, 0};
      RelayDatagram(state, 1, host, host, port, join, kControlLength, 0);
    }
    // The joins have made the relay send. Clearing lets the tests count from zero.
    sent.clear();  // member counts
  }
  // Sends one packet from the talker. The mark is the first payload byte, which Record picks out
  // again.
  void Voice(uint8_t mark, int64_t nowMs) {
    std::vector<uint8_t> v(static_cast<size_t>(VoicePacketLength(PKT_WAV_8000_8)), 0);
    v[0] = PKT_WAV_8000_8;
    v[4] = mark;
    RelayDatagram(state, 1, host, host, kTalker, v.data(), static_cast<int>(v.size()), nowMs);
  }
  // The marks in the order sent. It also fails the test if anything went to a port other than the
  // listener's.
  std::vector<uint8_t> Marks() const {
    std::vector<uint8_t> marks;
    for (const Sent& s : sent) {
      EXPECT_EQ(s.port, kListener);
      marks.push_back(s.mark);
    }
    return marks;
  }

  static constexpr uint16_t kTalker = 40001, kListener = 40002;
  const uint32_t host = inet_addr("127.0.0.1");
  RelayState state;
  std::vector<Sent> sent;
};

TEST_F(ImpairedRelay, OffByDefaultEverythingGoesAtOnce) {
  Start(ImpairConfig{});
  EXPECT_FALSE(state.impair.on);
  EXPECT_TRUE(state.impair.held.empty());
  for (uint8_t i = 0; i < 100; ++i) Voice(i, 0);
  ASSERT_EQ(sent.size(), 100u);
  for (uint8_t i = 0; i < 100; ++i) EXPECT_EQ(sent[i].mark, i);
  // -1 means nothing is held, so there is no time to wake up for.
  EXPECT_EQ(RelayImpairWaitMs(state, 0), -1);
}

TEST_F(ImpairedRelay, HeldDatagramsGoOutWhenDueInDueOrder) {
  ImpairConfig impair;
  impair.jitterMs = 100;
  impair.seed = 3;
  Start(impair);
  // The decisions this listener's link will make, from the same seed.
  ImpairLink link = ImpairLinkFor(impair.seed, 1);
  std::vector<std::pair<int64_t, uint8_t>> due;
  for (uint8_t i = 0; i < 50; ++i) {
    // The due time is the sending time plus the delay: datagram 0 delayed by 70 ms is due at 70,
    // datagram 1 delayed by 10 ms at 30, so 1 leaves first.
    due.push_back({i * 20 + ImpairDecide(impair, link).delayMs, i});
    RelayImpairRelease(state, i * 20);  // as the loop does before it waits
    Voice(i, i * 20);
  }
  // Steps from one due time to the next until the queue is empty, starting at 980, when the last
  // datagram was sent. With a wait of 30 ms, the release at 1009 comes first and the one at 1010
  // must send something.
  for (int64_t now = 49 * 20; RelayImpairWaitMs(state, now) >= 0; ++now) {
    const int64_t next = now + RelayImpairWaitMs(state, now);
    RelayImpairRelease(state, next - 1);
    const size_t before = sent.size();
    RelayImpairRelease(state, next);
    EXPECT_GT(sent.size(), before);  // nothing early, something at its time
    now = next;
  }
  // Stable, because datagrams due at the same time must leave in the order they came.
  std::stable_sort(due.begin(), due.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<uint8_t> expected;
  for (const auto& d : due) expected.push_back(d.second);
  EXPECT_EQ(Marks(), expected);
  EXPECT_FALSE(std::is_sorted(expected.begin(), expected.end()));  // the jitter did reorder
}

TEST_F(ImpairedRelay, AReorderedDatagramFollowsTheNextOne) {
  ImpairConfig impair;
  impair.reorderPct = 100;
  Start(impair);
  Voice(0, 0);  // held
  Voice(1, 5);  // cannot be held too: goes at once, 0 after it
  Voice(2, 10);  // held again
  EXPECT_EQ(Marks(), (std::vector<uint8_t>{1, 0}));
  // The hold runs from the arrival at 10, so one millisecond before its end datagram 2 must still
  // be waiting.
  RelayImpairRelease(state, 10 + kReorderHoldMs - 1);
  EXPECT_EQ(sent.size(), 2u);
  RelayImpairRelease(state, 10 + kReorderHoldMs);  // no next one came: it goes alone
  EXPECT_EQ(Marks(), (std::vector<uint8_t>{1, 0, 2}));
  RelayImpairRelease(state, 10000);  // the entry already sent is not sent again
  EXPECT_EQ(sent.size(), 3u);
  // Datagrams 0 and 2 count. Datagram 1 does not, because 0 was already waiting when it came.
  EXPECT_EQ(state.impair.counters.reordered, 2u);
}

TEST_F(ImpairedRelay, AReorderedDatagramFollowsADelayedOneWhenItLeaves) {
  ImpairConfig impair;
  impair.reorderPct = 100;
  impair.spikePct = 100;
  impair.spikeMinMs = impair.spikeMaxMs = 50;
  Start(impair);
  Voice(0, 0);  // waits for the next one
  Voice(1, 0);  // held 50 ms
  // Datagram 0 follows the next one's departure, not its arrival: at 49 both are still held, and
  // at 50 they leave together with 1 in front.
  RelayImpairRelease(state, 49);
  EXPECT_TRUE(sent.empty());
  RelayImpairRelease(state, 50);
  EXPECT_EQ(Marks(), (std::vector<uint8_t>{1, 0}));
}

TEST_F(ImpairedRelay, EqualDueTimesKeepTheirOrder) {
  ImpairConfig impair;
  impair.spikePct = 100;
  impair.spikeMinMs = impair.spikeMaxMs = 50;
  Start(impair);
  std::vector<uint8_t> order;
  for (uint8_t i = 0; i < 40; ++i) {
    Voice(i, 0);
    order.push_back(i);
  }
  // All 40 are due at 50, so a single release must send them in order of arrival.
  RelayImpairRelease(state, 50);
  EXPECT_EQ(Marks(), order);
}

TEST_F(ImpairedRelay, AFullQueueSendsAtOnce) {
  ImpairConfig impair;
  impair.spikePct = 100;
  impair.spikeMinMs = impair.spikeMaxMs = 500;
  Start(impair);
  // The first kImpairQueue datagrams fill the queue and the last three find no place. These are
  // sent without delay and counted as overflow rather than dropped.
  for (int i = 0; i < kImpairQueue + 3; ++i) Voice(static_cast<uint8_t>(i), 0);
  EXPECT_EQ(sent.size(), 3u);
  EXPECT_EQ(state.impair.counters.overflow, 3u);
  // Everything held is due at 500, so 400 ms remain at 100.
  EXPECT_EQ(RelayImpairWaitMs(state, 100), 400);
  RelayImpairRelease(state, 500);
  EXPECT_EQ(sent.size(), static_cast<size_t>(kImpairQueue + 3));
  // Datagrams that were held count as relayed just like those sent at once.
  EXPECT_EQ(state.counters.relayed, static_cast<uint64_t>(kImpairQueue + 3));
  Voice(9, 600);  // the queue has room again
  // The total has not grown: the new datagram is held until 1100 instead of being sent as
  // overflow.
  EXPECT_EQ(sent.size(), static_cast<size_t>(kImpairQueue + 3));
}

TEST_F(ImpairedRelay, ControlPacketsAreNotImpaired) {
  ImpairConfig impair;
  // Every voice packet is lost, so whatever is sent below must have bypassed the impairment.
  impair.lossPct = 100;
  Start(impair);
  Voice(1, 0);
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(RelayCommand(state, 1, "BELL"), 2);
  const uint8_t join[kControlLength] = {PKT_KEEPALIVE, 0, 0, 0};
  RelayDatagram(state, 1, host, host, 40003, join, kControlLength, 0);
  EXPECT_EQ(sent.size(), 2u + 3u);  // the command to both, the new count to all three
}

// Parses `args` (after the program name); true when they are accepted.
bool Parses(std::vector<std::string> args, RelayOptions* options) {
  std::vector<char*> argv{const_cast<char*>("pttrelay")};
  for (std::string& a : args) argv.push_back(a.data());
  FILE* quiet = fopen("/dev/null", "w");
  const RelayParse r =
      RelayParseOptions(static_cast<int>(argv.size()), argv.data(), *options, quiet);
  fclose(quiet);
  return r == kParseRun;
}

TEST(RelayImpairOptions, GoodValuesAreStored) {
  RelayOptions o;
  // A spike is written as percent:min-max in milliseconds. Percentages and the burst mean may have
  // fractions; the jitter may not.
  ASSERT_TRUE(Parses({"--loss", "5.5", "--burst", "3", "--jitter", "40", "--spike", "2:150-200",
                      "--reorder", "1", "--duplicate", "0.5", "--seed", "99"},
                     &o));
  const ImpairConfig& i = o.config.impair;
  EXPECT_DOUBLE_EQ(i.lossPct, 5.5);
  EXPECT_DOUBLE_EQ(i.burstMean, 3);
  EXPECT_EQ(i.jitterMs, 40);
  EXPECT_DOUBLE_EQ(i.spikePct, 2);
  EXPECT_EQ(i.spikeMinMs, 150);
  EXPECT_EQ(i.spikeMaxMs, 200);
  EXPECT_DOUBLE_EQ(i.reorderPct, 1);
  EXPECT_DOUBLE_EQ(i.duplicatePct, 0.5);
  EXPECT_EQ(i.seed, 99u);
  EXPECT_TRUE(ImpairEnabled(i));

  RelayOptions plain;
  ASSERT_TRUE(Parses({}, &plain));
  EXPECT_FALSE(ImpairEnabled(plain.config.impair));
}

TEST(RelayImpairOptions, BadValuesAreRefused) {
  // Some values fail only together. A burst length needs a loss rate, and 70% loss in bursts of
  // mean 2 would need gaps of 2 * 30 / 70 = 0.86 datagrams, though at least one must part two
  // bursts.
  const std::vector<std::vector<std::string>> bad = {
      {"--loss"},          {"--loss", "101"},      {"--loss", "-1"},
      {"--loss", "5%"},    {"--loss", "nan"},      {"--burst", "3"},
      {"--loss", "5", "--burst", "0.5"},           {"--loss", "70", "--burst", "2"},
      {"--jitter", "2001"}, {"--jitter", "1.5"},   {"--spike", "2"},
      {"--spike", "2:150"}, {"--spike", "2:200-100"}, {"--spike", "101:1-2"},
      {"--spike", ":1-2"}, {"--spike", "2:1-3000"}, {"--reorder", "x"},
      {"--duplicate", "200"}, {"--seed", "-1"}};
  for (const std::vector<std::string>& args : bad) {
    // Fresh options for each case, so nothing stored by one refused set can affect the next.
    RelayOptions o;
    std::string shown;
    for (const std::string& a : args) shown += a + " ";
    EXPECT_FALSE(Parses(args, &o)) << shown;
  }
}

}  // namespace
