// What the NATS bus adds between relays, on 127.0.0.1: the delay of the hop (a talker on
// relay A, a listener on A and one on B; B's arrival minus A's, per datagram, for B on A's
// NATS server and for B on another server of the cluster), and relay A's CPU per relayed
// datagram with and without --cluster.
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
                                   "1", "--expiry", "600000"};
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
  close(talker);
  close(near);
  close(far);
}

// Relay CPU per relayed datagram: a talker and 10 listeners on the relay, `count` datagrams.
void Cpu(const char* what, const Relay& r, int count) {
  const int talker = Udp();
  std::vector<int> listeners;
  for (int i = 0; i < 10; ++i) listeners.push_back(Udp());
  Join(talker, r.base + kChannel);
  for (int fd : listeners) Join(fd, r.base + kChannel);
  usleep(300000);
  uint8_t voice[kMaxPacketLength] = {};
  const int length = VoicePacketLength(kType);
  voice[0] = kType;
  const double before = CpuMs(r.child.pid);
  for (int seq = 0; seq < count; ++seq) {
    WriteLe16(voice + 4, static_cast<uint16_t>(seq));
    SendTo(talker, r.base + kChannel, voice, length);
    if (seq % 50 == 49) usleep(2000);
    if (seq % 500 == 499)
      for (int fd : listeners) Collect(fd, scratch, 0);
  }
  usleep(300000);
  const double used = CpuMs(r.child.pid) - before;
  printf("relay CPU, %s: %.2f us per relayed datagram (%d voice datagrams to 10 listeners, "
         "%.0f ms CPU)\n",
         what, used * 1000.0 / (10.0 * count), count, used);
  close(talker);
  for (int fd : listeners) close(fd);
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
  Relay a = StartRelay(relay, {"--cluster", url(0), "--cluster-node", "0"});
  Relay b = StartRelay(relay, {"--cluster", url(0), "--cluster-node", "1"});
  Relay c = StartRelay(relay, {"--cluster", url(1), "--cluster-node", "2"});
  usleep(1500000);  // the relays hear each other
  Hop("B on A's NATS server", a, b, count);
  Hop("B on another NATS server (a route)", a, c, count);
  Relay alone = StartRelay(relay, {});
  Cpu("without --cluster", alone, 10 * count);
  Cpu("with --cluster", a, 10 * count);
  for (Relay* r : {&a, &b, &c, &alone}) Stop(r->child);
  for (Child& n : nats) Stop(n);
  return 0;
}
