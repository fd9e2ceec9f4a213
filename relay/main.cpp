// pttrelay: the UDP relay server for push-to-talk clients.
#include <arpa/inet.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>

#include "record/record.h"
#include "cluster/cluster.h"
#include "web/http.h"
#include "keyed/keyed.h"
#include "keyed/members.h"
#include "keyed/operator.h"
#include "web/admin.h"
#include "core/loop.h"
#include "core/options.h"
#include "web/status.h"
#include "web/websocket.h"

namespace {

// SIGINT and SIGTERM arrive through a descriptor, so the loop ends cleanly.
int OpenStopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Blocked signals stay pending for the descriptor to read; unblocked, their default action would
  // end the process before the loop could see them. Threads started later inherit the mask.
  sigprocmask(SIG_BLOCK, &set, nullptr);
  return signalfd(-1, &set, SFD_CLOEXEC);
}

const char* StopText(RelayStop why) {
  switch (why) {
    case kStopSignal: return "signal";
    case kStopQuit: return "quit";
    default: return "error";
  }
}

std::mutex gHttpLock;  // the server's start and stop: at exit, or a reload on SIGHUP
uint16_t gHttpPort = 0;

std::string ReadFile(const char* path, bool* ok) {
  std::ifstream in(path, std::ios::binary);
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  *ok = *ok && !text.empty();  // a file that cannot be read gives nothing
  return text;
}

// --tls-cert and --tls-key, read for the next start of the server.
bool LoadTls(const RelayOptions& options) {
  if (options.tlsCert == nullptr) return true;
  bool ok = true;
  // Both reads share `ok`, which can only go from true to false, so one failure is enough to
  // refuse the pair.
  const std::string cert = ReadFile(options.tlsCert, &ok), key = ReadFile(options.tlsKey, &ok);
  if (!ok) {
    fprintf(stderr, "pttrelay: cannot read %s or %s\n", options.tlsCert, options.tlsKey);
    return false;
  }
  RelayHttpTls(cert, key);
  return true;
}

// SIGHUP rereads the certificate (a renewal) and restarts the server on its
// port; web members reconnect on their own.
void ReloadOnHangup(const RelayOptions& options) {
  sigset_t hangup;
  sigemptyset(&hangup);
  sigaddset(&hangup, SIGHUP);
  for (;;) {
    int signal = 0;
    // A failed read goes back to waiting before the server is touched, so it keeps running with
    // the certificate it has.
    if (sigwait(&hangup, &signal) != 0 || !LoadTls(options)) continue;
    std::lock_guard<std::mutex> hold(gHttpLock);
    RelayHttpStop();
    // Starts on the port reported by the first start rather than the one in the options, so the
    // address printed then stays valid.
    const bool started = RelayHttpStart(options.httpAddress, gHttpPort, &gHttpPort);
    printf("pttrelay http: certificate reloaded%s\n", started ? "" : ", but the server cannot start");
  }
}

// The status page starts after the sockets, so it never shows a relay that is not serving.
bool StartHttp(const RelayOptions& options, const RelayState& state) {
  char host[64] = "";
  // The buffer starts zeroed and its last byte is not offered to gethostname, so a name that is
  // cut short is still terminated.
  gethostname(host, sizeof host - 1);
  char title[kStatusTitle];
  snprintf(title, sizeof title, "pttrelay on %s", host);
  // The state is attached before the server starts, so the first request already finds it.
  RelayStatusAttach(state, title, RelayNowMs());
  uint16_t port = 0;
  if (!LoadTls(options)) return false;
  RelayWebTranscodeInit();
  if (!RelayHttpStart(options.httpAddress, options.httpPort, &port)) {
    fprintf(stderr, "pttrelay: cannot serve http on %s: %s\n", options.httpText, strerror(errno));
    return false;
  }
  char address[INET_ADDRSTRLEN];
  in_addr a{};
  a.s_addr = options.httpAddress;
  printf("pttrelay http: %s://%s:%u/\n", options.tlsCert ? "https" : "http",
         inet_ntop(AF_INET, &a, address, sizeof address), port);
  // Set before the reload thread exists, because that thread restarts the server on this port.
  gHttpPort = port;
  // The thread is detached and holds only a reference, which works because `options` lives in
  // main's frame for as long as main runs.
  if (options.tlsCert != nullptr) std::thread(ReloadOnHangup, std::cref(options)).detach();
  return true;
}

