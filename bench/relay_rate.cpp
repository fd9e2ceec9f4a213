// pttrelay's lossless relay rate and CPU per relayed datagram, measured on the
// server as a process over 127.0.0.1 against a minimal recvfrom/sendto loop in
// the same run; and the CPU of a mass join.
//
//   bench_relay_rate [--repeat N] [--rate R] [--run-ms MS] [--label NAME RELAY_BINARY]...
//                    [--keyed-label NAME RELAY_BINARY]... [--mode encrypt|authenticate]
//
// A keyed label runs the relay with every channel keyed: each client takes a
// session (in --mode, encrypt by default) before it joins, the talkers send sealed datagrams and
// the relay seals each one again for every listener. Its medians also give its
// rate per CPU as a share of the open label named last before it.
//
// --run-ms MS: each rate is sent for MS milliseconds (250 by default); a longer
// run gives a steadier CPU per datagram.
// --rate R: one run at a total of R relayed datagrams a second per scenario
// instead of the search; its CPU per datagram is the figure that a shared
// machine disturbs least.
//
// Each scenario (one channel with 10, 100 or 1,000 listeners and one talker;
// 100 channels of 10) is run for the loop and every relay binary in turn, N
// times, and the medians are printed. The talkers send at a rising total rate
// for runMs; the listeners' sockets hold everything and are read afterwards,
// so the reader's cost is not the server's. A rate is lossless when every
// listener got every datagram. A relay that does not start is started again on
// another range; a run whose relay never starts is reported as failed and kept
// out of the medians.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "drain.h"
#include "net/keyed.h"
#include "net/packet.h"

namespace {

constexpr int kType = PKT_WAV_16000_G711;  // the client's default format, 324 bytes
int64_t runMs = 250;                       // [ms] sending time of one rate (--run-ms)
constexpr int64_t kSettleMs = 200;         // [ms] for the last datagrams to arrive
constexpr int64_t kLagMs = 60;             // [ms] a server this far behind at the end lags
constexpr double kStep = 1.25;             // rate factor between tries
constexpr int kListenerRoom = 256 << 20;   // [bytes] SO_RCVBUFFORCE of each client socket
constexpr int kStartAttempts = 5;          // relay starts tried before a run counts as failed
constexpr int kReadyWaitMs = 10000;        // [ms] for the ready line of one start
constexpr int kHelloAttempts = 5;          // hellos a client sends before it gives up
constexpr int kAnswerWaitMs = 500;         // [ms] for the answer to one hello

int64_t NowNs() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// [ns] CPU time of every thread of `pid` so far.
int64_t CpuNs(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  int64_t total = 0;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return 0;
  for (dirent* e; (e = readdir(d)) != nullptr;) {
    if (e->d_name[0] == '.') continue;
    FILE* f = fopen((dir + "/" + e->d_name + "/schedstat").c_str(), "r");
    long long ns = 0;
    if (f != nullptr && fscanf(f, "%lld", &ns) == 1) total += ns;
    if (f != nullptr) fclose(f);
  }
  closedir(d);
  return total;
}

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

// `fd` bound to a free port of 127.0.0.1.
int BoundToLoopback(int fd) {
  const sockaddr_in a = Loopback(0);
  bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a);
  return fd;
}

// The loop's socket of a channel: the room the relay gives its own sockets.
int LoopSocket() {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  const int room = 1 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
  return BoundToLoopback(fd);
}

int ClientSocket() {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &kListenerRoom, sizeof kListenerRoom) != 0)
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kListenerRoom, sizeof kListenerRoom);
  return BoundToLoopback(fd);
}

uint16_t PortOf(int fd) {
  sockaddr_in a{};
  socklen_t length = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
  return ntohs(a.sin_port);
}

