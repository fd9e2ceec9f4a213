// Two relay states sharing one member table, as the states of two threads do:
// sender ids unique over both, and the member limits holding over both, also
// while both admit members at the same time.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <memory>
#include <thread>
#include <vector>

#include "net/packet.h"
#include "core/relay.h"

namespace {

bool Ignore(void*, int, uint32_t, uint32_t, uint16_t, const uint8_t*, int) { return true; }

// Client `host`:`port` is 127.0.0.host, port 40000 + port.
uint32_t Host(int host) { return htonl(0x7f000000u | static_cast<uint32_t>(host)); }
uint16_t Port(int port) { return static_cast<uint16_t>(40000 + port); }

void Send(RelayState& state, int channel, int host, int port, uint8_t type) {
  const uint8_t p[kControlLength] = {type, 0, 0, 0};
  RelayDatagram(state, channel, 0, Host(host), Port(port), p, kControlLength, 0);
}

int SlotOf(const RelayState& state, int channel, int host, int port) {
  return RelayFindMember(state, channel, Host(host), Port(port));
}

// Whether a slot is held by both states at once.
bool SlotOfBoth(const RelayState& a, const RelayState& b) {
  for (size_t i = 0; i < a.members.size(); ++i)
    if (a.members[i].channel >= 0 && b.members[i].channel >= 0) return true;
  return false;
}

struct Pair {
  RelayState a, b;
  explicit Pair(const RelayConfig& config) {
    RelayInit(a, config, Ignore, nullptr, nullptr);
    RelayInit(b, config, Ignore, nullptr, nullptr);
    RelayShareTable(b, a);
  }
  RelayState& operator[](int which) { return which == 0 ? a : b; }
};

RelayConfig Limits(int maxMembers, int maxPerAddress) {
  RelayConfig config;
  config.maxMembers = maxMembers;
  config.maxPerAddress = maxPerAddress;
  return config;
}

// One step: client host:port sends `type` to `channel` of state `which`; then
// its slot there (kNoMember: not a member).
struct Step {
  int which, channel, host, port;
  uint8_t type;
  int slot;
};

TEST(RelayTable, SlotsAndLimitsHoldOverStatesSharingTheTable) {
  struct Case {
    const char* name;
    int maxMembers, maxPerAddress;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"sender ids are unique and the smallest free one is reused",
       8, 8,
       {{0, 0, 1, 1, PKT_KEEPALIVE, 0},
        {1, 1, 2, 1, PKT_KEEPALIVE, 1},
        {0, 0, 1, 2, PKT_KEEPALIVE, 2},
        {0, 0, 1, 1, PKT_LEAVE, kNoMember},
        {1, 1, 3, 1, PKT_KEEPALIVE, 0},
        {0, 0, 1, 3, PKT_KEEPALIVE, 3}}},
      {"the member limit counts both states; a leave on one makes room on the other",
       3, 8,
       {{0, 0, 1, 1, PKT_KEEPALIVE, 0},
        {1, 1, 2, 1, PKT_KEEPALIVE, 1},
        {1, 1, 3, 1, PKT_KEEPALIVE, 2},
        {0, 0, 4, 1, PKT_KEEPALIVE, kNoMember},
        {1, 1, 4, 1, PKT_KEEPALIVE, kNoMember},
        {0, 0, 1, 1, PKT_LEAVE, kNoMember},
        {1, 1, 4, 1, PKT_KEEPALIVE, 0},
        {0, 0, 5, 1, PKT_KEEPALIVE, kNoMember}}},
      {"an address's share counts its members on both states",
       8, 2,
       {{0, 0, 1, 1, PKT_KEEPALIVE, 0},
        {1, 1, 1, 2, PKT_KEEPALIVE, 1},
        {1, 1, 1, 3, PKT_KEEPALIVE, kNoMember},
        {0, 2, 1, 4, PKT_KEEPALIVE, kNoMember},
        {0, 2, 2, 1, PKT_KEEPALIVE, 2},
        {1, 1, 1, 2, PKT_LEAVE, kNoMember},
        {0, 2, 1, 4, PKT_KEEPALIVE, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto pair = std::make_unique<Pair>(Limits(c.maxMembers, c.maxPerAddress));
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      RelayState& state = (*pair)[s.which];
      Send(state, s.channel, s.host, s.port, s.type);
      EXPECT_EQ(SlotOf(state, s.channel, s.host, s.port), s.slot) << "step " << i;
      EXPECT_FALSE(SlotOfBoth(pair->a, pair->b)) << "step " << i;
    }
  }
}

// Both states admit newcomers at once, `clients` each; host 0 means every
// client comes from its own address, else all from 127.0.0.host.
void JoinAtOnce(Pair& pair, int clients, int host) {
  auto joins = [&](int which) {
    for (int i = 0; i < clients; ++i)
      Send(pair[which], which, host == 0 ? 1 + which * clients + i : host, i, PKT_KEEPALIVE);
  };
  std::thread other(joins, 1);
  joins(0);
  other.join();
}

TEST(RelayTable, JoinsAtOnceNeverShareASlotNorPassTheMemberLimit) {
  constexpr int kLimit = 64;
  static Pair pair(Limits(kLimit, kLimit));
  JoinAtOnce(pair, 100, 0);
  EXPECT_FALSE(SlotOfBoth(pair.a, pair.b));
  EXPECT_EQ(pair.a.memberTotal + pair.b.memberTotal, kLimit);
  EXPECT_EQ(pair.a.table->total.load(), kLimit);
}

// Two states admitting the same address at once may both count the other and
// refuse, but never pass its share; later newcomers fill the share exactly.
TEST(RelayTable, JoinsAtOnceFromOneAddressNeverPassItsShare) {
  constexpr int kShare = 40;
  static Pair pair(Limits(256, kShare));
  JoinAtOnce(pair, 100, 7);
  EXPECT_FALSE(SlotOfBoth(pair.a, pair.b));
  EXPECT_LE(pair.a.memberTotal + pair.b.memberTotal, kShare);
  for (int port = 100; port < 200; ++port) Send(pair.a, 0, 7, port, PKT_KEEPALIVE);
  EXPECT_EQ(pair.a.memberTotal + pair.b.memberTotal, kShare);
}

}  // namespace
