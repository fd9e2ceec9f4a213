// pttrelay throughput: the cost of one relay decision, and packets per second relayed over
// UDP on 127.0.0.1 by the real event loop to one channel of 10 members (one talker),
// also with the status page served and polled 10 times a second.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "drain.h"
#include "web/http.h"
#include "keyed/keyed.h"
#include "core/loop.h"
#include "net/packet.h"
#include "core/relay.h"
#include "web/status.h"

namespace {

constexpr int kMembers = 10;           // one talker, nine listeners
constexpr int kChannel = 1;
constexpr int kType = PKT_WAV_16000_G711;  // the client's default format, 324 bytes
constexpr int64_t kRunNs = 1000000000;     // [ns] sending time of one rate
constexpr int64_t kDrainNs = 200000000;    // [ns] time left for the last packets to arrive
constexpr int kReceiveBuffer = 4 << 20;    // [bytes] per listener socket

int64_t NowNs() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

std::vector<uint8_t> VoicePacket() {
  std::vector<uint8_t> p(static_cast<size_t>(VoicePacketLength(kType)), 0x55);
  p[0] = kType;
  p[1] = p[2] = p[3] = 0;
  return p;
}

bool Discard(void*, int, uint32_t, uint32_t, uint16_t, const uint8_t* data, int) {
  benchmark::DoNotOptimize(data);
  return true;
}

// The decision alone: one voice packet to a channel of ten, the sends discarded;
// with `recorded`, the status page's statistics are kept too.
void BM_RelayDecision(benchmark::State& state, bool recorded) {
  static RelayState relay;
  RelayInit(relay, RelayConfig{}, Discard, nullptr, nullptr);
  if (recorded) RelayStatusAttach(relay, "bench", 0);
  const uint32_t host = inet_addr("127.0.0.1");
  const uint8_t join[kControlLength] = {PKT_KEEPALIVE, 0, 0, 0};
  for (int m = 0; m < kMembers; ++m)
    RelayDatagram(relay, kChannel, host, host, static_cast<uint16_t>(40000 + m), join,
                  kControlLength, 0);
  const std::vector<uint8_t> voice = VoicePacket();
  for (auto _ : state)
    RelayDatagram(relay, kChannel, host, host, 40000, voice.data(), static_cast<int>(voice.size()),
                  0);
  state.SetItemsProcessed(state.iterations() * (kMembers - 1));  // relayed copies
  if (recorded) RelayStatusDetach();
}
BENCHMARK_CAPTURE(BM_RelayDecision, plain, false);
BENCHMARK_CAPTURE(BM_RelayDecision, recorded, true);

const uint8_t kBenchKey[kKeyBytes] = {42};

// A member of the keyed channel as a client sees it.
struct BenchSession {
  SessionKeys keys;
  uint32_t sent = 0;
};

// Hello, answer and the first sealed keep-alive of the member on `fd`.
bool KeyedJoin(int fd, const sockaddr_in& to, BenchSession& session) {
  uint8_t random[kRandomBytes];
  KeyedRandom(random, kRandomBytes);
  const uint8_t header[kControlLength] = {PKT_KEEPALIVE, 0, 0, 0};
  uint8_t hello[kHandshakeLength];
  BuildHandshake(kBenchKey, kHello, header, kModeEncrypt, random, nullptr, hello);
  sendto(fd, hello, sizeof hello, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  uint8_t answer[kMaxKeyedLength];
  for (int tries = 0; tries < 1000; ++tries, usleep(1000)) {
    if (recv(fd, answer, sizeof answer, MSG_DONTWAIT) != kHandshakeLength) continue;
    if (!CheckHandshake(kBenchKey, kAnswer, answer, kHandshakeLength, random)) return false;
    DeriveSession(kBenchKey, kModeEncrypt, random, HandshakeRandom(answer), session.keys);
    uint8_t join[kControlLength + kKeyedOverhead];
    KeyedSeal(session.keys.up, ++session.sent, header, kControlLength, join);
    sendto(fd, join, sizeof join, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    return true;
  }
  return false;
}

// Sealed copies of `voice` for one run at `rate` (0: a ring of 100,000).
std::vector<std::vector<uint8_t>> SealAhead(BenchSession& talker, const std::vector<uint8_t>& voice,
                                            int64_t rate) {
  const size_t count = rate == 0 ? 100000 : static_cast<size_t>(rate * kRunNs / 1000000000 + 64);
  std::vector<std::vector<uint8_t>> sealed(count, std::vector<uint8_t>(voice.size() + kKeyedOverhead));
  for (std::vector<uint8_t>& s : sealed)
    KeyedSeal(talker.keys.up, ++talker.sent, voice.data(), static_cast<int>(voice.size()), s.data());
  return sealed;
}

// The answers to the members' hellos are kept; everything else is discarded.
uint8_t lastAnswer[kHandshakeLength];
bool KeepAnswers(void*, int, uint32_t, uint32_t, uint16_t, const uint8_t* data, int length) {
  if (length == kHandshakeLength) memcpy(lastAnswer, data, kHandshakeLength);
  benchmark::DoNotOptimize(data);
  return true;
}

constexpr int kDecisions = 50000;  // iterations of the keyed decision: its ring of sealed voice

// The decision with keys (encrypt): the talker's datagram opened, nine copies
// sealed, the sends discarded. The talker's datagrams are sealed beforehand.
void BM_RelayDecisionKeyed(benchmark::State& state) {
  static RelayState relay;
  KeyedInit();
  RelayKeyedReset();
  RelaySetChannelKey(kChannel, kBenchKey);
  RelayInit(relay, RelayConfig{}, KeepAnswers, nullptr, nullptr);
  RelayKeyedInit(relay, KeepAnswers, nullptr);
  const uint32_t host = inet_addr("127.0.0.1");
  BenchSession talker;
  for (int m = kMembers - 1; m >= 0; --m) {
    const uint8_t random[kRandomBytes] = {static_cast<uint8_t>(m + 1)};
    const uint8_t header[kControlLength] = {PKT_KEEPALIVE, 0, 0, 0};
    uint8_t hello[kHandshakeLength];
    BuildHandshake(kBenchKey, kHello, header, kModeEncrypt, random, nullptr, hello);
    const uint16_t port = static_cast<uint16_t>(40000 + m);
    RelayKeyedDatagram(relay, kChannel, host, host, port, hello, kHandshakeLength, 0);
    BenchSession session;
    DeriveSession(kBenchKey, kModeEncrypt, random, HandshakeRandom(lastAnswer), session.keys);
    uint8_t join[kControlLength + kKeyedOverhead];
    KeyedSeal(session.keys.up, ++session.sent, header, kControlLength, join);
    RelayKeyedDatagram(relay, kChannel, host, host, port, join, sizeof join, 0);
    talker = session;
  }
  const std::vector<std::vector<uint8_t>> sealed = SealAhead(talker, VoicePacket(), kDecisions);
  std::vector<uint8_t> datagram(sealed[0].size());
  size_t next = 0;
  for (auto _ : state) {
    memcpy(datagram.data(), sealed[next++].data(), datagram.size());  // opened in place
    RelayKeyedDatagram(relay, kChannel, host, host, 40000, datagram.data(),
                       static_cast<int>(datagram.size()), 0);
  }
  if (relay.counters.voice != static_cast<uint64_t>(kDecisions)) state.SkipWithError("voice refused");
  RelayKeyedReset();
  state.SetItemsProcessed(state.iterations() * (kMembers - 1));
}
BENCHMARK(BM_RelayDecisionKeyed)->Iterations(kDecisions);

int BoundSocket() {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kReceiveBuffer, sizeof kReceiveBuffer);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = inet_addr("127.0.0.1");
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  return fd;
}

// One GET over a new connection; the bytes of the answer.
size_t HttpGet(uint16_t port, const char* path) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = inet_addr("127.0.0.1");
  a.sin_port = htons(port);
  size_t total = 0;
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const std::string request = std::string("GET ") + path + " HTTP/1.1\r\nHost: x\r\n"
                                "Connection: close\r\n\r\n";
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char buffer[16384];
    for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) > 0;) total += static_cast<size_t>(n);
  }
  close(fd);
  return total;
}

