// The status page in a real browser: Debian's chromium, headless, driven over
// its DevTools pipe, shows the page of a relay whose member starts and stops
// talking; the test reads the page's DOM as the event stream changes it.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <regex>
#include <string>
#include <thread>

#include "nats_cluster.h"
#include "status_client.h"
#include "tempdir.h"
#include "udp.h"

namespace {

using namespace status_client;

constexpr const char* kChromium = "/usr/bin/chromium";
constexpr int kBrowserWaitMs = 30000;  // [ms] for the browser to start and show the page

// Headless chromium with the DevTools protocol on a pipe pair (its descriptors
// 3 and 4, messages ended by a zero byte); no port is opened, and no name but
// 127.0.0.1 resolves, so the browser reaches nothing else.
class Browser {
 public:
  explicit Browser(const TempDir& profile) {
    int commands[2], answers[2];
    if (pipe2(commands, O_CLOEXEC) != 0 || pipe2(answers, O_CLOEXEC) != 0) return;
    const std::string dataDir = "--user-data-dir=" + profile.path();
    const std::string errors = profile.File("stderr");
    pid_ = fork();
    if (pid_ == 0) {
      // Copies above 4 first: a pipe end may itself be 3 or 4 (and close on exec).
      const int in = fcntl(commands[0], F_DUPFD, 10), out = fcntl(answers[1], F_DUPFD, 10);
      dup2(in, 3);
      dup2(out, 4);
      const int err = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(err, STDERR_FILENO);
      dup2(err, STDOUT_FILENO);
      execl(kChromium, kChromium, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
            "--disable-background-networking", "--disable-component-update", "--disable-sync",
            "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1", "--window-size=800,600",
            "--remote-debugging-pipe", dataDir.c_str(), "about:blank", nullptr);
      _exit(127);
    }
    close(commands[0]);
    close(answers[1]);
    to_ = commands[1];
    from_ = answers[0];
  }
  ~Browser() {
    close(to_);
    close(from_);
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 100 && waitpid(pid_, &status, WNOHANG) == 0; ++i) usleep(50000);
    if (waitpid(pid_, &status, WNOHANG) == 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
  }
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;

  // Opens `url` in a new tab and attaches to it; false when the browser does not answer.
  bool Open(const std::string& url) {
    const std::string target = Value(Call("Target.createTarget", "{\"url\":\"" + url + "\"}"),
                                     "targetId");
    session_ = Value(Call("Target.attachToTarget",
                          "{\"targetId\":\"" + target + "\",\"flatten\":true}"),
                     "sessionId");
    return !session_.empty();
  }
  // Evaluates `expression` (JavaScript without double quotes or backslashes)
  // in the page; its string value, "" when it has none.
  std::string Evaluate(const std::string& expression) {
    return Value(Call("Runtime.evaluate",
                      "{\"expression\":\"" + expression + "\",\"returnByValue\":true}", session_),
                 "value");
  }

 private:
  // Sends one command and returns its answer ("" on timeout); events in between are dropped.
  std::string Call(const std::string& method, const std::string& params,
                   const std::string& session = "") {
    const int id = ++id_;
    std::string message = "{\"id\":" + std::to_string(id) + ",\"method\":\"" + method +
                          "\",\"params\":" + params;
    if (!session.empty()) message += ",\"sessionId\":\"" + session + "\"";
    message += "}";
    message.push_back('\0');
    for (size_t done = 0; done < message.size();) {
      const ssize_t n = write(to_, message.data() + done, message.size() - done);
      if (n <= 0) return "";
      done += static_cast<size_t>(n);
    }
    const std::string answer = "{\"id\":" + std::to_string(id) + ",";
    const Clock::time_point start = Clock::now();
    for (;;) {
      const size_t end = buffer_.find('\0');
      if (end != std::string::npos) {
        const std::string one = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        if (one.rfind(answer, 0) == 0) return one;
        continue;
      }
      const int left = kBrowserWaitMs - static_cast<int>(ElapsedMs(start));
      pollfd p{from_, POLLIN, 0};
      if (left <= 0 || poll(&p, 1, left) <= 0) return "";
      char chunk[65536];
      const ssize_t n = read(from_, chunk, sizeof chunk);
      if (n <= 0) return "";
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }
  static std::string Value(const std::string& message, const std::string& name) {
    std::smatch m;
    const std::regex field("\"" + name + "\":\"([^\"\\\\]*)\"");
    return std::regex_search(message, m, field) ? m[1].str() : "";
  }

  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  int id_ = 0;
  std::string buffer_, session_;
};

// The page's state: "live" or not, then each member's row as "channel/sender=class".
constexpr const char* kPageState =
    "document.getElementById('live').textContent + ' ' + "
    "[...document.querySelectorAll('tr[data-key]')].map(r => r.dataset.key + '=' + "
    "r.className).join(' ')";

// Two members of channel 1, kept alive; the talker talks while `talk` is set.
class Members {
 public:
  explicit Members(uint16_t port) : port_(port) {
    sender_ = std::thread([this] {
      for (int i = 0; !stop_.load(); ++i) {
        if (i % 25 == 0) {
          talker.SendTo(port_, Control(PKT_KEEPALIVE));
          listener.SendTo(port_, Control(PKT_KEEPALIVE));
        }
        if (talk.load()) talker.SendTo(port_, Voice());
        usleep(20000);
      }
    });
  }
  ~Members() {
    stop_.store(true);
    sender_.join();
  }
  UdpPeer talker, listener;
  std::atomic<bool> talk{false};

