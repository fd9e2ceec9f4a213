// The relay's status page as a process: members on UDP sockets join and talk,
// a plain-socket HTTP client reads /api/status, /metrics and the event stream,
// and hostile HTTP clients do not stop the relaying.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "net/packet.h"
#include "process.h"
#include "status_text.h"
#include "udp.h"

namespace {

// Runs a real relay as a child process and checks it from outside. Relay starts it and learns its
// ports from its output, UdpPeer sockets act as members, and the HTTP helpers and EventStream read
// what the status page reports. Get builds on Request, which connects, sends and reads until the
// relay closes. An EventStream keeps its connection and has to be open before the traffic it
// should report is sent. The waits share this deadline and end early when the answer comes.
constexpr int kWaitMs = 10000;  // generous: the machine may be busy (sanitizers)

using Clock = std::chrono::steady_clock;

int64_t ElapsedMs(Clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

// A TCP connection to the relay's HTTP port from `source` (any 127.x address).
int Connect(uint16_t port, const char* source = "127.0.0.1") {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  inet_pton(AF_INET, source, &from.sin_addr);
  // Binding before the connect sets the client address the relay sees; port 0 from the zeroed
  // struct lets the kernel pick one. The test with the slow clients needs this to appear as
  // 127.0.0.2.
  bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

void SendAll(int fd, const std::string& text) {
  for (size_t done = 0; done < text.size();) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error; without it SIGPIPE would
    // end the whole test process. The relay may hang up in the middle of an oversized request, so
    // a failed send just stops and the caller still reads for a reply.
    const ssize_t n = send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// Reads until the peer closes or `timeoutMs` passes; returns what arrived.
std::string ReadAll(int fd, int timeoutMs) {
  std::string text;
  const Clock::time_point start = Clock::now();
  char buffer[4096];
  for (;;) {
    // The timeout covers the whole read, not each wait: with 10000 ms given and 3000 gone, poll
    // waits at most 7000, so a peer that trickles bytes cannot stretch it.
    const int left = timeoutMs - static_cast<int>(ElapsedMs(start));
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || poll(&p, 1, left) <= 0) break;
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  return text;
}

// One request; the whole response (status line, headers, body), "" when none.
std::string Request(uint16_t port, const std::string& request, const char* source = "127.0.0.1") {
  const int fd = Connect(port, source);
  if (fd < 0) return "";
  SendAll(fd, request);
  // Returns early only if the relay closes the connection, which is why complete requests carry
  // "Connection: close"; on one kept open this waits the full kWaitMs.
  const std::string response = ReadAll(fd, kWaitMs);
  close(fd);
  return response;
}

std::string Get(uint16_t port, const std::string& path, const char* source = "127.0.0.1") {
  return Request(port, "GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
                 source);
}

std::string Body(const std::string& response) {
  const size_t at = response.find("\r\n\r\n");
  return at == std::string::npos ? "" : response.substr(at + 4);
}

// Twelve characters hold version and code, as in "HTTP/1.1 404" (8 + 1 + 3). An empty response
// stays empty and so equals no expected status.
std::string Status(const std::string& response) { return response.substr(0, 12); }

// The relay with a status page on a free port.
class Relay {
 public:
  // A port stays 0 when its line does not come in time or does not parse, so tests check ready()
  // before they use one.
  Relay() : child_(Options()) {
    int line = child_.WaitForLine("pttrelay ready", kWaitMs);
    if (line >= 0) sscanf(child_.Lines()[static_cast<size_t>(line)].c_str(),
                          "pttrelay ready: address %*s ports %d-", &basePort_);
    line = child_.WaitForLine("pttrelay http: ", kWaitMs);
    if (line >= 0) sscanf(child_.Lines()[static_cast<size_t>(line)].c_str(),
                          "pttrelay http: http://127.0.0.1:%d/", &httpPort_);
  }
  bool ready() const { return basePort_ > 0 && httpPort_ > 0; }
  uint16_t Port(int channel) const { return static_cast<uint16_t>(basePort_ + channel); }
  uint16_t http() const { return static_cast<uint16_t>(httpPort_); }
  ChildProcess& child() { return child_; }

 private:
  static ProcessOptions Options() {
    ProcessOptions options;
    options.program = PTT_RELAY_BIN;
    // Both ports are given as 0 and the real numbers read back from the output, so the test needs
    // no fixed port to be free.
    options.args = {"--base-port", "0", "--channels", "4", "--http", "127.0.0.1:0"};
    return options;
  }
  ChildProcess child_;
  int basePort_ = 0, httpPort_ = 0;
};

std::vector<uint8_t> Control(uint8_t type) {
  std::vector<uint8_t> p(kControlLength, 0);
  p[0] = type;
  return p;
}

std::vector<uint8_t> Voice() {
  std::vector<uint8_t> p(static_cast<size_t>(VoicePacketLength(PKT_WAV_8000_8)), 0x55);
  p[0] = PKT_WAV_8000_8;
  return p;
}

// The event stream, read as it comes.
class EventStream {
 public:
  explicit EventStream(uint16_t port) : fd_(Connect(port)) {
    SendAll(fd_, "GET /api/events HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  ~EventStream() { close(fd_); }
  // Waits for the next "event: NAME" line; returns the name ("" on timeout).
  std::string Next(int timeoutMs) {
    const Clock::time_point start = Clock::now();
    for (;;) {
      // The search resumes after the last name and runs before the deadline is checked, so events
      // that arrived together come out one per call. For "event: join\n" at 0 the newline is at 11
      // and substr(7, 4) gives "join". A line still without its newline leaves used_ alone and is
      // searched again after the next read.
      const size_t at = text_.find("event: ", used_);
      const size_t end = at == std::string::npos ? at : text_.find('\n', at);
      if (end != std::string::npos) {
        used_ = end;
        return text_.substr(at + 7, end - at - 7);
      }
      const int left = timeoutMs - static_cast<int>(ElapsedMs(start));
      if (left <= 0 || !Read(left)) return "";
    }
  }
  bool ok() const { return text_.rfind("HTTP/1.1 200", 0) == 0; }
  // Waits for the stream's first comment: from then on every event reaches it.
  bool WaitOpen(int timeoutMs) {
    const Clock::time_point start = Clock::now();
    while (text_.find(": events of pttrelay") == std::string::npos) {
      const int left = timeoutMs - static_cast<int>(ElapsedMs(start));
      if (left <= 0 || !Read(left)) return false;
    }
    return ok();
  }

 private:
  bool Read(int timeoutMs) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) return false;
    char buffer[4096];
    const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
    // A closed connection counts like a timeout, so Next and WaitOpen give up at once.
    if (n <= 0) return false;
    text_.append(buffer, static_cast<size_t>(n));
    return true;
  }
  int fd_;
  std::string text_;
  size_t used_ = 0;
};

// Polls /api/status until `needle` is in it.
std::string StatusWith(uint16_t port, const std::string& needle) {
  std::string body;
  const Clock::time_point start = Clock::now();
  while (ElapsedMs(start) < kWaitMs) {
    body = Body(Get(port, "/api/status"));
    if (body.find(needle) != std::string::npos) break;
    usleep(20000);
  }
  // Also reached on timeout, with the last body, so the caller's checks can print what the relay
  // did report.
  return body;
}

TEST(RelayStatusProcess, StatusMetricsAndEventsShowATalk) {
  Relay relay;
  ASSERT_TRUE(relay.ready());
  EventStream events(relay.http());
  ASSERT_TRUE(events.WaitOpen(kWaitMs));
  UdpPeer talker, listener;
  talker.SendTo(relay.Port(1), Control(PKT_KEEPALIVE));
  listener.SendTo(relay.Port(1), Control(PKT_KEEPALIVE));
  // Next returns whatever event comes first, so these calls also fix the order: two joins,
  // talk-start, talk-stop, leave. Any other event in between fails the test.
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
  // Read before the listener leaves below, while channel 1 still has both members.
  const std::string metrics = Body(Get(relay.http(), "/metrics"));
  const std::vector<std::string> samples = PrometheusSamples(metrics, &error);
  EXPECT_EQ(error, "") << metrics;
  EXPECT_NE(std::find(samples.begin(), samples.end(),
                      "pttrelay_channel_members{channel=\"1\"} 2"),
            samples.end())
      << metrics;
  // Six is the datagram that started the talk plus the five sent after the status was read. Whole
  // sample lines are compared, so 60 would not match.
  EXPECT_NE(std::find(samples.begin(), samples.end(), "pttrelay_voice_datagrams_total 6"),
            samples.end())
      << metrics;
  listener.SendTo(relay.Port(1), Control(PKT_LEAVE));
  EXPECT_EQ(events.Next(kWaitMs), "leave");
  EXPECT_TRUE(events.ok());
}

TEST(RelayStatusProcess, HostileRequestsAreRefusedAndTheRelayKeepsRelaying) {
  Relay relay;
  ASSERT_TRUE(relay.ready());
  EXPECT_EQ(Status(Get(relay.http(), "/nowhere")), "HTTP/1.1 404");
  EXPECT_EQ(Status(Request(relay.http(), "POST /api/status HTTP/1.1\r\nHost: x\r\n"
                                         "Content-Length: 3\r\nConnection: close\r\n\r\nabc")),
            "HTTP/1.1 405");
  const std::string huge = "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(200000, 'a') +
                           "\r\nConnection: close\r\n\r\n";
  const std::string refused = Request(relay.http(), huge);
  // Closing with part of the request unread can reset the connection and lose the reply, so no
  // answer counts as a refusal too.
  EXPECT_TRUE(refused.empty() || refused.rfind("HTTP/1.1 4", 0) == 0) << refused.substr(0, 80);

  // Slow clients that never finish their request hold every connection one
  // address may have.
  std::vector<int> slow;
  for (int i = 0; i < 40; ++i) {
    const int fd = Connect(relay.http());
    // No blank line follows, so the request stays incomplete and the connection occupied.
    if (fd >= 0) SendAll(fd, "GET / HTTP/1.1\r\nHost");
    slow.push_back(fd);
  }
  UdpPeer talker, listener;
  talker.SendTo(relay.Port(2), Control(PKT_KEEPALIVE));
  listener.SendTo(relay.Port(2), Control(PKT_KEEPALIVE));
  std::vector<uint8_t> data;
  int relayed = 0;
  for (int i = 0; i < 50; ++i) {
    talker.SendTo(relay.Port(2), Voice());
    // The next datagram goes out only after this one arrived, so a burst cannot overflow a socket
    // buffer and pass for a relay failure. Packets of other types are skipped, and the first loss
    // ends the loop.
    bool got = false;
    while (!got && listener.Receive(data, kWaitMs)) got = data[0] == PKT_WAV_8000_8;
    if (!got) break;
    ++relayed;
  }
  EXPECT_EQ(relayed, 50);
  // Another address is still served.
  const std::string page = Get(relay.http(), "/", "127.0.0.2");
  // The slow connections are closed only after this, so the page is served while they are still
  // held.
  EXPECT_EQ(Status(page), "HTTP/1.1 200");
  EXPECT_NE(page.find("EventSource"), std::string::npos);
  for (int fd : slow)
    if (fd >= 0) close(fd);
}

}  // namespace