// A page left open: its event stream, and /api/status and /metrics in turn 10 times a second.
void PollPage(uint16_t port, const std::atomic<bool>& stop) {
  const int events = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = inet_addr("127.0.0.1");
  a.sin_port = htons(port);
  if (connect(events, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const char request[] = "GET /api/events HTTP/1.1\r\nHost: x\r\n\r\n";
    send(events, request, sizeof request - 1, MSG_NOSIGNAL);
  }
  for (int i = 0; !stop.load(); ++i) {
    HttpGet(port, i % 2 == 0 ? "/api/status" : "/metrics");
    char buffer[4096];
    while (recv(events, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
    }
    usleep(100000);
  }
  close(events);
}

// Takes every datagram waiting at the listeners; returns how many there were.
int64_t Drain(const int listeners[], int count) {
  int64_t total = 0;
  for (int l = 0; l < count; ++l) total += DrainSocket(listeners[l]);
  return total;
}

// The relay loop in a thread bound to `bindAddress`, ten members on one channel,
// the talker sending at `rate` packets per second (0: as fast as it can) for
// kRunNs. Bound to 0.0.0.0, every datagram in and out carries its local address.
// Keyed: the channel has a key, every member a session, the talker seals each
// datagram before it sends it (on the same cores as the relay).
void BM_RelayUdp(benchmark::State& state, const char* bindAddress, bool page, bool keyed) {
  const int64_t rate = state.range(0);
  static RelaySockets sockets;
  static RelayState relay;
  int64_t sent = 0, delivered = 0, accepted = 0;
  double seconds = 0;
  for (auto _ : state) {
    if (!RelayOpenSockets(sockets, inet_addr(bindAddress), 0, kChannel + 1)) {
      state.SkipWithError("cannot open the relay's sockets");
      return;
    }
    RelayConfig config;
    config.channels = kChannel + 1;
    RelayInit(relay, config, RelaySendFromChannel, &sockets, nullptr);
    KeyedInit();
    RelayKeyedReset();
    if (keyed) {
      RelaySetChannelKey(kChannel, kBenchKey);
      RelayKeyedInit(relay, RelaySendFromChannel, &sockets);
    }
    const int stop = eventfd(0, EFD_CLOEXEC);
    uint16_t httpPort = 0;
    std::atomic<bool> pageStop{false};
    std::thread poller;
    if (page) {
      RelayStatusAttach(relay, "bench", RelayNowMs());
      if (!RelayHttpStart(inet_addr("127.0.0.1"), 0, &httpPort)) {
        state.SkipWithError("cannot serve http");
        return;
      }
      poller = std::thread([&] { PollPage(httpPort, pageStop); });
    }
    std::thread loop([&] { RelayRun(relay, sockets, stop, -1); });

    int fds[kMembers];
    for (int& fd : fds) fd = BoundSocket();
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = inet_addr("127.0.0.1");
    to.sin_port = htons(static_cast<uint16_t>(sockets.basePort + kChannel));
    const uint8_t join[kControlLength] = {PKT_KEEPALIVE, 0, 0, 0};
    BenchSession talker;
    for (int fd : fds) {
      BenchSession session;
      if (!keyed)
        sendto(fd, join, sizeof join, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      else if (!KeyedJoin(fd, to, session))
        state.SkipWithError("no keyed answer");
      if (fd == fds[0]) talker = session;
    }
    usleep(100000);
    Drain(fds + 1, kMembers - 1);  // the member counts

    const std::vector<uint8_t> voice = VoicePacket();
    // The talker's datagrams are sealed beforehand, its cost is not the relay's; at
    // the unbounded rate the counters wrap round the ring, and the relay refuses
    // those as replays: that rate is no lossless figure anyway.
    const std::vector<std::vector<uint8_t>> sealed = keyed ? SealAhead(talker, voice, rate) : std::vector<std::vector<uint8_t>>{};
    const int64_t start = NowNs();
    int64_t received = 0, count = 0;
    for (int64_t now = start; now - start < kRunNs; now = NowNs()) {
      const int64_t due = rate == 0 ? count + 64 : rate * (now - start) / 1000000000 + 1;
      for (; count < due; ++count) {
        const std::vector<uint8_t>& out =
            keyed ? sealed[static_cast<size_t>(count) % sealed.size()] : voice;
        sendto(fds[0], out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      }
      received += Drain(fds + 1, kMembers - 1);
      if (rate != 0 && rate < 20000) usleep(static_cast<useconds_t>(500000 / rate));
    }
    seconds = static_cast<double>(NowNs() - start) / 1e9;
    for (const int64_t end = NowNs() + kDrainNs; NowNs() < end; usleep(1000))
      received += Drain(fds + 1, kMembers - 1);

    const uint64_t one = 1;
    if (write(stop, &one, sizeof one) != sizeof one) state.SkipWithError("cannot stop the loop");
    loop.join();
    if (page) {
      pageStop = true;
      poller.join();
      RelayHttpStop();
      RelayStatusDetach();
    }
    close(stop);
    for (int fd : fds) close(fd);
    RelayCloseSockets(sockets);
    sent = count;
    delivered = received;
    accepted = static_cast<int64_t>(relay.counters.voice);
  }
  const int64_t expected = sent * (kMembers - 1);
  state.counters["offered_per_s"] = static_cast<double>(expected) / seconds;
  state.counters["relayed_per_s"] = static_cast<double>(delivered) / seconds;
  state.counters["lost_in"] = static_cast<double>(sent - accepted);
  state.counters["lost_out"] = static_cast<double>(accepted * (kMembers - 1) - delivered);
  state.counters["loss_pct"] =
      expected > 0 ? 100.0 * static_cast<double>(expected - delivered) / static_cast<double>(expected)
                   : 0.0;
}
// Talker packets per second: 50 is the normal load (450 relayed per second).
BENCHMARK_CAPTURE(BM_RelayUdp, bound, "127.0.0.1", false, false)
    ->Arg(50)->Arg(500)->Arg(2000)->Arg(3000)->Arg(4000)->Arg(5000)->Arg(6000)->Arg(8000)->Arg(10000)->Arg(15000)->Arg(20000)->Arg(40000)->Arg(0)
    ->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_RelayUdp, any_address, "0.0.0.0", false, false)
    ->Arg(50)->Arg(10000)->Arg(15000)->Arg(20000)->Arg(0)
    ->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
// The same with the status page open: its event stream and 10 requests a second.
BENCHMARK_CAPTURE(BM_RelayUdp, page_polled, "127.0.0.1", true, false)
    ->Arg(50)->Arg(10000)->Arg(20000)->Arg(0)
    ->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
// A keyed channel (encrypt): its lossless rate against the bound one's.
BENCHMARK_CAPTURE(BM_RelayUdp, keyed, "127.0.0.1", false, true)
    ->Arg(50)->Arg(2000)->Arg(3000)->Arg(4000)->Arg(5000)->Arg(6000)->Arg(8000)->Arg(10000)->Arg(0)
    ->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
