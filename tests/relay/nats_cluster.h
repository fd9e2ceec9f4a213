// nats-server processes on 127.0.0.1 joined by routes into one cluster, and relays on it,
// for the process tests of pttrelay --cluster.
#pragma once
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "process.h"
#include "relay_server.h"
#include "udp.h"

class NatsCluster {
 public:
  static constexpr int kWaitMs = RelayServer::kWaitMs;

  explicit NatsCluster(int count) : servers_(static_cast<size_t>(count)) {
    for (int i = 0; i < count; ++i) {
      client_.push_back(FreeTcpPort());
      route_.push_back(FreeTcpPort());
      monitor_.push_back(FreeTcpPort());
    }
    for (int i = 0; i < count; ++i) ready_ = Start(i) && ready_;
  }
  bool ready() const { return ready_; }
  // Starts server i (again); false when it never said it was ready.
  bool Start(int i) {
    std::string routes;
    for (size_t k = 0; k < route_.size(); ++k)
      if (static_cast<int>(k) != i)
        routes += (routes.empty() ? "" : ",") + std::string("nats://127.0.0.1:") +
                  std::to_string(route_[k]);
    ProcessOptions o;
    o.program = "/bin/sh";  // nats-server logs on standard error
    o.args = {"-c", "exec nats-server -a 127.0.0.1 -p " + std::to_string(client_[size_t(i)]) +
                        " -m " + std::to_string(monitor_[size_t(i)]) +
                        " --cluster_name ptt --cluster nats://127.0.0.1:" +
                        std::to_string(route_[size_t(i)]) +
                        (routes.empty() ? "" : " --routes " + routes) + " 2>&1"};
    o.stdinFromDevNull = true;
    servers_[size_t(i)] = std::make_unique<ChildProcess>(o);
    return servers_[size_t(i)]->WaitForLine("Server is ready", kWaitMs) >= 0;
  }
  void Kill(int i) {
    servers_[size_t(i)]->Signal(SIGKILL);
    int status = 0;
    servers_[size_t(i)]->WaitExit(kWaitMs, &status);
  }
  // The HTTP monitoring port of server i (/connz?subs=1 lists the subscriptions).
  uint16_t Monitor(int i) const { return monitor_[size_t(i)]; }
  std::string Url(int i) const { return "nats://127.0.0.1:" + std::to_string(client_[size_t(i)]); }
  // Every server's URL, server `first` first (a relay connects to the first that answers).
  std::string Urls(int first) const {
    std::string urls = Url(first);
    for (size_t k = 0; k < client_.size(); ++k)
      if (static_cast<int>(k) != first) urls += "," + Url(static_cast<int>(k));
    return urls;
  }

 private:
  std::vector<std::unique_ptr<ChildProcess>> servers_;
  std::vector<uint16_t> client_, route_, monitor_;
  bool ready_ = true;
};

// A relay of the cluster as node `node`, on server `server` first, members never expiring
// within a test (so the tests need not keep them in), plus `args`.
inline std::unique_ptr<RelayServer> ClusterRelay(const NatsCluster& nats, int node, int server,
                                                 std::vector<std::string> args = {}) {
  std::vector<std::string> all = {"--cluster", nats.Urls(server), "--cluster-node",
                                  std::to_string(node), "--expiry", "120000"};
  all.insert(all.end(), args.begin(), args.end());
  return std::make_unique<RelayServer>(all, true);
}

// Waits until `relay` has seen `others` other relays join.
inline bool SeesRelays(RelayServer& relay, int others) {
  int at = 0;
  for (int k = 0; k < others; ++k) {
    at = relay.child().WaitForLine(" joined", RelayServer::kWaitMs, at);
    if (at < 0) return false;
    ++at;
  }
  return true;
}
