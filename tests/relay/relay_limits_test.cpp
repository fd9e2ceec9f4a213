// The relay's defences that need no key: line budgets, expiry around the
// kernel's drops, and the place of a member removed by a leave.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "net/packet.h"
#include "core/relay.h"

namespace {

const uint32_t kHost = inet_addr("127.0.0.1");

bool Ignore(void*, int, uint32_t, uint32_t, uint16_t, const uint8_t*, int) { return true; }

uint16_t Port(int client) { return static_cast<uint16_t>(40000 + client); }

void Send(RelayState& state, int channel, int client, uint8_t type, uint16_t value, int64_t now) {
  uint8_t p[kControlLength] = {type, 0, static_cast<uint8_t>(value & 0xFF),
                               static_cast<uint8_t>(value >> 8)};
  RelayDatagram(state, channel, kHost, kHost, Port(client), p, kControlLength, now);
}

bool IsMember(const RelayState& state, int channel, int client) {
  return RelayFindMember(state, channel, kHost, Port(client)) != kNoMember;
}

TEST(RelayLineTake, ABurstThenOneLinePerInterval) {
  struct Step {
    int64_t now;
    bool written;
  };
  const Step steps[] = {
      {0, true},     {0, true},      {0, true},      {0, false},  // the burst of 3
      {99, false},   {100, true},    {150, false},   {200, true},  // then one per 100 ms
      {10000, true}, {10000, true},  {10000, true},  {10000, false},  // refilled to the burst only
      {9990, false},                                                  // a clock that stands still
  };
  RelayLineLimit limit{100, 3, 0, -1, 0};
  for (const Step& s : steps) EXPECT_EQ(RelayLineTake(limit, s.now), s.written) << s.now;
}

// Every group change of a flood is either a line of its own or counted in a
// later line; the count is written once the budget allows a line again.
TEST(RelayLines, AFloodOfGroupChangesIsCountedNotWritten) {
  char* text = nullptr;
  size_t size = 0;
  FILE* log = open_memstream(&text, &size);
  ASSERT_NE(log, nullptr);
  static RelayState state;
  RelayInit(state, RelayConfig{}, Ignore, nullptr, log);
  constexpr int kChanges = 2950;  // the last ones held back
  Send(state, 1, 1, PKT_KEEPALIVE, 0, 0);
  for (int i = 1; i <= kChanges; ++i)
    Send(state, 1, 1, PKT_PRIVATE_KEEPALIVE, static_cast<uint16_t>(1 + i % 2), i);
  RelayTick(state, kChanges + 1);     // the budget is spent: nothing to say yet
  RelayTick(state, kChanges + 1000);  // the budget allows a line: the count
  RelayTick(state, kChanges + 60000);
  fclose(log);
  const std::string lines(text, size);
  free(text);

  int written = 0, heldBack = 0, total = 0;
  for (size_t at = 0; at < lines.size();) {
    const size_t end = lines.find('\n', at);
    const std::string line = lines.substr(at, end - at);
    at = end + 1;
    ++total;
    if (line.rfind("group channel 1 ", 0) == 0 || line.rfind("join channel 1 ", 0) == 0) ++written;
    size_t number = line.find(" more held back");
    if (number == std::string::npos) continue;
    while (number > 0 && isdigit(static_cast<unsigned char>(line[number - 1]))) --number;
    heldBack += atoi(line.c_str() + number);
  }
  EXPECT_LT(total, 60) << lines;
  EXPECT_EQ(written + heldBack, kChanges + 1) << lines;  // the join and every change
  EXPECT_NE(lines.find("\nmember lines: "), std::string::npos) << lines;
  EXPECT_NE(lines.find("\nexpire channel 1 sender 1 from 127.0.0.1:40001 members 0\n"),
            std::string::npos)
      << lines;
}

TEST(RelayExpired, SilenceCountsFromTheLaterOfKeepAliveAndDrop) {
  struct Case {
    int64_t lastSeen, lastDrop, now;
    bool expired;
  };
  const Case cases[] = {
      {0, -1, 5000, false},    {0, -1, 5001, true},      // no drops: the plain expiry
      {0, 3000, 5001, false},  {0, 3000, 8000, false},   // its keep-alive may have been dropped
      {0, 3000, 8001, true},                              // silent for an expiry after the drop
      {4000, 3000, 9000, false}, {4000, 3000, 9001, true},  // a drop before the keep-alive
  };
  for (const Case& c : cases)
    EXPECT_EQ(RelayExpired(c.lastSeen, c.lastDrop, c.now, 5000), c.expired)
        << c.lastSeen << " " << c.lastDrop << " " << c.now;
}

TEST(RelayExpired, MembersOfAChannelWhoseSocketDroppedStayForAnotherExpiry) {
  static RelayState state;
  RelayInit(state, RelayConfig{}, Ignore, nullptr, nullptr);
  Send(state, 1, 1, PKT_KEEPALIVE, 0, 0);
  Send(state, 2, 2, PKT_KEEPALIVE, 0, 0);
  RelaySocketDrops(state, 1, 0, 1000);  // no new drops
  RelaySocketDrops(state, 1, 7, 4000);
  EXPECT_EQ(state.counters.droppedSocket, 7u);
  RelayTick(state, 5001);
  EXPECT_TRUE(IsMember(state, 1, 1));
  EXPECT_FALSE(IsMember(state, 2, 2));
  RelayTick(state, 9001);
  EXPECT_FALSE(IsMember(state, 1, 1));

  state.socketDrops[3] = 0xFFFFFFFEu;  // the kernel's count wraps
  RelaySocketDrops(state, 3, 1, 10000);
  EXPECT_EQ(state.counters.droppedSocket, 10u);
  EXPECT_EQ(state.socketDropMs[3], 10000);
}

// A member removed by a leave (forged or not) comes back within the expiry
// even when other ports of its address took its address's share meanwhile;
// newcomers beyond the share are refused, and so is a return after the expiry.
TEST(RelayRecentLeave, AMemberThatLeftComesBackBeyondItsAddresssShare) {
  static RelayState state;
  RelayConfig config;
  config.maxPerAddress = 2;
  config.expiryMs = 5000;
  RelayInit(state, config, Ignore, nullptr, nullptr);
  Send(state, 1, 1, PKT_KEEPALIVE, 0, 0);
  Send(state, 1, 2, PKT_KEEPALIVE, 0, 0);
  Send(state, 1, 1, PKT_LEAVE, 0, 10);
  Send(state, 1, 3, PKT_KEEPALIVE, 0, 20);  // takes the share back
  Send(state, 1, 1, PKT_KEEPALIVE, 0, 30);
  EXPECT_TRUE(IsMember(state, 1, 1));
  Send(state, 1, 4, PKT_KEEPALIVE, 0, 40);
  EXPECT_FALSE(IsMember(state, 1, 4));
  Send(state, 2, 1, PKT_KEEPALIVE, 0, 50);  // the same port on another channel never left it
  EXPECT_FALSE(IsMember(state, 2, 1));

  Send(state, 1, 3, PKT_LEAVE, 0, 1000);
  Send(state, 1, 5, PKT_KEEPALIVE, 0, 1010);
  Send(state, 1, 3, PKT_KEEPALIVE, 0, 6001);  // too late: a newcomer like any other
  EXPECT_FALSE(IsMember(state, 1, 3));
  EXPECT_EQ(state.counters.refused, 4u);  // 4, the other channel, 5 and the late 3
}

}  // namespace
