// What the NATS bus adds between relays, on 127.0.0.1: the delay of the hop (a talker on
// relay A, a listener on A and one on B; B's arrival minus A's, per datagram, for B on A's
// NATS server and for B on another server of the cluster); a relay's CPU per talker datagram
// alone, publishing to the bus and receiving from it, with 10 and 200 listeners (fixed and
// per-listener cost); and the listeners one relay and three relays carry without loss.
//
//   bench_cluster_hop RELAY_BINARY [--datagrams N]
//
// Needs nats-server on the PATH. Prints one line per figure.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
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

#include "net/packet.h"

namespace {

constexpr int kType = PKT_WAV_16000_G711;
constexpr int kChannel = 1;

int64_t NowUs() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t{t.tv_sec} * 1000000 + t.tv_nsec / 1000;
}

struct Child {
  pid_t pid = -1;
  FILE* out = nullptr;
};

// Runs argv with standard output on a pipe; reads lines until one holds `needle` (copied
// to `line`); standard error goes to /dev/null.
Child Spawn(const std::vector<std::string>& args, const char* needle, char* line, int room) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  Child c;
  c.pid = fork();
  if (c.pid == 0) {
    dup2(fds[1], 1);
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 2);
    dup2(null, 0);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  close(fds[1]);
  c.out = fdopen(fds[0], "r");
  while (fgets(line, room, c.out) != nullptr)
    if (strstr(line, needle) != nullptr) return c;
  return c;
}

void Stop(Child& c) {
  if (c.pid <= 0) return;
  kill(c.pid, SIGTERM);
  waitpid(c.pid, nullptr, 0);
  fclose(c.out);
  c.pid = -1;
}

// [ms] user + system CPU of a process.
double CpuMs(pid_t pid) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/stat", pid);
  FILE* f = fopen(path, "r");
  if (f == nullptr) return 0;
  char text[1024];
  const size_t n = fread(text, 1, sizeof text - 1, f);
  fclose(f);
  text[n] = '\0';
  const char* p = strrchr(text, ')');
  unsigned long utime = 0, stime = 0;
  sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime);
  return static_cast<double>(utime + stime) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

struct Relay {
  Child child;
  int base = 0;
};

Relay StartRelay(const char* binary, std::vector<std::string> more) {
  std::vector<std::string> args = {binary, "--base-port", "0", "--channels", "4", "--threads",
                                   "1", "--expiry", "600000", "--max-per-address", "65535"};
  args.insert(args.end(), more.begin(), more.end());
  char line[256] = "";
  Relay r;
  r.child = Spawn(args, "pttrelay ready", line, sizeof line);
  sscanf(line, "pttrelay ready: address %*s ports %d-", &r.base);
  return r;
}

int Udp() {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  const int room = 8 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  return fd;
}

void SendTo(int fd, int port, const uint8_t* data, int length) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sendto(fd, data, static_cast<size_t>(length), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

void Join(int fd, int port) {
  const uint8_t keepAlive[kControlLength] = {PKT_KEEPALIVE, 0, 0, 0};
  SendTo(fd, port, keepAlive, kControlLength);
}

// Leaves the channel and closes the sockets (so that a relay's members are only those of
// the current figure).
void LeaveAll(const std::vector<int>& fds, const std::vector<int>& ports) {
  const uint8_t leave[kControlLength] = {PKT_LEAVE, 0, 0, 0};
  for (size_t i = 0; i < fds.size(); ++i) {
    SendTo(fds[i], ports[i], leave, kControlLength);
    close(fds[i]);
  }
  usleep(300000);
}

// Reads what is waiting on `fd` until `quietMs` pass without a datagram; voice arrival
// times by the sequence number in bytes 4-5.
void Collect(int fd, std::vector<int64_t>& at, int quietMs) {
  uint8_t data[kMaxPacketLength + 1];
  pollfd p{fd, POLLIN, 0};
  while (poll(&p, 1, quietMs) == 1) {
    const ssize_t n = recv(fd, data, sizeof data, 0);
    if (n > 6 && data[0] == kType) at[ReadLe16(data + 4)] = NowUs();
  }
}

std::vector<int64_t> scratch(65536, -1);  // arrivals not looked at

double Percentile(std::vector<double> v, double share) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(share * static_cast<double>(v.size() - 1))];
}

