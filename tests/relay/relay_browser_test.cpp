// The status page in a real browser: Debian's chromium, headless, driven over
// its DevTools pipe, shows the page of a relay whose member starts and stops
// talking; the test reads the page's DOM as the event stream changes it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <regex>
#include <string>
#include <thread>

#include "devtools_browser.h"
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