// The clients of a scenario: channel c's members are fds[c * members ...], the first its talker.
// On a keyed relay each has a session: its keys and the counter of its last sealed datagram.
struct Clients {
  int channels, members;
  std::vector<int> fds;
  std::vector<SessionKeys> keys;
  std::vector<uint32_t> counters;
};

Clients OpenClients(int channels, int members) {
  Clients c{channels, members, {}, {}, {}};
  for (int i = 0; i < channels * members; ++i) c.fds.push_back(ClientSocket());
  return c;
}

void CloseClients(Clients& c) {
  for (int fd : c.fds) close(fd);
  c.fds.clear();
}

int64_t DrainAll(const Clients& c, int type) {
  int64_t ofType = 0;
  for (int fd : c.fds) DrainSocket(fd, type, &ofType);
  return ofType;
}

// The server under test: a child process and its first port.
struct Server {
  pid_t pid = -1;
  uint16_t basePort = 0;
};

KeyedMode mode = kModeEncrypt;  // --mode: the sessions of keyed labels
char keyPath[64];  // the key of keyed relays (a file only its owner may read)
uint8_t psk[kKeyBytes];

// One start of pttrelay on a free range (every channel keyed when `keyed`), its
// output and errors in a file: the server once its ready line came, else
// basePort 0 and the process gone, with its last line in `why`.
Server TryStartRelay(const char* binary, int channels, bool keyed, char (&why)[256]) {
  char path[] = "/tmp/relay_rate_XXXXXX";
  const int out = mkstemp(path);
  Server s;
  s.pid = fork();
  if (s.pid == 0) {
    dup2(out, 1);
    dup2(out, 2);
    const int null = open("/dev/null", O_RDONLY);
    dup2(null, 0);
    const std::string c = std::to_string(channels);
    const char* args[] = {binary, "--base-port", "0", "--channels", c.c_str(), "--max-members",
                          "8192", "--max-per-address", "8192", "--expiry", "3600000",
                          "--key-file", keyPath, nullptr};
    if (!keyed) args[11] = nullptr;  // the open relay stops before the key
    execv(binary, const_cast<char* const*>(args));
    _exit(127);
  }
  snprintf(why, sizeof why, "no ready line within %d ms", kReadyWaitMs);
  bool exited = false;
  for (int waited = 0; waited < kReadyWaitMs && s.basePort == 0 && !exited; waited += 10) {
    usleep(10000);
    exited = waitpid(s.pid, nullptr, WNOHANG) == s.pid;
    if (exited) snprintf(why, sizeof why, "it ended without a line");
    FILE* f = fopen(path, "r");
    char line[256];
    while (f != nullptr && fgets(line, sizeof line, f) != nullptr) {
      sscanf(line, "pttrelay ready: address %*s ports %hu-", &s.basePort);
      if (exited) snprintf(why, sizeof why, "%s", line);
    }
    if (f != nullptr) fclose(f);
  }
  if (s.basePort == 0 && !exited) {
    kill(s.pid, SIGKILL);
    waitpid(s.pid, nullptr, 0);
  }
  close(out);
  unlink(path);
  return s;
}

// pttrelay on a free range; a start that fails (a port of the range taken
// meanwhile) is tried again on another. basePort 0: it never started.
Server StartRelay(const char* binary, int channels, bool keyed) {
  for (int attempt = 1; attempt <= kStartAttempts; ++attempt) {
    char why[256];
    const Server s = TryStartRelay(binary, channels, keyed, why);
    if (s.basePort != 0) return s;
    fprintf(stderr, "bench_relay_rate: %s did not start (attempt %d of %d): %s%s", binary,
            attempt, kStartAttempts, why, strchr(why, '\n') == nullptr ? "\n" : "");
  }
  return Server{};
}

