// The status page in a real browser: Debian's chromium, headless, driven over
// its DevTools pipe, shows the page of a relay whose member starts and stops
// talking; the test reads the page's DOM as the event stream changes it. The
// page names the members of a relay with a key per member.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <regex>
#include <string>
#include <thread>

#include <sys/stat.h>

#include "devtools_browser.h"
#include "keyed_member.h"
#include "nats_cluster.h"
#include "status_client.h"
#include "tempdir.h"
#include "udp.h"

namespace {

using namespace status_client;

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

// Two named members of a relay with a key per member: their rows carry their names.
TEST(RelayBrowser, PageNamesKeyedMembers) {
  if (access(kChromium, X_OK) != 0)
    GTEST_SKIP() << kChromium << " is not installed (scripts/install-deps.sh --tests installs it):"
                 << " the page was not tried in a browser";
  TempDir dir;
  for (const char* folder : {"members", "members/1"}) mkdir(dir.File(folder).c_str(), 0700);
  const char* const kNames[] = {"K1ABC", "W2XYZ/P"};
  const char* const kFiles[] = {"K1ABC", "W2XYZ_P"};
  for (int i = 0; i < 2; ++i) {
    const std::string file = std::string("members/1/") + kFiles[i];
    dir.Write(file, std::string(kKeyBytes, static_cast<char>('a' + i)));
    chmod(dir.File(file).c_str(), 0600);
  }
  StatusRelay relay(4, {"--members", dir.File("members")});
  ASSERT_TRUE(relay.ready()) << relay.child().Output();
  keyed_member::KeyedMember a(dir.File("members/1/K1ABC"), relay.Port(1), kNames[0]),
      b(dir.File("members/1/W2XYZ_P"), relay.Port(1), kNames[1]);
  ASSERT_FALSE(a.Join(5).empty());
  ASSERT_FALSE(b.Join(5, {&a}).empty());
  StatusWith(relay.http(), "\"members\":2,");

  TempDir profile;
  Browser browser(profile);
  ASSERT_TRUE(browser.Open("http://127.0.0.1:" + std::to_string(relay.http()) + "/"))
      << profile.Read("stderr");
  const std::string kNamesShown =
      "[...document.querySelectorAll('td.name')].map(t => t.textContent).sort().join(' ')";
  std::string shown;
  const Clock::time_point start = Clock::now();
  while ((shown = browser.Evaluate(kNamesShown)) != "K1ABC W2XYZ/P" &&
         ElapsedMs(start) < kBrowserWaitMs)
    usleep(100000);
  EXPECT_EQ(shown, "K1ABC W2XYZ/P");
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
