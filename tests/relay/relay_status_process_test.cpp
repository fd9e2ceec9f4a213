// The relay's status page as a process: members on UDP sockets join and talk,
// a plain-socket HTTP client reads /api/status, /metrics and the event stream,
// and hostile HTTP clients do not stop the relaying (its rate is shown).
#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "process.h"
#include "status_client.h"
#include "status_text.h"
#include "udp.h"

namespace {

using namespace status_client;

TEST(RelayStatusProcess, StatusMetricsAndEventsShowATalk) {
  StatusRelay relay;
  ASSERT_TRUE(relay.ready());
  EventStream events(relay.http());
  ASSERT_TRUE(events.WaitOpen(kWaitMs));
  UdpPeer talker, listener;
  talker.SendTo(relay.Port(1), Control(PKT_KEEPALIVE));
  listener.SendTo(relay.Port(1), Control(PKT_KEEPALIVE));
  EXPECT_EQ(events.Next(kWaitMs), "join");
  EXPECT_EQ(events.Next(kWaitMs), "join");

  const Clock::time_point talkAt = Clock::now();
  talker.SendTo(relay.Port(1), Voice());
  EXPECT_EQ(events.Next(kWaitMs), "talk-start");
  const int64_t latencyMs = ElapsedMs(talkAt);
  printf("event latency: talk-start %lld ms after its datagram\n",
         static_cast<long long>(latencyMs));
  EXPECT_LT(latencyMs, 2000);  // 20-50 ms when the machine is idle

  std::string status = StatusWith(relay.http(), "\"talking\":true");
  for (int i = 0; i < 5; ++i) talker.SendTo(relay.Port(1), Voice());  // keeps talking meanwhile
  std::vector<std::string> strings;
  EXPECT_TRUE(Json(status, &strings).Valid()) << status;
  EXPECT_NE(status.find("127.0.0.1:" + std::to_string(talker.port())), std::string::npos);
  EXPECT_NE(status.find("127.0.0.1:" + std::to_string(listener.port())), std::string::npos);
  EXPECT_NE(status.find("\"talkers\":[1]"), std::string::npos) << status;

  EXPECT_EQ(events.Next(kWaitMs), "talk-stop");  // silent for longer than the talk gap
  std::string error;
  const std::string metrics = Body(Get(relay.http(), "/metrics"));
  const std::vector<std::string> samples = PrometheusSamples(metrics, &error);
  EXPECT_EQ(error, "") << metrics;
  EXPECT_NE(std::find(samples.begin(), samples.end(),
                      "pttrelay_channel_members{channel=\"1\"} 2"),
            samples.end())
      << metrics;
  EXPECT_NE(std::find(samples.begin(), samples.end(), "pttrelay_voice_datagrams_total 6"),
            samples.end())
      << metrics;
  listener.SendTo(relay.Port(1), Control(PKT_LEAVE));
  EXPECT_EQ(events.Next(kWaitMs), "leave");
  EXPECT_TRUE(events.ok());
}

TEST(RelayStatusProcess, HostileRequestsAreRefusedAndTheRelayKeepsRelaying) {
  StatusRelay relay;
  ASSERT_TRUE(relay.ready());
  EXPECT_EQ(Status(Get(relay.http(), "/nowhere")), "HTTP/1.1 404");
  EXPECT_EQ(Status(Request(relay.http(), "POST /api/status HTTP/1.1\r\nHost: x\r\n"
                                         "Content-Length: 3\r\nConnection: close\r\n\r\nabc")),
            "HTTP/1.1 405");
  const std::string huge = "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(200000, 'a') +
                           "\r\nConnection: close\r\n\r\n";
  const std::string refused = Request(relay.http(), huge);
  EXPECT_TRUE(refused.empty() || refused.rfind("HTTP/1.1 4", 0) == 0) << refused.substr(0, 80);

  // Members relay voice in lock step: one datagram, then its copy at the listener.
  UdpPeer talker, listener;
  talker.SendTo(relay.Port(2), Control(PKT_KEEPALIVE));
  listener.SendTo(relay.Port(2), Control(PKT_KEEPALIVE));
  // Relays for `ms`; the rate [datagrams/s], and whether every datagram came back.
  const auto relayRate = [&](int64_t ms, bool* all) {
    std::vector<uint8_t> data;
    const Clock::time_point start = Clock::now();
    int relayed = 0;
    for (*all = true; *all && ElapsedMs(start) < ms; ++relayed) {
      talker.SendTo(relay.Port(2), Voice());
      bool got = false;
      while (!got && listener.Receive(data, kWaitMs)) got = data[0] == PKT_WAV_8000_8;
      *all = got;
    }
    return relayed * 1000.0 / static_cast<double>(ElapsedMs(start));
  };
  constexpr int64_t kMeasureMs = 1500;
  bool all = false;
  const double quiet = relayRate(kMeasureMs, &all);
  EXPECT_TRUE(all);

  // 50 slow clients from five addresses send half a header and wait, while
  // another keeps sending oversized requests, unknown paths and other methods.
  std::vector<int> slow;
  for (int i = 0; i < 50; ++i) {
    const std::string source = "127.0.0." + std::to_string(3 + i % 5);
    const int fd = Connect(relay.http(), source.c_str());
    if (fd >= 0) SendAll(fd, "GET / HTTP/1.1\r\nHost");
    slow.push_back(fd);
  }
  std::atomic<bool> hostile{true};
  int hostileRequests = 0;
  std::thread pest([&] {
    const std::string requests[] = {
        huge, "GET /nowhere HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
        "DELETE /api/status HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
        "GET /api/status?" + std::string(30000, 'q') + " HTTP/1.1\r\n\r\n"};
    for (int i = 0; hostile.load(); ++i, ++hostileRequests)
      Request(relay.http(), requests[i % 4], "127.0.0.9");
  });
  const double attacked = relayRate(kMeasureMs, &all);
  EXPECT_TRUE(all);
  // Another address is still served.
  const std::string page = Get(relay.http(), "/", "127.0.0.2");
  EXPECT_EQ(Status(page), "HTTP/1.1 200");
  EXPECT_NE(page.find("EventSource"), std::string::npos);
  hostile.store(false);
  pest.join();
  printf("relay rate: %.0f datagrams/s in lock step, %.0f with 50 slow connections and %d hostile "
         "requests meanwhile\n",
         quiet, attacked, hostileRequests);
  EXPECT_GT(hostileRequests, 0);
  for (int fd : slow)
    if (fd >= 0) close(fd);
}

// 64 clients from four addresses open event streams and never read them
// (as many as the relay takes connections): the page, /api/status and a
// stream from another address are still answered, and the relay still stops.
TEST(RelayStatusProcess, EventStreamsHeldUnreadLeaveRoomForThePage) {
  StatusRelay relay;
  ASSERT_TRUE(relay.ready());
  std::vector<int> readers;
  for (int i = 0; i < 64; ++i) {
    const std::string source = "127.0.0." + std::to_string(3 + i % 4);
    const int fd = Connect(relay.http(), source.c_str());
    ASSERT_GE(fd, 0);
    SendAll(fd, "GET /api/events HTTP/1.1\r\nHost: x\r\n\r\n");
    readers.push_back(fd);
  }
  // Each has its answer waiting (a stream, or a refusal): the relay has seen them all.
  int held = 0;
  for (int fd : readers) {
    int waiting = 0;
    for (const Clock::time_point t = Clock::now(); waiting == 0 && ElapsedMs(t) < kWaitMs;
         usleep(10000))
      ioctl(fd, FIONREAD, &waiting);
    EXPECT_GT(waiting, 0);
    char head[13] = "";
    recv(fd, head, 12, MSG_PEEK);  // looked at, left unread
    held += Status(head) == "HTTP/1.1 200";
  }
  printf("event streams held unread: %d of 64\n", held);

  const std::string page = Get(relay.http(), "/");
  EXPECT_EQ(Status(page), "HTTP/1.1 200");
  EXPECT_NE(page.find("EventSource"), std::string::npos);
  EXPECT_EQ(Status(Get(relay.http(), "/api/status", "127.0.0.3")), "HTTP/1.1 200");
  EventStream events(relay.http());
  EXPECT_TRUE(events.WaitOpen(kWaitMs));
  relay.Stop();
  for (int fd : readers) close(fd);
}

}  // namespace