// The minimal loop: recvfrom on every channel socket, sendto every other member.
[[noreturn]] void BaselineLoop(const std::vector<int>& sockets, const Clients& c) {
  std::vector<std::vector<sockaddr_in>> to(sockets.size());
  for (int ch = 0; ch < c.channels; ++ch)
    for (int m = 0; m < c.members; ++m)
      to[static_cast<size_t>(ch)].push_back(Loopback(PortOf(c.fds[static_cast<size_t>(ch * c.members + m)])));
  const int epoll = epoll_create1(0);
  for (size_t ch = 0; ch < sockets.size(); ++ch) {
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.u32 = static_cast<uint32_t>(ch);
    epoll_ctl(epoll, EPOLL_CTL_ADD, sockets[ch], &e);
  }
  uint8_t buffer[kMaxPacketLength + 1];
  epoll_event events[64];
  for (;;) {
    const int n = epoll_wait(epoll, events, 64, -1);
    for (int i = 0; i < n; ++i) {
      const uint32_t ch = events[i].data.u32;
      sockaddr_in from{};
      socklen_t length = sizeof from;
      for (ssize_t got; (got = recvfrom(sockets[ch], buffer, sizeof buffer, MSG_DONTWAIT,
                                        reinterpret_cast<sockaddr*>(&from), &length)) > 0;
           length = sizeof from) {
        buffer[1] = static_cast<uint8_t>(ch);
        for (const sockaddr_in& a : to[ch])
          if (a.sin_port != from.sin_port)
            sendto(sockets[ch], buffer, static_cast<size_t>(got), 0,
                   reinterpret_cast<const sockaddr*>(&a), sizeof a);
      }
    }
  }
}

void StopServer(Server& s) {
  kill(s.pid, SIGTERM);
  waitpid(s.pid, nullptr, 0);
}

struct Try {
  bool lossless;
  double relayedPerS;
  double usPerDatagram;
  bool failed = false;  // the relay never started: no figure
};

// The datagram talker `t` sends: `voice` itself, or sealed under its session.
const uint8_t* TalkerDatagram(Clients& c, size_t t, const std::vector<uint8_t>& voice,
                              uint8_t* sealed, int* length) {
  *length = static_cast<int>(voice.size());
  if (c.keys.empty()) return voice.data();
  *length = KeyedSeal(c.keys[t].up, ++c.counters[t], voice.data(), *length, sealed);
  return sealed;
}

// Every talker sends at `totalPerS` / (channels × listeners) for runMs.
Try Run(const Server& s, const std::vector<uint16_t>& ports, Clients& c, double totalPerS) {
  std::vector<uint8_t> voice(static_cast<size_t>(VoicePacketLength(kType)), 0x55);
  voice[0] = kType;
  voice[1] = voice[2] = voice[3] = 0;
  const int listeners = c.members - 1;
  const double perTalker = totalPerS / (c.channels * listeners);
  std::vector<sockaddr_in> to;
  for (uint16_t p : ports) to.push_back(Loopback(p));
  uint8_t sealed[kMaxKeyedLength];
  const int64_t cpu0 = CpuNs(s.pid), start = NowNs();
  int64_t sent = 0;
  for (int64_t now = start; now - start < runMs * 1000000; now = NowNs()) {
    const int64_t due = static_cast<int64_t>(perTalker * static_cast<double>(now - start) / 1e9) + 1;
    for (int64_t round = sent / c.channels; round < due; ++round)
      for (int ch = 0; ch < c.channels; ++ch, ++sent) {
        const size_t talker = static_cast<size_t>(ch * c.members);
        int length;
        const uint8_t* datagram = TalkerDatagram(c, talker, voice, sealed, &length);
        sendto(c.fds[talker], datagram, static_cast<size_t>(length), 0,
               reinterpret_cast<const sockaddr*>(&to[static_cast<size_t>(ch)]), sizeof to[0]);
      }
    usleep(200);
  }
  const int64_t sendEnd = NowNs();
  const int64_t expected = sent * listeners;
  // A server that fell behind still delivers for a while: read until nothing
  // came for kSettleMs, noting when the last datagram came.
  int64_t got = 0, lastNs = sendEnd;
  for (int64_t quietSince = NowNs(); NowNs() - quietSince < kSettleMs * 1000000 && got < expected;) {
    usleep(10000);
    const int64_t more = DrainAll(c, kType);
    if (more > 0) quietSince = lastNs = NowNs();
    got += more;
  }
  const int64_t cpu = CpuNs(s.pid) - cpu0;
  // Lossless: everything came, and the server kept pace (a server that lags
  // would drop under a longer load).
  const bool kept = lastNs - sendEnd <= kLagMs * 1000000;
  return Try{got == expected && kept, static_cast<double>(got) * 1e9 / static_cast<double>(lastNs - start),
             got > 0 ? static_cast<double>(cpu) / 1000.0 / static_cast<double>(got) : 0};
}

