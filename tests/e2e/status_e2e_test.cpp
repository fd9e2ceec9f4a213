// The relay's status page with two real clients on virtual sound cards: one
// talks by VOX, and the page's JSON, event stream and metrics follow the talk.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "status_client.h"
#include "rig.h"
#include "signal.h"
#include "status_text.h"

namespace {

using namespace status_client;

constexpr double kLead = 1.0, kTalk = 2.0;  // [s] silence, then the talker's tone

std::string Field(const std::string& json, const char* name) {
  std::smatch m;
  const std::regex field(std::string("\"") + name + "\":\"?([^\",}]*)");
  return std::regex_search(json, m, field) ? m[1].str() : "";
}

}  // namespace

// A talks by VOX, B listens: /api/status shows both and A talking, the events
// come as talk-start then talk-stop, and /metrics is Prometheus text.
TEST(StatusEndToEnd, TwoClientsOneTalks) {
  TempDir rig;
  WriteRaw(rig.File("talk.raw"), Tones(16000, kLead, kTalk, {437.0, 1193.0}, 12000.0));
  RelayProcess relay(/*logPackets=*/false, 16, {"--http", "127.0.0.1:0"});
  const uint16_t http = HttpPortOf(relay.process());
  ASSERT_NE(http, 0) << relay.process().Output();
  EventStream events(http);
  ASSERT_TRUE(events.WaitOpen(kWaitMs));

  ClientProcess b(rig, {.name = "b"}, relay.base());
  ClientProcess a(rig, {.name = "a", .captureFile = rig.File("talk.raw"), .vox = true},
                  relay.base());
  ASSERT_GE(b.process().WaitForLine("Count 2", kWaitMs), 0) << b.process().Output();
  const int prd = a.process().WaitForLine("PRD", kWaitMs);
  ASSERT_GE(prd, 0) << a.process().Output();

  const std::string status = StatusWith(http, "\"talking\":true");
  std::vector<std::string> strings;
  EXPECT_TRUE(Json(status, &strings).Valid()) << status;
  // The talk events as they come: "talk-start 3", "talk-stop 3".
  auto nextTalk = [&events] {
    std::string data;
    for (std::string name; !(name = events.Next(kWaitMs, &data)).empty();)
      if (name.rfind("talk-", 0) == 0) return name + " " + Field(data, "sender");
    return std::string();
  };
  const std::string start = nextTalk();
  const std::string sender = start.substr(start.find(' ') + 1);
  EXPECT_EQ(start, "talk-start " + sender);
  // Channel 9 holds both clients; the one talking is the one the event named.
  const size_t channel = status.find("{\"channel\":9,\"members\":2,");
  ASSERT_NE(channel, std::string::npos) << status;
  EXPECT_NE(status.find("\"talkers\":[" + sender + "]", channel), std::string::npos) << status;
  size_t members = 0;
  for (size_t at = status.find("\"endpoint\":", channel); at != std::string::npos;
       at = status.find("\"endpoint\":", at + 1))
    ++members;
  EXPECT_EQ(members, 2u) << status;

  ASSERT_GE(a.process().WaitForLine("PRM", kWaitMs, prd), 0) << a.process().Output();
  EXPECT_EQ(nextTalk(), "talk-stop " + sender);
  // The snapshot may lag the event by a publishing period: read until it has the stop.
  std::string error, metrics;
  std::vector<std::string> samples;
  for (const Clock::time_point t = Clock::now(); ElapsedMs(t) < kWaitMs; usleep(50000)) {
    metrics = Body(Get(http, "/metrics"));
    samples = PrometheusSamples(metrics, &error);
    if (std::count(samples.begin(), samples.end(), "pttrelay_channel_talkers{channel=\"9\"} 0"))
      break;
  }
  EXPECT_EQ(error, "") << metrics;
  EXPECT_EQ(std::count(samples.begin(), samples.end(), "pttrelay_channel_members{channel=\"9\"} 2"), 1)
      << metrics;
  EXPECT_EQ(std::count(samples.begin(), samples.end(), "pttrelay_channel_talkers{channel=\"9\"} 0"), 1)
      << metrics;
  a.Exit();
  b.Exit();
  StopRelay(relay);
}
