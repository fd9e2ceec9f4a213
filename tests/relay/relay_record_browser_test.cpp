// The recorder on the status page in a real browser (headless chromium): the
// recent transmissions listed per channel, the recorded channel announced, and
// the player loading a recording over byte ranges with the duration of the index.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "devtools_browser.h"
#include "net/packet.h"
#include "process.h"
#include "status_client.h"
#include "tempdir.h"
#include "udp.h"

namespace {

using namespace status_client;

// Starts the relay with recording on channel 1, sends it a 500 Hz tone as UDP voice and checks the
// status page in headless chromium. Frame builds the datagrams: samples start at byte 4 as
// little-endian 16-bit values, and `f` carries the tone on from frame to frame. The HTTP reply of
// /api/recordings has to show the finished transmission before the browser opens, since the page
// is checked against that reply. WaitForValue then polls the page, because its script fills it in
// over time.
std::vector<uint8_t> Frame(int f) {
  std::vector<uint8_t> d(static_cast<size_t>(VoicePacketLength(PKT_WAV_16000_16)), 0);
  d[0] = PKT_WAV_16000_16;
  for (int i = 0; i < 320; ++i) {
    const auto s = static_cast<int16_t>(6000 * sin(2 * 3.14159265 * 500 * (f * 320 + i) / 16000.0));
    WriteLe16(d.data() + 4 + 2 * i, static_cast<uint16_t>(s));
  }
  return d;
}

// Evaluates `expression` until it gives `wanted`; the last value.
std::string WaitForValue(Browser& browser, const std::string& expression, const std::string& wanted) {
  // Kept outside the loop so that after a timeout the caller compares, and prints, what the page
  // last gave.
  std::string value;
  const Clock::time_point start = Clock::now();
  while (ElapsedMs(start) < kBrowserWaitMs) {
    value = browser.Evaluate(expression);
    if (value == wanted) break;
    usleep(100000);
  }
  return value;
}

TEST(RelayRecordBrowser, PageListsTheTransmissionAndPlaysIt) {
  if (access(kChromium, X_OK) != 0) GTEST_SKIP() << kChromium << " is not installed";
  TempDir dir;
  ProcessOptions options;
  options.program = PTT_RELAY_BIN;
  // Port 0 leaves the choice of ports to the system, so the real ones are read from the ready line
  // below.
  options.args = {"--base-port", "0", "--channels", "4", "--expiry", "60000", "--http",
                  "127.0.0.1:0", "--record", dir.File("rec"), "--record-channels", "1"};
  ChildProcess relay(options);
  const int ready = relay.WaitForLine("pttrelay ready", kWaitMs);
  ASSERT_GE(ready, 0) << relay.Output();
  int base = 0;
  sscanf(relay.Lines()[static_cast<size_t>(ready)].c_str(), "pttrelay ready: address %*s ports %d-",
         &base);
  const uint16_t http = HttpPortOf(relay);
  UdpPeer talker;
  // Channel n listens on the base port plus n, so this is channel 1, the one named for recording.
  const auto port = static_cast<uint16_t>(base + 1);
  talker.SendTo(port, Control(PKT_KEEPALIVE));
  for (int f = 0; f < 75; ++f) {  // 1.5 s of speech
    talker.SendTo(port, Frame(f));
    // A 20 ms frame goes out every 10 ms, about twice as fast as speech. The expected duration
    // counts frames, 75 * 20 = 1500 ms, not the time they took to arrive.
    usleep(10000);
  }
  std::string recent;
  const Clock::time_point start = Clock::now();
  // The transmission is listed only some time after its last frame, so this polls. On a timeout
  // the last reply stays in `recent` for the failure message.
  while (recent.find("\"duration_ms\":1500") == std::string::npos && ElapsedMs(start) < kWaitMs) {
    usleep(50000);
    recent = Body(Get(http, "/api/recordings"));
  }
  ASSERT_NE(recent.find("\"recorded\":[1]"), std::string::npos) << recent;

  // Declared before the browser, so it is destroyed after the browser that uses it.
  TempDir profile;
  Browser browser(profile);
  ASSERT_TRUE(browser.Open("http://127.0.0.1:" + std::to_string(http) + "/")) << profile.Read("stderr");
  EXPECT_EQ(WaitForValue(browser, "String(document.querySelectorAll('#reclists tr').length)", "1"), "1");
  EXPECT_EQ(WaitForValue(browser,
                         "String(document.getElementById('channels').textContent.includes("
                         "'this channel is recorded'))",
                         "true"),
            "true");
  // The first cell is left out; the others are joined by blanks, so the checks do not depend on
  // the column order.
  const std::string row = browser.Evaluate(
      "Array.from(document.querySelector('#reclists tr').cells).slice(1).map(c => c.textContent)"
      ".join(' ')");
  EXPECT_NE(row.find("1.5 s"), std::string::npos) << row;
  EXPECT_NE(row.find("s1"), std::string::npos) << row;

  // The key with its quotes and colon is 9 characters long, and the 10 after it are the date: a
  // start on 2026-12-18 gives recordings/2026-12-18.jsonl.
  EXPECT_EQ(browser.Evaluate("document.querySelector('#reclists a').getAttribute('href')"),
            "recordings/" + recent.substr(recent.find("\"start\":\"") + 9, 10) + ".jsonl");
  // The comma expression gives a string once the click has returned; without a button the script
  // would throw instead.
  ASSERT_EQ(browser.Evaluate("(document.querySelector('#reclists button').click(), 'clicked')"),
            "clicked");
  // Until the player has read the file's metadata its duration is NaN, and the comparison with NaN
  // is false, so the polling goes on. Between 1.45 and 1.55 s passes.
  const std::string duration =
      WaitForValue(browser,
                   "String(Math.abs(document.getElementById('player').duration - 1.5) < 0.05)",
                   "true");
  EXPECT_EQ(duration, "true") << browser.Evaluate(
      "String(document.getElementById('player').duration) + ' error ' + "
      "String(document.getElementById('player').error && "
      "document.getElementById('player').error.message)");
  printf("player: duration %s s\n",
         browser.Evaluate("String(document.getElementById('player').duration)").c_str());
  ExpectCleanStop(relay, kWaitMs);
}

}  // namespace