// Talker and listener `near` on relay A, listener `far` on relay B: `count` datagrams 5 ms
// apart; prints the median and 95th percentile of far minus near.
void Hop(const char* what, const Relay& a, const Relay& b, int count) {
  const int talker = Udp(), near = Udp(), far = Udp();
  Join(talker, a.base + kChannel);
  Join(near, a.base + kChannel);
  Join(far, b.base + kChannel);
  usleep(500000);
  Collect(near, scratch, 50);
  std::vector<int64_t> atNear(65536, -1), atFar(65536, -1);
  uint8_t voice[kMaxPacketLength] = {};
  const int length = VoicePacketLength(kType);
  voice[0] = kType;
  for (int seq = 0; seq < count; ++seq) {
    WriteLe16(voice + 4, static_cast<uint16_t>(seq));
    SendTo(talker, a.base + kChannel, voice, length);
    // Both listeners read as the datagrams come, in one loop, so neither waits on the other.
    const int64_t until = NowUs() + 5000;
    while (NowUs() < until) {
      pollfd p[2] = {{near, POLLIN, 0}, {far, POLLIN, 0}};
      if (poll(p, 2, 1) <= 0) continue;
      uint8_t data[kMaxPacketLength + 1];
      for (int k = 0; k < 2; ++k) {
        if (p[k].revents == 0) continue;
        const ssize_t n = recv(p[k].fd, data, sizeof data, 0);
        if (n > 6 && data[0] == kType) (k == 0 ? atNear : atFar)[ReadLe16(data + 4)] = NowUs();
      }
    }
  }
  Collect(far, atFar, 300);
  std::vector<double> added;
  int lost = 0;
  for (int seq = 0; seq < count; ++seq) {
    if (atNear[seq] < 0 || atFar[seq] < 0) {
      ++lost;
      continue;
    }
    added.push_back(static_cast<double>(atFar[seq] - atNear[seq]) / 1000.0);
  }
  printf("bus hop, %s: median %.3f ms, 95 %% %.3f ms over %zu datagrams (%d not heard)\n", what,
         Percentile(added, 0.5), Percentile(added, 0.95), added.size(), lost);
  LeaveAll({talker, near}, {a.base + kChannel, a.base + kChannel});
  LeaveAll({far}, {b.base + kChannel});
}

// Listeners joined to a relay's channel port, each socket its own address.
std::vector<int> Listeners(const Relay& r, int n) {
  std::vector<int> fds;
  for (int i = 0; i < n; ++i) {
    fds.push_back(Udp());
    Join(fds.back(), r.base + kChannel);
    if (i % 20 == 19) usleep(2000);  // joins paced, so that none is dropped unread
  }
  return fds;
}

// Reads away what waits on the sockets; the voice datagrams among it.
long Drain(const std::vector<int>& fds) {
  long n = 0;
  uint8_t data[kMaxPacketLength + 1];
  for (int fd : fds)
    for (ssize_t got; (got = recv(fd, data, sizeof data, MSG_DONTWAIT)) > 0;)
      if (got > 6 && data[0] == kType) ++n;
  return n;
}

// One talker on `from`, `per[i]` listeners on `on[i]`: `count` datagrams in bursts of 50
// (2 ms apart, listeners read every 500); prints each relay's user + system CPU per talker
// datagram, in µs.
void Cpu(const char* what, const Relay& from, const std::vector<const Relay*>& on,
         const std::vector<int>& per, int count) {
  const int talker = Udp();
  Join(talker, from.base + kChannel);
  std::vector<int> fds, ports;
  for (size_t i = 0; i < on.size(); ++i)
    for (int fd : Listeners(*on[i], per[i])) {
      fds.push_back(fd);
      ports.push_back(on[i]->base + kChannel);
    }
  usleep(500000);
  Drain(fds);
  uint8_t voice[kMaxPacketLength] = {};
  const int length = VoicePacketLength(kType);
  voice[0] = kType;
  std::vector<double> before;
  for (const Relay* r : on) before.push_back(CpuMs(r->child.pid));
  for (int seq = 0; seq < count; ++seq) {
    WriteLe16(voice + 4, static_cast<uint16_t>(seq));
    SendTo(talker, from.base + kChannel, voice, length);
    if (seq % 50 == 49) usleep(2000);
    if (seq % 500 == 499) Drain(fds);
  }
  usleep(300000);
  Drain(fds);
  printf("relay CPU, %s:", what);
  for (size_t i = 0; i < on.size(); ++i)
    printf(" %s%d listeners %.2f us", i == 0 ? "" : "; ", per[i],
           (CpuMs(on[i]->child.pid) - before[i]) * 1000.0 / count);
  printf(" per talker datagram (%d datagrams)\n", count);
  LeaveAll({talker}, {from.base + kChannel});
  LeaveAll(fds, ports);
}