double fixedRate = 0;  // [datagrams/s] --rate: one run at this total rate instead of the search

// The highest lossless total rate found by rising steps, with its CPU per datagram.
Try Lossless(const Server& s, const std::vector<uint16_t>& ports, Clients& c) {
  if (fixedRate > 0) return Run(s, ports, c, fixedRate);
  Try best{false, 0, 0};
  for (double rate = 50000; rate < 3e6; rate *= kStep) {
    const Try t = Run(s, ports, c, rate);
    if (!t.lossless) break;
    best = t;
  }
  return best;
}

// The relay's answer to the hello of `random` at `fd`, waiting up to kAnswerWaitMs;
// false when none came.
bool Answer(int fd, const uint8_t* random, uint8_t (&answer)[kHandshakeLength]) {
  for (const int64_t end = NowNs() + kAnswerWaitMs * 1000000LL; NowNs() < end;) {
    const ssize_t n = recv(fd, answer, sizeof answer, MSG_DONTWAIT);
    if (n == kHandshakeLength && CheckHandshake(psk, kAnswer, answer, kHandshakeLength, random))
      return true;
    if (n < 0) usleep(1000);
  }
  return false;
}

// Client `i` takes a session on a keyed relay: a hello, until the answer comes.
bool TakeSession(Clients& c, size_t i, const sockaddr_in& to) {
  const uint8_t header[4] = {PKT_KEEPALIVE, 0, 0, 0};
  uint8_t random[kRandomBytes], hello[kHandshakeLength], answer[kHandshakeLength];
  KeyedRandom(random, kRandomBytes);
  BuildHandshake(psk, kHello, header, mode, random, nullptr, hello);
  for (int attempt = 0; attempt < kHelloAttempts; ++attempt) {
    sendto(c.fds[i], hello, sizeof hello, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    if (!Answer(c.fds[i], random, answer)) continue;
    DeriveSession(psk, mode, random, HandshakeRandom(answer), c.keys[i]);
    return true;
  }
  return false;
}

// The members join their channels (or, for the loop, need not), then the counts
// are read away. False when a client of a keyed relay got no session.
bool Join(const std::vector<uint16_t>& ports, Clients& c, bool keyed) {
  if (keyed) {
    c.keys.assign(c.fds.size(), SessionKeys{});
    c.counters.assign(c.fds.size(), 0);
  }
  for (int ch = 0; ch < c.channels; ++ch)
    for (int m = 0; m < c.members; ++m) {
      const size_t i = static_cast<size_t>(ch * c.members + m);
      const sockaddr_in to = Loopback(ports[static_cast<size_t>(ch)]);
      if (keyed && !TakeSession(c, i, to)) return false;
      uint8_t join[kControlLength + kKeyedOverhead] = {PKT_KEEPALIVE, 0, 0, 0};
      const int length =
          keyed ? KeyedSeal(c.keys[i].up, ++c.counters[i], join, kControlLength, join) : kControlLength;
      sendto(c.fds[i], join, static_cast<size_t>(length), 0,
             reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
  usleep(500000);
  DrainAll(c, PKT_MEMBER_COUNT);
  return true;
}

struct Scenario {
  const char* name;
  int channels, members;
};

struct Subject {
  std::string label;
  const char* binary;  // nullptr: the minimal loop
  bool keyed;          // every channel keyed
};

Try Measure(const Subject& who, const Scenario& sc) {
  Clients c = OpenClients(sc.channels, sc.members);
  Server s;
  std::vector<uint16_t> ports;
  if (who.binary == nullptr) {
    std::vector<int> sockets;
    for (int ch = 0; ch < c.channels; ++ch) sockets.push_back(LoopSocket());
    s.pid = fork();
    if (s.pid == 0) BaselineLoop(sockets, c);
    for (int fd : sockets) {
      ports.push_back(PortOf(fd));
      close(fd);
    }
  } else {
    s = StartRelay(who.binary, sc.channels, who.keyed);
    if (s.basePort == 0) {
      CloseClients(c);
      return Try{false, 0, 0, true};
    }
    for (int ch = 0; ch < c.channels; ++ch) ports.push_back(static_cast<uint16_t>(s.basePort + ch));
    if (!Join(ports, c, who.keyed)) {
      fprintf(stderr, "bench_relay_rate: %s: a client got no session\n", who.label.c_str());
      StopServer(s);
      CloseClients(c);
      return Try{false, 0, 0, true};
    }
  }
  const Try t = Lossless(s, ports, c);
  StopServer(s);
  CloseClients(c);
  return t;
}

// [s] CPU of the relay while `members` join one channel at once, and the
// datagrams they hear until the first one hears the full count. False when
// the relay never started.
bool MassJoin(const Subject& who, int members, double* cpuS, int64_t* datagrams) {
  Clients c = OpenClients(1, members);
  Server s = StartRelay(who.binary, 1, false);
  if (s.basePort == 0) {
    CloseClients(c);
    return false;
  }
  const int64_t cpu0 = CpuNs(s.pid);
  const uint8_t join[kControlLength] = {PKT_KEEPALIVE, 0, 0, 0};
  const sockaddr_in to = Loopback(s.basePort);
  for (int fd : c.fds) sendto(fd, join, sizeof join, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  // Done when the last one to join has heard the full count.
  uint8_t p[kMaxPacketLength];
  int64_t heard = 0;
  for (int64_t end = NowNs() + 20000000000; NowNs() < end;) {
    const ssize_t n = recv(c.fds.back(), p, sizeof p, MSG_DONTWAIT);
    heard += n > 0 ? 1 : 0;
    if (n == kControlLength && p[0] == PKT_MEMBER_COUNT && ReadLe16(p + 2) == members) break;
    if (n < 0) usleep(1000);
  }
  usleep(300000);
  *cpuS = static_cast<double>(CpuNs(s.pid) - cpu0) / 1e9;
  int64_t all = 0;
  for (int fd : c.fds) all += DrainSocket(fd);
  *datagrams = all + heard;
  StopServer(s);
  CloseClients(c);
  return true;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// The medians of subject `w` over the runs that had a relay; a keyed one also
// as a share of the rate per CPU of the open relay named last before it (that
// one's CPU per datagram over the keyed one's).
void PrintMedians(const Scenario& sc, const std::vector<Subject>& subjects, size_t w,
                  const std::vector<std::vector<double>>& rate,
                  const std::vector<std::vector<double>>& us) {
  const char* label = subjects[w].label.c_str();
  if (rate[w].empty()) {
    printf("%s | %s | failed: no run had a relay\n", sc.name, label);
    return;
  }
  printf("%s | %s | median %.0f relayed/s lossless | %.2f us CPU per relayed datagram", sc.name,
         label, Median(rate[w]), Median(us[w]));
  for (size_t o = w - 1; subjects[w].keyed && o > 0; --o) {
    if (subjects[o].keyed || us[o].empty()) continue;
    printf(" | %.0f %% of %s", 100 * Median(us[o]) / Median(us[w]), subjects[o].label.c_str());
    break;
  }
  printf("\n");
}

void PrintMassJoin(const Subject& who, int repeat) {
  std::vector<double> cpu, count;
  for (int r = 0; r < repeat; ++r) {
    double s = 0;
    int64_t n = 0;
    if (!MassJoin(who, 1000, &s, &n)) continue;
    cpu.push_back(s);
    count.push_back(static_cast<double>(n));
  }
  if (cpu.empty())
    printf("mass join of 1000 | %s | failed: the relay did not start\n", who.label.c_str());
  else
    printf("mass join of 1000 | %s | median %.3f s relay CPU | %.0f datagrams to members\n",
           who.label.c_str(), Median(cpu), Median(count));
}

// The key of keyed relays, in a fresh file of the temporary directory.
bool MakeKey() {
  snprintf(keyPath, sizeof keyPath, "/tmp/relay_rate_key_%d", static_cast<int>(getpid()));
  unlink(keyPath);
  const char* problem = KeyedInit() ? WriteNewKey(keyPath) : "cannot be written: no libsodium";
  if (problem == nullptr) problem = KeyFileProblem(keyPath, psk);
  if (problem == nullptr) return true;
  fprintf(stderr, "bench_relay_rate: key file %s %s\n", keyPath, problem);
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  int repeat = 3;
  std::vector<Subject> subjects = {{"recvfrom/sendto loop", nullptr, false}};
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--repeat") == 0 && i + 1 < argc) repeat = atoi(argv[++i]);
    else if (strcmp(argv[i], "--rate") == 0 && i + 1 < argc) fixedRate = atof(argv[++i]);
    else if (strcmp(argv[i], "--run-ms") == 0 && i + 1 < argc) runMs = atoll(argv[++i]);
    else if (strcmp(argv[i], "--mode") == 0 && i + 1 < argc) mode = ParseKeyedMode(argv[++i]);
    else if ((strcmp(argv[i], "--label") == 0 || strcmp(argv[i], "--keyed-label") == 0) &&
             i + 2 < argc) {
      subjects.push_back({argv[i + 1], argv[i + 2], strcmp(argv[i], "--keyed-label") == 0});
      i += 2;
    }
  }
  if (mode == 0 || !MakeKey()) return 1;
  const Scenario scenarios[] = {{"1 channel, 10 listeners", 1, 11},
                                {"1 channel, 100 listeners", 1, 101},
                                {"1 channel, 1000 listeners", 1, 1001},
                                {"100 channels of 10", 100, 10}};
  setvbuf(stdout, nullptr, _IOLBF, 0);
  for (const Scenario& sc : scenarios) {
    std::vector<std::vector<double>> rate(subjects.size()), us(subjects.size());
    for (int r = 0; r < repeat; ++r)
      for (size_t w = 0; w < subjects.size(); ++w) {  // alternated: the load of the machine shifts
        const Try t = Measure(subjects[w], sc);
        if (t.failed) {
          printf("  %s | %s | run %d: failed, the relay did not start\n", sc.name,
                 subjects[w].label.c_str(), r + 1);
          continue;
        }
        rate[w].push_back(t.relayedPerS);
        us[w].push_back(t.usPerDatagram);
        printf("  %s | %s | run %d: %.0f/s%s, %.2f us\n", sc.name, subjects[w].label.c_str(),
               r + 1, t.relayedPerS, t.lossless ? " lossless" : " (lost or lagged)",
               t.usPerDatagram);
      }
    for (size_t w = 0; w < subjects.size(); ++w) PrintMedians(sc, subjects, w, rate, us);
  }
  for (size_t w = 1; w < subjects.size(); ++w)
    if (!subjects[w].keyed) PrintMassJoin(subjects[w], repeat);
  unlink(keyPath);
  return 0;
}