// --threads, or one per core; never more than one per channel.
int WorkerCount(int threads, int channels) {
  // hardware_concurrency may return 0 when the number of cores is unknown, and the clamp turns
  // that into one worker. With 8 cores and 3 channels the result is 3, provided kRelayMaxWorkers
  // is at least that.
  if (threads == 0) threads = std::clamp(static_cast<int>(std::thread::hardware_concurrency()), 1,
                                         kRelayMaxWorkers);
  return std::min(threads, channels);
}

int NewKey(const char* path) {
  const char* problem = KeyedInit() ? WriteNewKey(path) : "cannot be written: no libsodium";
  if (problem == nullptr) {
    printf("pttrelay: new key in %s\n", path);
    return 0;
  }
  fprintf(stderr, "pttrelay: key file %s %s\n", path, problem);
  return 1;
}

// Joins the cluster named by --cluster as node --cluster-node, with the host's name and
// port range as its name on the bus.
bool StartCluster(const RelayOptions& options, RelayWorkers& workers, uint16_t basePort) {
  // Each node numbers its senders from its own multiple of kClusterIdSpan. Node 2, for example,
  // starts at 2 * kClusterIdSpan + 1, as the line printed below shows.
  gRelaySenderBase = options.clusterNode * kClusterIdSpan;
  char host[64] = "";
  gethostname(host, sizeof host - 1);
  char name[kClusterNameBytes];
  // At most 20 characters of the host name are used, so that a long one does not push the port out
  // of the name. The port tells apart relays running on one host.
  snprintf(name, sizeof name, "%.20s:%u", host, basePort);
  ClusterOptions cluster;
  cluster.urls = options.cluster;
  cluster.node = options.clusterNode;
  cluster.name = name;
  if (!RelayClusterStart(cluster, workers.state, workers.count)) return false;
  printf("pttrelay cluster: node %d as %s, sender ids %d-%d\n", options.clusterNode, name,
         gRelaySenderBase + 1, gRelaySenderBase + options.config.maxMembers);
  return true;
}

void PrintClusterCounts() {
  // The casts match the %llu format whatever integer type the counters have.
  const ClusterCounters k = RelayClusterCounts();
  printf("cluster: published %llu received %llu dropped-out %llu dropped-in %llu refused %llu "
         "reconnects %llu\n",
         static_cast<unsigned long long>(k.published), static_cast<unsigned long long>(k.received),
         static_cast<unsigned long long>(k.droppedOut), static_cast<unsigned long long>(k.droppedIn),
         static_cast<unsigned long long>(k.refused), static_cast<unsigned long long>(k.reconnects));
}

}  // namespace

