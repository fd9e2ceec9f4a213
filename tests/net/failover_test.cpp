// Alternate relays: the phonebook field that names them, and when a client moves.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <string>

#include "directory/phonebook.h"
#include "net/failover.h"

namespace {

// Each line's name field as ReadLineIpPortTelefonName leaves it: what stays of the name
// and the alternates cut off it.
TEST(PhoneAlternates, ATrailingListIsCutOffTheNameAnythingElseStaysInIt) {
  struct Case {
    const char* field;
    // Null means the field is refused as a list and must come back whole, tab included.
    const char* name;
    int count;
    const char* first;  // "ADDRESS:PORT" of the first alternate
  };
  // The list is what follows the last tab, so earlier tabs stay in the name. Three alternates are
  // accepted and four refused, and one bad entry refuses the whole list.
  const Case cases[] = {
      {"Base station", "Base station", 0, ""},
      {"Base\t10.0.0.2:16000", "Base", 1, "10.0.0.2:16000"},
      {"Base\t10.0.0.2:16000,10.0.0.3:17000,10.0.0.4:16000", "Base", 3, "10.0.0.2:16000"},
      {"Base\ta\tb\t10.0.0.2:16000", "Base\ta\tb", 1, "10.0.0.2:16000"},
      {"Base\t10.0.0.2:16000,10.0.0.3:1,10.0.0.4:2,10.0.0.5:3", nullptr, 0, ""},  // four
      {"Base\t10.0.0.2", nullptr, 0, ""},              // no port
      {"Base\t10.0.0.2:0", nullptr, 0, ""},            // port 0
      {"Base\t10.0.0.2:65536", nullptr, 0, ""},        // beyond
      {"Base\t10.0.0.300:16000", nullptr, 0, ""},      // no address
      {"Base\t10.0.0.2:16000,", nullptr, 0, ""},       // an empty one
      {"Base\t10.0.0.2:16000 ", nullptr, 0, ""},       // a space after
      {"Base\tmy room", nullptr, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    // CutAlternates shortens the name in place, so it gets a writable copy and c.field stays
    // intact for the comparison.
    char name[kNameField] = {};
    snprintf(name, sizeof name, "%s", c.field);
    PhoneAlternates found{};
    // A stale count shows that CutAlternates itself writes 0 when it finds no list.
    found.count = 7;
    CutAlternates(name, found);
    EXPECT_STREQ(name, c.name != nullptr ? c.name : c.field);
    ASSERT_EQ(found.count, c.count);
    if (c.count == 0) continue;
    char text[32];
    in_addr a{};
    // The address is held in network byte order, as inet_ntoa expects, while the port is a plain
    // host number.
    a.s_addr = found.relay[0].ip;
    snprintf(text, sizeof text, "%s:%u", inet_ntoa(a), found.relay[0].port);
    EXPECT_STREQ(text, c.first);
  }
}

// A short-form name holds no ':', so no alternates either.
TEST(PhoneAlternates, OnlyTheLongFormHasThem) {
  ResetDirectory();
  // The buffer is a writable array because fmemopen takes a non-const pointer.
  static char text[] = "10.0.0.1:16000:1000123=Base\t10.0.0.2:16001\n"
                       "2000016=Group\ttwo\n"
                       "3000016=End\n";
  FILE* file = fmemopen(text, strlen(text), "r");
  GetTelefonListFrom(file);
  fclose(file);
  ASSERT_EQ(KolListTelefon, 3);
  EXPECT_STREQ(listtelefon[0].name, "Base");
  EXPECT_EQ(listalternates[0].count, 1);
  EXPECT_EQ(listalternates[0].relay[0].port, 16001);
  EXPECT_STREQ(listtelefon[1].name, "Group\ttwo");
  EXPECT_EQ(listalternates[1].count, 0);
  // The directory is global, so it is emptied again for whichever test runs next.
  ResetDirectory();
}

// Times are in milliseconds and -1 stands for never heard. Place 0 is the client's own relay.
TEST(Failover, MovesAfterSilenceAndBackWhenTheOwnRelayAnswers) {
  constexpr int64_t kS = kFailoverSilenceMs;
  struct Case {
    const char* what;
    int alternates, current;
    int64_t now, since, heard, ownHeard;
    FailoverMove move;
  };
  // The limit is strict: silence of exactly kS stays, one millisecond more moves on. A relay never
  // heard is timed from `since`, when it was taken. Away from home, an own-relay answer counts
  // only if it came after the move: with since 5000, an answer at 9000 brings the client back and
  // one at 4000 does not.
  const Case cases[] = {
      {"no alternates: never moves", 0, 0, 100000, 0, -1, -1, kFailoverStay},
      {"heard lately", 2, 0, 10000, 0, 10000 - kS, -1, kFailoverStay},
      {"silent just over the limit", 2, 0, 10000, 0, 10000 - kS - 1, -1, kFailoverNext},
      {"never heard, taken lately", 2, 0, 10000, 10000 - kS, -1, -1, kFailoverStay},
      {"never heard since taken", 2, 1, 10000, 10000 - kS - 1, -1, -1, kFailoverNext},
      {"away, the own relay answers", 2, 1, 10000, 5000, 9990, 9000, kFailoverBack},
      {"away, the own relay's answer from before the move", 2, 1, 10000, 5000, 9990, 4000,
       kFailoverStay},
      {"home, own answers count as heard only", 2, 0, 10000, 0, 9990, 9000, kFailoverStay},
  };
  for (const Case& c : cases)
    EXPECT_EQ(FailoverDecide(c.alternates, c.current, c.now, c.since, c.heard, c.ownHeard), c.move)
        << c.what;
}

}  // namespace
