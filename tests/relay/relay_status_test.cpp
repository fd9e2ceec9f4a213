// The status page's data: a relay driven through its decisions, the snapshot it
// publishes, and that snapshot rendered as JSON, Prometheus text and events.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "web/http.h"
#include "net/packet.h"
#include "core/relay.h"
#include "web/status.h"
#include "status_text.h"

namespace {

// Feeds hand-made datagrams with invented times into a relay whose send callback discards the
// output and returns true, then checks what the status side reports. Start initialises the relay,
// attaches the status data and puts the event cursor at the current head. Send drives
// RelayDatagram, Publish forces a snapshot and renders it into the fixture's strings, and Events
// reads on from the cursor. A test that starts the relay repeatedly detaches after each round,
// since the status calls that read take no relay argument.
bool Discard(void*, int, uint32_t, uint32_t, uint16_t, const uint8_t*, int) { return true; }

const uint32_t kHost = inet_addr("127.0.0.1");

class RelayStatusTest : public ::testing::Test {
 protected:
  void Start(const char* title, int channels = 8, int maxMembers = 64) {
    RelayConfig config;
    config.channels = channels;
    config.maxMembers = maxMembers;
    config.maxPerAddress = 65535;
    RelayInit(state, config, Discard, nullptr, nullptr);
    RelayStatusAttach(state, title, 0);
    // Events left by earlier tests lie before the head, so a test reads back its own alone.
    cursor = RelayStatusEventHead();
  }
  void TearDown() override { RelayStatusDetach(); }
  // A datagram of `type` at its length (`length` for the Opus type's range).
  void Send(int channel, uint16_t port, uint8_t type, int64_t now, int length = 0) {
    // A nonzero length wins; otherwise the type picks it, the control length for a keep-alive or
    // leave and VoicePacketLength for the rest. The payload stays zero.
    std::vector<uint8_t> p(static_cast<size_t>(length != 0 ? length
                                               : type == PKT_KEEPALIVE || type == PKT_LEAVE
                                                   ? kControlLength
                                                   : VoicePacketLength(type)),
                           0);
    p[0] = type;
    RelayDatagram(state, channel, kHost, kHost, port, p.data(), static_cast<int>(p.size()), now);
  }
  // Publishes at `now` and renders what a reader gets.
  void Publish(int64_t now) {
    // The tick's time runs ahead of `now`, so a test that expects a talker in the snapshot needs
    // its last voice to lie within kTalkGapMs of this later time.
    RelayStatusTick(state, now + kPublishEveryMs);  // due whatever was published before
    // ASSERT_TRUE needs a void function, and on failure it leaves Publish but not the test that
    // called it.
    ASSERT_TRUE(RelayStatusRead(snapshot));
    RelayRenderJson(snapshot, json);
    RelayRenderMetrics(snapshot, metrics);
  }
  // Gives the events since the last call as "name channel/sender", such as "join 2/1". One call
  // takes at most 64, more than the tests using it produce.
  std::vector<std::string> Events() {
    RelayEvent events[64];
    uint64_t lost = 0;
    std::vector<std::string> names;
    const int n = RelayStatusEvents(&cursor, events, 64, &lost);
    for (int i = 0; i < n; ++i)
      names.push_back(std::string(RelayEventName(events[i].type)) + " " +
                      std::to_string(events[i].channel) + "/" + std::to_string(events[i].sender));
    return names;
  }
  RelayState state;
  RelaySnapshot snapshot;
  std::string json, metrics;
  uint64_t cursor = 0;
};

size_t Count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  // Resumes one character after each hit, so overlapping matches would count too.
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

struct StateCase {
  const char* name;
  int channels, members;  // members spread over the channels, ports 40000 + i
  int talkers;            // the first members talk
  int refusedOnChannel3;  // joins beyond the member limit
};

// In the last case 200 members over 8 channels make 25 on each, the talkers sit on channels 0, 1
// and 2, and five more clients are turned away on channel 3.
const StateCase kStates[] = {
    {"no members", 256, 0, 0, 0},
    {"one talker", 4, 2, 1, 0},
    {"many members, full table", 8, 200, 3, 5},
};

TEST_F(RelayStatusTest, JsonAndMetricsOfEachStateParse) {
  for (const StateCase& c : kStates) {
    SCOPED_TRACE(c.name);
    // The limit equals the number of members, so the table is full once they have joined and each
    // further join is refused.
    Start("relay", c.channels, c.members == 0 ? 16 : c.members);
    for (int i = 0; i < c.members; ++i)
      Send(i % c.channels, static_cast<uint16_t>(40000 + i), PKT_KEEPALIVE, 10);
    // Uses the same channel and port formula as the joins, so the voice comes from members already
    // in.
    for (int i = 0; i < c.talkers; ++i)
      Send(i % c.channels, static_cast<uint16_t>(40000 + i), PKT_WAV_8000_8, 20);
    // Ports from 50000 up cannot match a member's, which would make the datagram a refresh instead
    // of a refusal.
    for (int i = 0; i < c.refusedOnChannel3; ++i)
      Send(3, static_cast<uint16_t>(50000 + i), PKT_KEEPALIVE, 30);
    Publish(50);
    std::vector<std::string> strings;
    EXPECT_TRUE(Json(json, &strings).Valid()) << json;
    EXPECT_EQ(Count(json, "\"endpoint\":"), static_cast<size_t>(c.members));
    EXPECT_EQ(Count(json, "\"talking\":true"), static_cast<size_t>(c.talkers));
    std::string error;
    const std::vector<std::string> samples = PrometheusSamples(metrics, &error);
    EXPECT_EQ(error, "");
    const auto has = [&](const std::string& s) {
      return std::find(samples.begin(), samples.end(), s) != samples.end();
    };
    EXPECT_TRUE(has("pttrelay_joins_total " + std::to_string(c.members)));
    EXPECT_TRUE(has("pttrelay_refused_total " + std::to_string(c.refusedOnChannel3)));
    if (c.refusedOnChannel3 > 0) {
      EXPECT_TRUE(has("pttrelay_channel_refused_total{channel=\"3\"} " +
                      std::to_string(c.refusedOnChannel3)));
    }
    int members = 0, talkers = 0;
    for (const std::string& s : samples) {
      // rfind at position 0 is a prefix test. The number follows the first space, which stoi
      // skips; summing the channels must give the total.
      if (s.rfind("pttrelay_channel_members{", 0) == 0) members += std::stoi(s.substr(s.find(' ')));
      if (s.rfind("pttrelay_channel_talkers{", 0) == 0) talkers += std::stoi(s.substr(s.find(' ')));
    }
    EXPECT_EQ(members, c.members);
    EXPECT_EQ(talkers, c.talkers);
    RelayStatusDetach();
  }
}

TEST_F(RelayStatusTest, TitlesThatNeedEscapingStayInsideTheirString) {
  const char* const kTitles[] = {"plain", "quote \" and \\ backslash", "line\nbreak\ttab",
                                 "</script><script>alert(1)</script>", "a & b <i>"};
  for (const char* title : kTitles) {
    SCOPED_TRACE(title);
    Start(title);
    Publish(0);
    std::vector<std::string> strings;
    ASSERT_TRUE(Json(json, &strings).Valid()) << json;
    // The raw title must be among the parsed strings, so the escapes have to decode to exactly
    // what was passed to Start.
    EXPECT_NE(std::find(strings.begin(), strings.end(), title), strings.end());
    // Neither a tag nor an entity can start inside the JSON, were it put in a page.
    EXPECT_EQ(json.find_first_of("<>&"), std::string::npos) << json;
    RelayStatusDetach();
  }
}

TEST_F(RelayStatusTest, EventsFollowJoinTalkAndLeaveInOrder) {
  Start("relay");
  Send(2, 40001, PKT_KEEPALIVE, 0);
  Send(2, 40002, PKT_KEEPALIVE, 0);
  Send(2, 40001, PKT_WAV_8000_8, 100);
  // Comes 20 ms after the first voice datagram and must not yield a second talk-start.
  Send(2, 40001, PKT_WAV_8000_8, 120);
  Publish(150);
  EXPECT_NE(json.find("\"talkers\":[1]"), std::string::npos) << json;
  RelayStatusTick(state, 120 + kTalkGapMs + 1);  // quiet for longer than the gap
  Send(2, 40002, PKT_LEAVE, 700);
  const std::vector<std::string> expected = {"join 2/1", "join 2/2", "talk-start 2/1",
                                             "talk-stop 2/1", "leave 2/2"};
  EXPECT_EQ(Events(), expected);
  Publish(800);
  EXPECT_NE(json.find("\"talkers\":[]"), std::string::npos) << json;
  EXPECT_EQ(Count(json, "\"endpoint\":"), 1u);
}

// No tick runs between the voice and the leave, so the leave itself has to produce the talk-stop.
TEST_F(RelayStatusTest, ATalkerThatLeavesStopsTalkingFirst) {
  Start("relay");
  Send(0, 40001, PKT_KEEPALIVE, 0);
  Send(0, 40001, PKT_WAV_8000_8, 10);
  Send(0, 40001, PKT_LEAVE, 20);
  const std::vector<std::string> expected = {"join 0/1", "talk-start 0/1", "talk-stop 0/1",
                                             "leave 0/1"};
  EXPECT_EQ(Events(), expected);
}

TEST_F(RelayStatusTest, MemberCountersCountEachDirection) {
  Start("relay");
  Send(1, 40001, PKT_KEEPALIVE, 0);
  Send(1, 40002, PKT_KEEPALIVE, 0);
  for (int i = 0; i < 5; ++i) Send(1, 40001, PKT_WAV_8000_8, 10 + i);
  Publish(100);
  ASSERT_EQ(snapshot.members.size(), 2u);
  for (const RelayMemberView& m : snapshot.members) {
    SCOPED_TRACE(m.port);
    const bool speaker = m.port == 40001;
    // One keep-alive and five voice datagrams make 6 for the speaker; the listener sent its
    // keep-alive alone.
    EXPECT_EQ(m.stats.inDatagrams, speaker ? 6u : 1u);
    // Member counts go to both; the voice only to the listener.
    const uint64_t voiceOut = speaker ? 0 : 5;
    // Whatever was not voice is taken as control datagrams, so the number of member counts need
    // not be spelled out here.
    EXPECT_EQ(m.stats.outBytes,
              voiceOut * static_cast<uint64_t>(VoicePacketLength(PKT_WAV_8000_8)) +
                  (m.stats.outDatagrams - voiceOut) * kControlLength);
  }
}

TEST_F(RelayStatusTest, AnOpusTalkerIsCountedLikeAnyOther) {
  Start("relay");
  Send(3, 40001, PKT_KEEPALIVE, 0);
  Send(3, 40002, PKT_KEEPALIVE, 0);
  const int lengths[] = {7, 66, 406};
  for (int i = 0; i < 3; ++i) Send(3, 40001, PKT_OPUS_16000, 10 + 20 * i, lengths[i]);
  Publish(100);
  EXPECT_NE(json.find("\"talkers\":[1]"), std::string::npos) << json;
  // The newline keeps a value such as 30 from matching.
  EXPECT_NE(metrics.find("pttrelay_voice_datagrams_total 3\n"), std::string::npos) << metrics;
  for (const RelayMemberView& m : snapshot.members) {
    if (m.port != 40002) continue;
    EXPECT_EQ(m.stats.outBytes, 7u + 66u + 406u + (m.stats.outDatagrams - 3) * kControlLength);
  }
}

TEST_F(RelayStatusTest, AReaderFarBehindSkipsToTheKeptEvents) {
  Start("relay", 8, 2);
  // Each round makes two events and nothing is read meanwhile, so 2 * kEventRing events pass a
  // reader that still stands at the start.
  for (int i = 0; i < kEventRing; ++i) {  // join and leave, over and over
    Send(0, 40001, PKT_KEEPALIVE, i);
    Send(0, 40001, PKT_LEAVE, i);
  }
  RelayEvent events[kEventRing];
  uint64_t lost = 0;
  int n = 0;
  // Appends until a call returns 0. `lost` must keep its value through that last call for the sum
  // below to hold.
  for (int got; (got = RelayStatusEvents(&cursor, events + n, kEventRing - n, &lost)) > 0;) n += got;
  EXPECT_GT(lost, 0u);
  EXPECT_EQ(static_cast<uint64_t>(n) + lost, 2u * kEventRing);
  // Joins and leaves take turns, so a single event skipped or repeated in the middle would put two
  // equal types side by side.
  for (int i = 1; i < n; ++i) EXPECT_NE(events[i].type, events[i - 1].type);  // still alternating
}

TEST(RelayHttpAddress, ParsesAddressAndPort) {
  struct Case {
    const char* text;
    bool ok;
    uint16_t port;
  } const kCases[] = {{"127.0.0.1:8080", true, 8080}, {"0.0.0.0:0", true, 0},
                      {"127.0.0.1", false, 0},       {"127.0.0.1:", false, 0},
                      {"127.0.0.1:65536", false, 0}, {"localhost:80", false, 0},
                      {"127.0.0.1:8x", false, 0},    {":80", false, 0}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    uint32_t address = 0;
    // Starts at 1 so that the case with port 0 shows the parser really wrote it.
    uint16_t port = 1;
    EXPECT_EQ(RelayParseHttpAddress(c.text, &address, &port), c.ok);
    if (c.ok) {
      EXPECT_EQ(port, c.port);
    }
  }
}

}  // namespace