 private:
  uint16_t port_;
  std::atomic<bool> stop_{false};
  std::thread sender_;
};

// The sender id the relay gave the member at `port`, from /api/status ("" if absent).
std::string SenderOf(const std::string& status, uint16_t port) {
  std::smatch m;
  const std::regex member("\"endpoint\":\"127\\.0\\.0\\.1:" + std::to_string(port) +
                          "\",\"sender\":([0-9]+)");
  return std::regex_search(status, m, member) ? m[1].str() : "";
}

// Reads the page's state every 100 ms until it contains all of `wanted`;
// returns the last state read and the time it took.
std::string WaitForPage(Browser& browser, const std::vector<std::string>& wanted, int64_t* ms) {
  const Clock::time_point start = Clock::now();
  std::string state;
  for (; ElapsedMs(start) < kBrowserWaitMs; usleep(100000)) {
    state = " " + browser.Evaluate(kPageState) + " ";
    bool all = true;
    for (const std::string& w : wanted) all = all && state.find(" " + w + " ") != std::string::npos;
    if (all) break;
  }
  *ms = ElapsedMs(start);
  return state;
}

}  // namespace

// The talker's row is marked while it talks and unmarked after, by the event
// stream alone: the page's periodic fetch of /api/status is stopped first.
TEST(RelayBrowser, PageMarksTheTalkerFromTheEventStream) {
  if (access(kChromium, X_OK) != 0)
    GTEST_SKIP() << kChromium << " is not installed (scripts/install-deps.sh --tests installs it):"
                 << " the page was not tried in a browser";
  StatusRelay relay;
  ASSERT_TRUE(relay.ready()) << relay.child().Output();
  Members members(relay.Port(1));
  const std::string status = StatusWith(relay.http(), "\"members\":2,");
  const std::string talker = "1/" + SenderOf(status, members.talker.port());
  const std::string listener = "1/" + SenderOf(status, members.listener.port());
  ASSERT_NE(talker, "1/") << status;

  TempDir profile;
  Browser browser(profile);
  ASSERT_TRUE(browser.Open("http://127.0.0.1:" + std::to_string(relay.http()) + "/"))
      << profile.Read("stderr");
  int64_t ms = 0;
  std::string page = WaitForPage(browser, {"live", talker + "=", listener + "="}, &ms);
  ASSERT_NE(page.find(" live "), std::string::npos) << page;
  ASSERT_NE(page.find(" " + talker + "= "), std::string::npos) << page;
  // The stub counts the page's calls, which then never end; the page's next
  // periodic refresh must be one of them.
  ASSERT_EQ(browser.Evaluate("(window.fetches = 0, window.fetch = () => (++window.fetches, "
                             "new Promise(() => {})), 'stopped')"),
            "stopped");
  const Clock::time_point stubbed = Clock::now();
  while (browser.Evaluate("String(window.fetches)") == "0" && ElapsedMs(stubbed) < kBrowserWaitMs)
    usleep(100000);
  ASSERT_NE(browser.Evaluate("String(window.fetches)"), "0") << "the page never called the stub";

  members.talk.store(true);
  page = WaitForPage(browser, {talker + "=talking", listener + "="}, &ms);
  EXPECT_NE(page.find(" " + talker + "=talking "), std::string::npos) << page;
  EXPECT_NE(page.find(" " + listener + "= "), std::string::npos) << page;
  printf("browser: the row marked %lld ms after the first voice datagram\n",
         static_cast<long long>(ms));

  members.talk.store(false);
  page = WaitForPage(browser, {talker + "=", listener + "="}, &ms);
  EXPECT_NE(page.find(" " + talker + "= "), std::string::npos) << page;
  EXPECT_NE(page.find(" live "), std::string::npos) << page;
  printf("browser: the row unmarked %lld ms after the last voice datagram (talk gap 400 ms)\n",
         static_cast<long long>(ms));
}

// On relay A of a two-relay cluster, the page lists both relays and shows the talker on
// relay B, with its sender id and relay, while it talks.
TEST(RelayBrowser, PageShowsTheClusterAndATalkerOnAnotherRelay) {
  if (access(kChromium, X_OK) != 0)
    GTEST_SKIP() << kChromium << " is not installed: the page was not tried in a browser";
  NatsCluster nats(1);
  ASSERT_TRUE(nats.ready());
  auto a = ClusterRelay(nats, 0, 0, {"--http", "127.0.0.1:0"});
  auto b = ClusterRelay(nats, 1, 0);
  ASSERT_TRUE(a->ready() && b->ready());
  ASSERT_TRUE(SeesRelays(*a, 1));
  const uint16_t http = HttpPortOf(a->child());
  UdpPeer listener;
  listener.SendTo(a->Port(1), Control(PKT_KEEPALIVE));
  Members members(b->Port(1));
  members.talk.store(true);

  TempDir profile;
  Browser browser(profile);
  ASSERT_TRUE(browser.Open("http://127.0.0.1:" + std::to_string(http) + "/"))
      << profile.Read("stderr");
  const Clock::time_point start = Clock::now();
  std::string shown;
  for (; ElapsedMs(start) < kBrowserWaitMs; usleep(100000)) {
    shown = browser.Evaluate("document.getElementById('cluster').textContent");
    if (shown.find("#4097") != std::string::npos) break;
  }
  EXPECT_NE(shown.find("Cluster, node 0connected"), std::string::npos) << shown;
  EXPECT_NE(shown.find("1 membersthis relay"), std::string::npos) << shown;  // the listener
  EXPECT_NE(shown.find("node 1"), std::string::npos) << shown;
  EXPECT_NE(shown.find("2 membersheard "), std::string::npos) << shown;  // talker and listener
  EXPECT_NE(shown.find("channel 1#4097on "), std::string::npos) << shown;
}
