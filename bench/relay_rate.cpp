// pttrelay's lossless relay rate and CPU per relayed datagram, measured on the
// server as a process over 127.0.0.1 against a minimal recvfrom/sendto loop in
// the same run; and the CPU of a mass join.
//
//   bench_relay_rate [--repeat N] [--rate R] [--label NAME RELAY_BINARY]...
//
// --rate R: one run at a total of R relayed datagrams a second per scenario
// instead of the search; its CPU per datagram is the figure that a shared
// machine disturbs least.
//
// Each scenario (one channel with 10, 100 or 1,000 listeners and one talker;
// 100 channels of 10) is run for the loop and every relay binary in turn, N
// times, and the medians are printed. The talkers send at a rising total rate
// for kRunMs; the listeners' sockets hold everything and are read afterwards,
// so the reader's cost is not the server's. A rate is lossless when every
// listener got every datagram.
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
#include "net/packet.h"

namespace {

constexpr int kType = PKT_WAV_16000_G711;  // the client's default format, 324 bytes
constexpr int64_t kRunMs = 250;            // [ms] sending time of one rate
constexpr int64_t kSettleMs = 200;         // [ms] for the last datagrams to arrive
constexpr int64_t kLagMs = 60;             // [ms] a server this far behind at the end lags
constexpr double kStep = 1.25;             // rate factor between tries
constexpr int kListenerRoom = 256 << 20;   // [bytes] SO_RCVBUFFORCE of each client socket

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
struct Clients {
  int channels, members;
  std::vector<int> fds;
};

Clients OpenClients(int channels, int members) {
  Clients c{channels, members, {}};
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

// pttrelay on a free range, its output in a file; waits for its ready line.
Server StartRelay(const char* binary, int channels) {
  char path[] = "/tmp/relay_rate_XXXXXX";
  const int out = mkstemp(path);
  Server s;
  s.pid = fork();
  if (s.pid == 0) {
    dup2(out, 1);
    const int null = open("/dev/null", O_RDONLY);
    dup2(null, 0);
    const std::string c = std::to_string(channels);
    execl(binary, binary, "--base-port", "0", "--channels", c.c_str(), "--max-members", "8192",
          "--max-per-address", "8192", "--expiry", "3600000", static_cast<char*>(nullptr));
    _exit(127);
  }
  for (int tries = 0; tries < 1000 && s.basePort == 0; ++tries, usleep(10000)) {
    FILE* f = fopen(path, "r");
    char line[256];
    while (f != nullptr && fgets(line, sizeof line, f) != nullptr)
      sscanf(line, "pttrelay ready: address %*s ports %hu-", &s.basePort);
    if (f != nullptr) fclose(f);
  }
  close(out);
  unlink(path);
  return s;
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
};

// Every talker sends at `totalPerS` / (channels × listeners) for kRunMs.
Try Run(const Server& s, const std::vector<uint16_t>& ports, const Clients& c, double totalPerS) {
  std::vector<uint8_t> voice(static_cast<size_t>(VoicePacketLength(kType)), 0x55);
  voice[0] = kType;
  voice[1] = voice[2] = voice[3] = 0;
  const int listeners = c.members - 1;
  const double perTalker = totalPerS / (c.channels * listeners);
  std::vector<sockaddr_in> to;
  for (uint16_t p : ports) to.push_back(Loopback(p));
  const int64_t cpu0 = CpuNs(s.pid), start = NowNs();
  int64_t sent = 0;
  for (int64_t now = start; now - start < kRunMs * 1000000; now = NowNs()) {
    const int64_t due = static_cast<int64_t>(perTalker * static_cast<double>(now - start) / 1e9) + 1;
    for (int64_t round = sent / c.channels; round < due; ++round)
      for (int ch = 0; ch < c.channels; ++ch, ++sent)
        sendto(c.fds[static_cast<size_t>(ch * c.members)], voice.data(), voice.size(), 0,
               reinterpret_cast<const sockaddr*>(&to[static_cast<size_t>(ch)]), sizeof to[0]);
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
Try Lossless(const Server& s, const std::vector<uint16_t>& ports, const Clients& c) {
  if (fixedRate > 0) return Run(s, ports, c, fixedRate);
  Try best{false, 0, 0};
  for (double rate = 50000; rate < 3e6; rate *= kStep) {
    const Try t = Run(s, ports, c, rate);
    if (!t.lossless) break;
    best = t;
  }
  return best;
}

// The members join their channels (or, for the loop, need not), then the counts are read away.
void Join(const std::vector<uint16_t>& ports, const Clients& c) {
  const uint8_t join[kControlLength] = {PKT_KEEPALIVE, 0, 0, 0};
  for (int ch = 0; ch < c.channels; ++ch)
    for (int m = 0; m < c.members; ++m) {
      const sockaddr_in to = Loopback(ports[static_cast<size_t>(ch)]);
      sendto(c.fds[static_cast<size_t>(ch * c.members + m)], join, sizeof join, 0,
             reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
  usleep(500000);
  DrainAll(c, PKT_MEMBER_COUNT);
}

struct Scenario {
  const char* name;
  int channels, members;
};

struct Subject {
  std::string label;
  const char* binary;  // nullptr: the minimal loop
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
    s = StartRelay(who.binary, sc.channels);
    for (int ch = 0; ch < c.channels; ++ch) ports.push_back(static_cast<uint16_t>(s.basePort + ch));
    Join(ports, c);
  }
  const Try t = s.basePort == 0 && who.binary != nullptr ? Try{false, 0, 0} : Lossless(s, ports, c);
  StopServer(s);
  CloseClients(c);
  return t;
}

// [s] CPU of the relay while `members` join one channel at once, and the
// datagrams they hear until the first one hears the full count.
void MassJoin(const Subject& who, int members, double* cpuS, int64_t* datagrams) {
  Clients c = OpenClients(1, members);
  Server s = StartRelay(who.binary, 1);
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
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int repeat = 3;
  std::vector<Subject> subjects = {{"recvfrom/sendto loop", nullptr}};
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--repeat") == 0 && i + 1 < argc) repeat = atoi(argv[++i]);
    else if (strcmp(argv[i], "--rate") == 0 && i + 1 < argc) fixedRate = atof(argv[++i]);
    else if (strcmp(argv[i], "--label") == 0 && i + 2 < argc) {
      subjects.push_back({argv[i + 1], argv[i + 2]});
      i += 2;
    }
  }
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
        rate[w].push_back(t.relayedPerS);
        us[w].push_back(t.usPerDatagram);
        printf("  %s | %s | run %d: %.0f/s%s, %.2f us\n", sc.name, subjects[w].label.c_str(),
               r + 1, t.relayedPerS, t.lossless ? " lossless" : " (lost or lagged)",
               t.usPerDatagram);
      }
    for (size_t w = 0; w < subjects.size(); ++w)
      printf("%s | %s | median %.0f relayed/s lossless | %.2f us CPU per relayed datagram\n",
             sc.name, subjects[w].label.c_str(), Median(rate[w]), Median(us[w]));
  }
  for (size_t w = 1; w < subjects.size(); ++w) {
    std::vector<double> cpu, count;
    for (int r = 0; r < repeat; ++r) {
      double s = 0;
      int64_t n = 0;
      MassJoin(subjects[w], 1000, &s, &n);
      cpu.push_back(s);
      count.push_back(static_cast<double>(n));
    }
    printf("mass join of 1000 | %s | median %.3f s relay CPU | %.0f datagrams to members\n",
           subjects[w].label.c_str(), Median(cpu), Median(count));
  }
  return 0;
}