// One talker at 50 datagrams a second (a voice stream) for `count` datagrams, `per`
// listeners on each relay of `on`; the listeners are read only afterwards, so that the
// bench takes no CPU from the relays meanwhile. Prints the datagrams that never came and
// the relays' CPU share; returns the lost count.
long Carry(const char* what, const Relay& from, const std::vector<const Relay*>& on, int per,
           int count) {
  const int talker = Udp();
  Join(talker, from.base + kChannel);
  std::vector<int> fds, ports;
  for (const Relay* r : on)
    for (int fd : Listeners(*r, per)) {
      fds.push_back(fd);
      ports.push_back(r->base + kChannel);
    }
  usleep(300000 + 300 * static_cast<int>(fds.size()));
  Drain(fds);
  uint8_t voice[kMaxPacketLength] = {};
  const int length = VoicePacketLength(kType);
  voice[0] = kType;
  double cpu = 0;
  for (const Relay* r : on) cpu -= CpuMs(r->child.pid);
  const int64_t start = NowUs();
  for (int seq = 0; seq < count; ++seq) {
    WriteLe16(voice + 4, static_cast<uint16_t>(seq));
    SendTo(talker, from.base + kChannel, voice, length);
    const int64_t next = start + (seq + 1) * 20000;
    const int64_t now = NowUs();
    if (next > now) usleep(static_cast<useconds_t>(next - now));
  }
  usleep(500000);
  for (const Relay* r : on) cpu += CpuMs(r->child.pid);
  const double wall = static_cast<double>(NowUs() - start) / 1000.0;
  const long lost = static_cast<long>(count) * static_cast<long>(fds.size()) - Drain(fds);
  printf("carry, %s: %zu listeners, %ld of %ld datagrams lost, relays' CPU %.0f %% of a core\n",
         what, fds.size(), lost, static_cast<long>(count) * static_cast<long>(fds.size()),
         100.0 * cpu / wall);
  LeaveAll({talker}, {from.base + kChannel});
  LeaveAll(fds, ports);
  return lost;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: bench_cluster_hop RELAY_BINARY [--datagrams N]\n");
    return 2;
  }
  const char* relay = argv[1];
  const int count = argc >= 4 && strcmp(argv[2], "--datagrams") == 0 ? atoi(argv[3]) : 2000;
  // Server 0 on ports it picks; server 1 routed to it.
  int client[2] = {0, 0}, route = 0;
  Child nats[2];
  for (int i = 0; i < 2; ++i) {
    const std::string routes =
        i == 0 ? "" : " --routes nats://127.0.0.1:" + std::to_string(route);
    const std::string command =
        "exec nats-server -a 127.0.0.1 -p -1 --cluster_name bench --cluster nats://127.0.0.1:-1" +
        routes + " 2>&1";
    char line[512];
    nats[i] = Spawn({"/bin/sh", "-c", command}, "client connections on", line, sizeof line);
    sscanf(strstr(line, "client connections on") + 22, "%*[^:]:%d", &client[i]);
    if (i == 0) {
      while (fgets(line, sizeof line, nats[0].out) != nullptr &&
             strstr(line, "route connections on") == nullptr) {
      }
      sscanf(strstr(line, "route connections on") + 21, "%*[^:]:%d", &route);
    }
  }
  usleep(1000000);  // the route between the two
  const auto url = [&](int i) { return "nats://127.0.0.1:" + std::to_string(client[i]); };
  Relay a = StartRelay(relay, {"--cluster", url(0), "--cluster-node", "0", "--max-members", "4095"});
  Relay b = StartRelay(relay, {"--cluster", url(0), "--cluster-node", "1", "--max-members", "4095"});
  Relay c = StartRelay(relay, {"--cluster", url(1), "--cluster-node", "2", "--max-members", "4095"});
  usleep(1500000);  // the relays hear each other
  Hop("B on A's NATS server", a, b, count);
  Hop("B on another NATS server (a route)", a, c, count);
  Relay alone = StartRelay(relay, {"--max-members", "65535"});
  // Per talker datagram: fixed + listeners x per-listener cost, alone, at the relay that
  // publishes, and at a relay that only receives from the bus.
  for (int per : {10, 200}) {
    const int n = per == 10 ? 10 * count : 5 * count;
    Cpu("without --cluster", alone, {&alone}, {per}, n);
    Cpu("with --cluster, talker on this relay", a, {&a}, {per}, n);
    Cpu("with --cluster, talker on another relay", a, {&a, &b}, {0, per}, n);
  }
  // The largest listener count carried without loss, one relay against three.
  for (int total : {600, 1200, 2400, 4800, 7200, 9600, 12000}) {
    const long lostAlone = Carry("one relay", alone, {&alone}, total, 100);
    const long lostCluster = Carry("three relays", a, {&a, &b, &c}, total / 3, 100);
    if (lostAlone > 0 && lostCluster > 0) break;
  }
  for (Relay* r : {&a, &b, &c, &alone}) Stop(r->child);
  for (Child& n : nats) Stop(n);
  return 0;
}