int main(int argc, char** argv) {
  RelayOptions options;
  // The exit status is 2 for a command line that cannot be used and 1 for a failure while starting
  // or running.
  switch (RelayParseOptions(argc, argv, options, stderr)) {
    case kParseHelp: RelayUsage(stdout); return 0;
    case kParseVersion: puts("pttrelay " PTT_VERSION); return 0;
    case kParseError: return 2;
    case kParseRun: break;
  }
  // Writing a key is a task of its own: this and --new-member return before any socket is opened
  // or thread started, so they can be used next to a running relay.
  if (options.newKey != nullptr) return NewKey(options.newKey);
  if (options.newMember != nullptr)
    return RelayNewMember(options.members, options.memberChannel, options.newMember, stdout,
                          stderr);
  if (options.priority != nullptr && !RelayParsePriority(options.priority)) {
    fprintf(stderr, "pttrelay: --priority needs NAME,NAME,... of member names\n");
    return 2;
  }
  if (options.adminToken != nullptr && !RelayAdminLoadToken(options.adminToken, stderr)) return 1;
  RelayOperatorInit(stdout);
  if (!RelayLoadKeys(options.keyFile, options.channelKeys, options.config.channels, stderr))
    return 1;
  if (options.members != nullptr) {
    // The order matters: without libsodium the start fails here and no member file is read.
    if (!KeyedInit() ||
        !RelayMembersStart(options.members, options.config.channels, stderr, stdout))
      return 1;
    RelayKeyMemberChannels(options.config.channels);
  }
  if (!RelayWebLoadMembers(options.webMembers, options.config.channels, stderr)) return 1;
  // Brings each line out at its newline even when stdout is a pipe or a file, where it would
  // otherwise wait for a full buffer.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  // Writing to a connection that the other end has closed then fails with EPIPE instead of ending
  // the process.
  signal(SIGPIPE, SIG_IGN);
  // Must come before the workers and the web server start their threads. One thread with SIGINT or
  // SIGTERM unblocked would be enough for the signal to end the process there.
  const int stopFd = OpenStopSignals();
  if (options.tlsCert != nullptr) {  // for ReloadOnHangup alone, in every thread
    sigset_t hangup;
    sigemptyset(&hangup);
    sigaddset(&hangup, SIGHUP);
    // sigwait in ReloadOnHangup needs the signal blocked, and blocking it here covers the threads
    // started below as well.
    sigprocmask(SIG_BLOCK, &hangup, nullptr);
  }
  static RelaySockets sockets;
  if (stopFd < 0 ||
      !RelayOpenSockets(sockets, options.bindAddress, options.basePort, options.config.channels)) {
    fprintf(stderr, "pttrelay: cannot listen on %s ports %d-%d: %s\n", options.bindText,
            options.basePort, options.basePort + options.config.channels - 1, strerror(errno));
    return 1;
  }
  static RelayWorkers workers;
  RelayState& state = workers.state[0];
  options.config.countIntervalMs = RelayTickPeriod(options.config);
  RelayInit(state, options.config, RelaySendFromChannel, &sockets, stdout);
  state.sendMany = RelaySendManyFromChannel;
  if (RelayKeyedAny()) RelayKeyedInit(state, RelaySendFromChannel, &sockets);
  // Uses the number of channels that the sockets really have, since a worker without a channel
  // would have nothing to serve.
  RelayWorkersInit(workers, WorkerCount(options.threads, sockets.channels));
  if (options.cluster != nullptr && !StartCluster(options, workers, sockets.basePort)) return 1;
  const ImpairConfig& impair = options.config.impair;
  if (ImpairEnabled(impair))
    printf("pttrelay impairing voice: loss %g%% burst %g jitter %d ms spike %g%% %d-%d ms "
           "reorder %g%% duplicate %g%% seed %llu\n",
           impair.lossPct, impair.burstMean, impair.jitterMs, impair.spikePct, impair.spikeMinMs,
           impair.spikeMaxMs, impair.reorderPct, impair.duplicatePct,
           static_cast<unsigned long long>(impair.seed));
  int keyedChannels = 0;
  bool keyed[kRelayMaxChannels] = {};
  // The flags are collected once, both for the count printed below and for RelayWebInit, which
  // takes them as an array.
  for (int c = 0; c < sockets.channels; ++c) {
    keyed[c] = RelayChannelKeyed(c);
    keyedChannels += keyed[c] ? 1 : 0;
  }
  RelayWebInit(options.bindAddress, sockets.basePort, sockets.channels, keyed);
  if (keyedChannels > 0) printf("pttrelay keyed channels: %d\n", keyedChannels);
  if (workers.count > 1) printf("pttrelay threads: %d\n", workers.count);
  if (options.record.dir != nullptr) {
    if (!RecordStart(options.record, sockets.channels, RelayChannelKeyed, stdout)) return 1;
    printf("pttrelay recording: %s\n", options.record.dir);
  }
  printf("pttrelay ready: address %s ports %d-%d channels 0-%d\n", options.bindText,
         sockets.basePort, sockets.basePort + sockets.channels - 1, sockets.channels - 1);
  if (options.httpText != nullptr && !StartHttp(options, state)) return 1;
  // A single worker runs its loop directly on state[0] in this thread. Either way the call returns
  // only when the relay is to stop, and everything below is the shutdown.
  const RelayStop why = workers.count == 1
                            ? RelayRun(state, sockets, stopFd, STDIN_FILENO)
                            : RelayRunWorkers(workers, sockets, stopFd, STDIN_FILENO);
  {
    // The lock waits for a certificate reload that is under way, so its stop and start are not
    // mixed with this stop.
    std::lock_guard<std::mutex> hold(gHttpLock);
    RelayHttpStop();
  }
  RecordStop();
  // Comes after the server has stopped, so no page request is still using the state.
  RelayStatusDetach();
  // Runs once the loop has ended, because it frees a table that was waiting to be taken. The call
  // registered with atexit then finds the thread gone and returns at once.
  RelayMembersStop();
  printf("pttrelay stopping: %s\n", StopText(why));
  RelayPrintCounters(state, stdout);
  if (RelayClusterOn()) {
    RelayClusterStop();
    PrintClusterCounts();
  }
  if (RelayKeyedAny()) {
    const RelayKeyedCounters& k = RelayKeyedCounts();
    printf("keyed: hellos %llu sessions %llu opened %llu refused %llu\n",
           static_cast<unsigned long long>(k.hellos), static_cast<unsigned long long>(k.sessions),
           static_cast<unsigned long long>(k.opened), static_cast<unsigned long long>(k.refused));
  }
  RelayCloseSockets(sockets);
  close(stopFd);
  // A stop by signal or by the quit command is a normal end with status 0.
  return why == kStopError ? 1 : 0;
}
