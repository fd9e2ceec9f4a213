// The talk page in Debian's headless chromium as a member of a real relay
// beside real pttclient members on virtual sound cards: a spoken sentence
// (espeak-ng) from the page's fake microphone reaches a client, a client's
// voice plays in the page, the page keeps half duplex, and hostile sockets
// cost the relay nothing its UDP members notice.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "devtools_browser.h"
#include "net/packet.h"
#include "rig.h"
#include "signal.h"
#include "udp.h"

namespace {

constexpr int kRate = 16000;
constexpr double kLead = 1.5;      // [s] silence before the sentence: the page is ready by then
constexpr int kChannel = 9;        // the clients' channel
constexpr int kQuiet = 100;
constexpr const char* kSentence =
    "The quick brown fox jumps over the lazy dog, and then it runs back home again.";

bool Have(const char* program) { return access(program, X_OK) == 0; }

// The sentence at 16 kHz after kLead seconds of silence, as raw samples and as
// a WAV file (the fake microphone's format); empty when it cannot be made.
Samples MakeSpeech(const TempDir& rig) {
  const std::string voice = rig.File("espeak.wav"), raw = rig.File("speech16.raw");
  const std::string command = "espeak-ng -s 150 -w " + voice + " '" + kSentence + "' && sox " +
                              voice + " -r 16000 -c 1 -b 16 -e signed-integer -t raw " + raw;
  if (system(command.c_str()) != 0) return {};
  Samples speech(static_cast<size_t>(kLead * kRate), 0);
  const Samples spoken = ReadRaw(raw);
  speech.insert(speech.end(), spoken.begin(), spoken.end());
  speech.insert(speech.end(), kRate / 2, 0);
  WriteRaw(rig.File("speech.raw"), speech);
  std::ofstream wav(rig.File("speech.wav"), std::ios::binary);
  const uint32_t bytes = static_cast<uint32_t>(speech.size() * 2);
  auto le32 = [&wav](uint32_t v) { wav.write(reinterpret_cast<const char*>(&v), 4); };
  auto le16 = [&wav](uint16_t v) { wav.write(reinterpret_cast<const char*>(&v), 2); };
  wav.write("RIFF", 4);
  le32(36 + bytes);
  wav.write("WAVEfmt ", 8);
  le32(16);
  le16(1);
  le16(1);
  le32(kRate);
  le32(kRate * 2);
  le16(2);
  le16(16);
  wav.write("data", 4);
  le32(bytes);
  wav.write(reinterpret_cast<const char*>(speech.data()), bytes);
  return speech;
}

int HttpPort(RelayProcess& relay) {
  const int line = relay.process().WaitForLine("pttrelay http:", 10000);
  int port = 0;
  if (line >= 0)
    sscanf(relay.process().Lines()[static_cast<size_t>(line)].c_str(),
           "pttrelay http: http://127.0.0.1:%d/", &port);
  return port;
}

std::vector<std::string> FakeMicrophone(const std::string& wav) {
  return {"--use-fake-ui-for-media-stream", "--use-fake-device-for-media-stream",
          "--use-file-for-fake-audio-capture=" + wav + "%noloop",
          "--autoplay-policy=no-user-gesture-required", "--window-size=390,844"};
}

int64_t ElapsedMs(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               since).count();
}

// Evaluates `expression` every 100 ms until it gives `wanted` (or 30 s pass); the last value.
std::string WaitFor(Browser& browser, const std::string& expression, const std::string& wanted) {
  std::string value;
  for (int waited = 0; waited < kBrowserWaitMs; waited += 100) {
    value = browser.Evaluate(expression);
    if (value == wanted) break;
    usleep(100000);
  }
  return value;
}

constexpr const char* kReady =
    "String(ptt.open && ptt.encoder !== null && ptt.encoder.state === 'configured' && "
    "ptt.capture !== null)";

// What the page played since recording began, as base64 of 16-bit samples.
constexpr const char* kHeard =
    "(() => { const n = ptt.heard.reduce((a, b) => a + b.length, 0); "
    "const pcm = new Int16Array(n); let k = 0; "
    "for (const b of ptt.heard) for (const x of b) "
    "pcm[k++] = Math.max(-32768, Math.min(32767, Math.round(x * 32768))); "
    "const u = new Uint8Array(pcm.buffer); let s = ''; "
    "for (let i = 0; i < u.length; i += 8192) s += String.fromCharCode(...u.subarray(i, i + 8192)); "
    "return btoa(s); })()";

Samples FromBase64(const std::string& text) {
  std::string bytes;
  uint32_t bits = 0;
  int count = 0;
  for (const char c : text) {
    const char* digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const char* at = strchr(digits, c);
    if (c == '=' || at == nullptr) continue;
    bits = (bits << 6) | static_cast<uint32_t>(at - digits);
    if ((count += 6) >= 8) {
      count -= 8;
      bytes.push_back(static_cast<char>((bits >> count) & 0xff));
    }
  }
  Samples s(bytes.size() / 2);
  memcpy(s.data(), bytes.data(), s.size() * 2);
  return s;
}

// Median windowed correlation of the sentence within what was heard (the demo's measure).
double Similarity(const Samples& sent, const Samples& heard, long* lag) {
  const Alignment alignment = Align(sent, heard, 800);
  if (!alignment.found) return 0.0;
  *lag = alignment.lag;
  const long from = static_cast<long>(kLead * kRate);
  const long to = static_cast<long>(sent.size()) - kRate / 2;
  return MedianWindowCorrelation(sent, heard, alignment.lag, from, to, kRate / 20, kRate / 40);
}

// Share [%] of silent runs of 20 ms or more in what was heard beyond those of the sentence itself.
double ExtraHoles(const Samples& sent, const Samples& heard) {
  const Holes s = FindHoles(sent, kQuiet, kRate / 50), h = FindHoles(heard, kQuiet, kRate / 50);
  if (h.span == 0 || s.span == 0) return 100.0;
  return 100.0 * (static_cast<double>(h.silent) / static_cast<double>(h.span) -
                  static_cast<double>(s.silent) / static_cast<double>(s.span));
}

std::string TalkUrl(int http) {
  return "http://127.0.0.1:" + std::to_string(http) + "/talk?channel=9";
}

// Opens `url` and waits until the page's socket, encoder and microphone are ready.
bool PageReady(Browser& browser, const std::string& url) {
  return browser.Open(url) && WaitFor(browser, kReady, "true") == "true";
}

// Holds the button for as long as the fake microphone's sentence lasts; the frames sent.
std::string SpeakSentence(Browser& browser, const Samples& sent) {
  if (browser.Evaluate("(press(true), document.getElementById('state').className)") != "talking")
    return "0";
  usleep(static_cast<useconds_t>((static_cast<double>(sent.size()) / kRate) * 1e6));
  browser.Evaluate("(press(false), 'released')");
  return browser.Evaluate("String(ptt.sent)");
}

// The sentence, a relay with --http (and the options `more` gives, which may
// write files into the rig first) and chromium with the sentence as its microphone.
struct PageRig {
  explicit PageRig(const std::function<std::vector<std::string>(const TempDir&)>& more = nullptr)
      : sent(MakeSpeech(rig)) {
    std::vector<std::string> options = {"--http", "127.0.0.1:0"};
    if (more) {
      const std::vector<std::string> extra = more(rig);
      options.insert(options.end(), extra.begin(), extra.end());
    }
    relay = std::make_unique<RelayProcess>(/*logPackets=*/true, 16, options);
    http = HttpPort(*relay);
    browser = std::make_unique<Browser>(profile, FakeMicrophone(rig.File("speech.wav")));
  }
  bool ready() const { return !sent.empty() && http > 0; }
  TempDir rig, profile;
  Samples sent;
  std::unique_ptr<RelayProcess> relay;
  int http = 0;
  std::unique_ptr<Browser> browser;
};

#define SKIP_WITHOUT_TOOLS()                                                          \
  if (!Have(kChromium) || !Have("/usr/bin/espeak-ng") || !Have("/usr/bin/sox"))       \
  GTEST_SKIP() << "chromium, espeak-ng or sox is not installed (scripts/install-deps.sh --tests)"

}  // namespace

// The page holds the button while its microphone speaks the sentence: a client records it.
TEST(BrowserEndToEnd, PageTalksAndAClientHearsIt) {
  SKIP_WITHOUT_TOOLS();
  PageRig page;
  ASSERT_TRUE(page.ready()) << page.relay->process().Output();
  const Samples& sent = page.sent;
  RelayProcess& relay = *page.relay;
  Browser& browser = *page.browser;
  ClientProcess b(page.rig, {.name = "b", .recordPlayback = true}, relay.base());
  ASSERT_TRUE(PageReady(browser, TalkUrl(page.http))) << page.profile.Read("stderr");
  EXPECT_GE(b.process().WaitForLine("Count 2", 10000), 0) << b.process().Output();
  const std::string frames = SpeakSentence(browser, sent);
  EXPECT_GE(relay.process().WaitForLine("relay channel 9 type 28", 1000), 0);
  usleep(800000);
  b.Exit();
  StopRelay(relay);
  const Samples heard = ReadRaw(b.PlaybackFile());
  long lag = 0;
  const double similarity = Similarity(sent, heard, &lag);
  const double holes = ExtraHoles(sent, heard);
  printf("browser -> client: %s frames sent, holes beyond the sentence's %.2f %%, median window "
         "correlation %.3f, lag %.0f ms past the capture's start\n",
         frames.c_str(), holes, similarity, 1000.0 * static_cast<double>(lag) / kRate);
  EXPECT_GT(similarity, 0.6);
  EXPECT_LT(holes, 5.0);
}

// A client talks in `format` (VOX): the page's playout worklet plays the sentence.
void ClientTalksAndThePagePlaysIt(int format, double leastSimilarity) {
  PageRig page;
  ASSERT_TRUE(page.ready()) << page.relay->process().Output();
  const Samples& sent = page.sent;
  const TempDir& rig = page.rig;
  RelayProcess& relay = *page.relay;
  Browser& browser = *page.browser;
  ASSERT_TRUE(PageReady(browser, TalkUrl(page.http))) << page.profile.Read("stderr");
  ASSERT_EQ(browser.Evaluate("(ptt.heard = [], ptt.playout.port.postMessage('record'), 'on')"), "on");
  ClientProcess a(rig, {.name = "a", .format = format, .captureFile = rig.File("speech.raw"), .vox = true},
                  relay.base());
  const int prd = a.process().WaitForLine("PRD", 15000);
  ASSERT_GE(prd, 0) << a.process().Output();
  // The sentence's pauses may end a VOX spurt or two: the whole of it, then the jitter buffer.
  usleep(static_cast<useconds_t>((static_cast<double>(sent.size()) / kRate - kLead + 1.0) * 1e6));
  const Samples heard = FromBase64(browser.Evaluate(kHeard));
  WriteRaw(rig.File("heard.raw"), heard);
  printf("page: %s; %s voice datagrams received\n",
         browser.Evaluate("document.getElementById('state').textContent").c_str(),
         browser.Evaluate("String(ptt.received)").c_str());
  a.Exit();
  StopRelay(relay);
  long lag = 0;
  const double similarity = Similarity(sent, heard, &lag);
  const double holes = ExtraHoles(sent, heard);
  printf("client (format %d) -> browser: %zu samples played, holes beyond the sentence's %.2f %%, "
         "median window correlation %.3f\n",
         format, heard.size(), holes, similarity);
  EXPECT_GT(similarity, leastSimilarity);
  EXPECT_LT(holes, 5.0);
}

TEST(BrowserEndToEnd, AnOpusClientTalksAndThePagePlaysIt) {
  SKIP_WITHOUT_TOOLS();
  ClientTalksAndThePagePlaysIt(28, 0.6);
}

// The relay turns a G.711 talker (8 kHz, the client's default) into Opus for the page.
TEST(BrowserEndToEnd, AG711ClientTalksAndThePagePlaysIt) {
  SKIP_WITHOUT_TOOLS();
  ClientTalksAndThePagePlaysIt(26, 0.5);
}

// While a client talks the held button sends nothing; losing focus, hiding the
// tab and the relay going away each release it.
TEST(BrowserEndToEnd, PageKeepsHalfDuplexAndReleasesTheButton) {
  SKIP_WITHOUT_TOOLS();
  PageRig page;
  ASSERT_TRUE(page.ready()) << page.relay->process().Output();
  const TempDir& rig = page.rig;
  RelayProcess& relay = *page.relay;
  Browser& browser = *page.browser;
  WriteRaw(rig.File("tone.raw"), Tones(kRate, 1.0, 3.0, {437.0}, 12000.0));
  ASSERT_TRUE(PageReady(browser, TalkUrl(page.http))) << page.profile.Read("stderr");
  ClientProcess a(rig, {.name = "a", .format = 28, .captureFile = rig.File("tone.raw"), .vox = true},
                  relay.base());
  ASSERT_EQ(WaitFor(browser, "String(ptt.received > 0)", "true"), "true");
  EXPECT_EQ(browser.Evaluate("(press(true), document.getElementById('state').className)"),
            "blocked");
  for (int i = 0; i < 10; ++i) {  // a second of the talk: blocked, nothing sent
    usleep(100000);
    EXPECT_EQ(browser.Evaluate("document.getElementById('state').className + ' ' + ptt.sent"),
              "blocked 0");
  }
  EXPECT_EQ(browser.Evaluate("(dispatchEvent(new Event('blur')), String(ptt.pressed))"), "false");
  EXPECT_EQ(browser.Evaluate("(Object.defineProperty(document, 'hidden', {value: true, "
                             "configurable: true}), press(true), "
                             "document.dispatchEvent(new Event('visibilitychange')), "
                             "String(ptt.pressed))"),
            "false");
  // After the talk and its pause the button talks; the relay's end releases it.
  ASSERT_GE(a.process().WaitForLine("PRM", 20000), 0) << a.process().Output();
  EXPECT_EQ(WaitFor(browser, "(press(true), document.getElementById('state').className)",
                    "talking"), "talking");
  EXPECT_EQ(WaitFor(browser, "String(ptt.sent > 5)", "true"), "true");
  a.Exit();
  StopRelay(relay);
  EXPECT_EQ(WaitFor(browser, "document.getElementById('state').className + ' ' + ptt.pressed",
                    "disconnected false"), "disconnected false");
}

namespace {

// A TCP connection to the HTTP port; its descriptor (-1 on failure).
int ConnectHttp(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  timeval wait{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
  close(fd);
  return -1;
}

std::string Upgrade(int fd, int port) {
  const std::string request =
      "GET /ws?channel=9 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
      "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  char answer[1024] = {};
  const ssize_t n = recv(fd, answer, sizeof answer - 1, 0);
  return n > 0 ? std::string(answer, static_cast<size_t>(n)) : "";
}

// What the page does to the relay from one address: 100 sockets, each with its
// own abuse (frames that are no WebSocket's, an oversized message, another
// channel's datagrams, 1,000 datagrams a second).
constexpr const char* kHostile =
    "(() => { const url = 'ws://' + location.host + '/ws?channel=9'; "
    "window.hostile = { opened: 0, open: 0, most: 0, codes: {} }; "
    "const opus = c => { const d = new Uint8Array(40); d[0] = 28; d[1] = c; return d; }; "
    "for (let i = 0; i < 100; i++) { const w = new WebSocket(url); w.binaryType = 'arraybuffer'; "
    "w.onclose = e => { hostile.codes[e.code] = (hostile.codes[e.code] || 0) + 1; "
    "if (w.wasOpen) hostile.open--; }; "
    "w.onopen = () => { w.wasOpen = true; hostile.opened++; hostile.open++; "
    "hostile.most = Math.max(hostile.most, hostile.open); const kind = hostile.opened % 4; "
    "if (kind === 0) setInterval(() => { if (w.readyState === 1) "
    "w.send(crypto.getRandomValues(new Uint8Array(1 + Math.floor(Math.random() * 900)))); }, 5); "
    "if (kind === 1) w.send(new Uint8Array(65536)); "
    "if (kind === 2) setInterval(() => { if (w.readyState === 1) w.send(opus(3)); }, 20); "
    "if (kind === 3) setInterval(() => { for (let k = 0; k < 20 && w.readyState === 1; k++) "
    "w.send(opus(9)); }, 20); }; } return 'started'; })()";

}  // namespace

// Hostile sockets and raw garbage on the HTTP port while two UDP members talk
// in lock step: every datagram of theirs arrives, each in time.
TEST(BrowserEndToEnd, HostileWebClientsCostTheUdpMembersNothing) {
  SKIP_WITHOUT_TOOLS();
  RelayProcess relay(/*logPackets=*/false, 16, {"--http", "127.0.0.1:0"});
  const int http = HttpPort(relay);
  ASSERT_GT(http, 0) << relay.process().Output();
  const uint16_t port = static_cast<uint16_t>(relay.base() + kChannel);
  UdpPeer talker, listener;
  const std::vector<uint8_t> join = {PKT_KEEPALIVE, kChannel, 0, 0};
  talker.SendTo(port, join);
  listener.SendTo(port, join);

  // The handshake as RFC 6455 computes it, then bytes that are no frame: closed.
  const int raw = ConnectHttp(http);
  ASSERT_GE(raw, 0);
  const std::string answer = Upgrade(raw, http);
  EXPECT_NE(answer.find("101"), std::string::npos) << answer;
  EXPECT_NE(answer.find("s3pPLMBiTxaQ9kYGzzhZRbK+xOo="), std::string::npos) << answer;
  std::string garbage(4096, '\0');
  for (size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<char>(i * 131 + 7);
  send(raw, garbage.data(), garbage.size(), MSG_NOSIGNAL);
  char byte[4096];
  ssize_t got = 0;
  while ((got = recv(raw, byte, sizeof byte, 0)) > 0) {
  }
  EXPECT_EQ(got, 0) << "the relay kept a connection that sent garbage";
  close(raw);

  TempDir profile;
  Browser browser(profile, {"--window-size=390,844"});
  ASSERT_TRUE(browser.Open(TalkUrl(http)));
  ASSERT_EQ(WaitFor(browser, "String(ptt.open)", "true"), "true") << profile.Read("stderr");
  ASSERT_EQ(browser.Evaluate(kHostile), "started");
  int lost = 0;
  const auto start = std::chrono::steady_clock::now();
  std::vector<uint8_t> voice(kHeaderBytes + 160, 0);
  voice[0] = PKT_WAV_8000_G711;
  voice[1] = kChannel;
  for (int i = 0; i < 250; ++i) {  // 5 s of voice, each datagram awaited
    if (i % 25 == 0) {
      talker.SendTo(port, join);
      listener.SendTo(port, join);
    }
    voice[kHeaderBytes] = static_cast<uint8_t>(i);
    talker.SendTo(port, voice);
    bool heard = false;
    std::vector<uint8_t> d;
    while (!heard && listener.Receive(d, 2000))
      heard = d.size() == voice.size() && d[0] == PKT_WAV_8000_G711 &&
              d[kHeaderBytes] == static_cast<uint8_t>(i);
    lost += heard ? 0 : 1;
    usleep(20000);
  }
  const std::string hostile = browser.Evaluate(
      "'opened ' + hostile.opened + ', at most ' + hostile.most + ' at once, closed with codes ' + "
      "Object.entries(hostile.codes).join(' ')");
  printf("hostile sockets: %s; %.1f s for 250 datagrams in lock step\n", hostile.c_str(),
         static_cast<double>(ElapsedMs(start)) / 1000.0);
  EXPECT_EQ(lost, 0);
  const int most = atoi(browser.Evaluate("String(hostile.most)").c_str());
  EXPECT_LE(most, 16) << "one address holds at most 16 connections: " << hostile;
  EXPECT_NE(browser.Evaluate("String(hostile.codes[1009] > 0)"), "false") << hostile;
  StopRelay(relay);
}

// A keyed channel admits the page only with a member token from --web-members
// (carried in the URL's fragment); then a keyed client hears it.
TEST(BrowserEndToEnd, KeyedChannelAdmitsOnlyACredentialedPage) {
  SKIP_WITHOUT_TOOLS();
  const std::string token = "Zq3-vT8_kW1xYp5nR7mB";
  PageRig rigged([&token](const TempDir& rig) {
    std::string key(32, '\0');
    for (int i = 0; i < 32; ++i) key[static_cast<size_t>(i)] = static_cast<char>(i * 29 + 3);
    rig.Write("key", key);
    chmod(rig.File("key").c_str(), 0600);
    rig.Write("web-members", "# token channel name\n" + token + " 9 phone\n");
    return std::vector<std::string>{"--key-file", rig.File("key"), "--web-members",
                                    rig.File("web-members")};
  });
  ASSERT_TRUE(rigged.ready()) << rigged.relay->process().Output();
  const TempDir& rig = rigged.rig;
  const Samples& sent = rigged.sent;
  const TempDir& profile = rigged.profile;
  RelayProcess& relay = *rigged.relay;
  Browser& browser = *rigged.browser;
  ClientProcess b(rig, {.name = "b", .recordPlayback = true, .keyLine = rig.File("key") + ";encrypt;"},
                  relay.base());
  const std::string page = TalkUrl(rigged.http);
  ASSERT_TRUE(browser.Open(page + "#token=wrong-token-of-twenty"));
  usleep(3000000);
  EXPECT_EQ(browser.Evaluate("document.getElementById('members').textContent"), "members: -");
  EXPECT_LT(relay.process().WaitForLine("web member", 100), 0) << relay.process().Output();

  ASSERT_TRUE(PageReady(browser, page + "#token=" + token)) << profile.Read("stderr");
  EXPECT_GE(relay.process().WaitForLine("web member phone admitted to channel 9", 10000), 0);
  EXPECT_EQ(WaitFor(browser, "document.getElementById('members').textContent", "members: 2"),
            "members: 2");
  EXPECT_EQ(browser.Evaluate("location.hash"), "") << "the token stays in the address bar";
  EXPECT_NE(SpeakSentence(browser, sent), "0");
  usleep(800000);
  b.Exit();
  StopRelay(relay);
  long lag = 0;
  const double similarity = Similarity(sent, ReadRaw(b.PlaybackFile()), &lag);
  printf("browser -> keyed client: median window correlation %.3f\n", similarity);
  EXPECT_GT(similarity, 0.6);
  EXPECT_EQ(relay.process().Output().find(token), std::string::npos) << "the token in the log";
}

// HTTPS in the relay (--tls-cert, --tls-key): the page joins over wss://, and
// after SIGHUP (a renewed certificate) it joins again on its own.
TEST(BrowserEndToEnd, PageJoinsOverTlsAndAgainAfterAReload) {
  SKIP_WITHOUT_TOOLS();
  if (!Have("/usr/bin/openssl")) GTEST_SKIP() << "openssl makes the test's certificate";
  TempDir rig;
  const std::string cert = rig.File("cert.pem"), key = rig.File("key.pem");
  const std::string make = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 "
                           "-nodes -days 2 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 "
                           "-keyout " + key + " -out " + cert + " 2>/dev/null";
  ASSERT_EQ(system(make.c_str()), 0);
  RelayProcess relay(/*logPackets=*/false, 16,
                     {"--http", "127.0.0.1:0", "--tls-cert", cert, "--tls-key", key});
  const int line = relay.process().WaitForLine("pttrelay http: https://", 10000);
  ASSERT_GE(line, 0) << relay.process().Output();
  int http = 0;
  sscanf(relay.process().Lines()[static_cast<size_t>(line)].c_str(),
         "pttrelay http: https://127.0.0.1:%d/", &http);
  TempDir profile;
  Browser browser(profile, {"--ignore-certificate-errors", "--window-size=390,844"});
  ASSERT_TRUE(browser.Open("https://127.0.0.1:" + std::to_string(http) + "/talk?channel=9"));
  EXPECT_EQ(WaitFor(browser, "document.getElementById('members').textContent", "members: 1"),
            "members: 1");
  EXPECT_EQ(browser.Evaluate("String(isSecureContext)"), "true");
  ASSERT_EQ(browser.Evaluate("(window.joins = 0, ptt.ws.addEventListener('close', () => "
                             "setTimeout(() => { window.joins = 1; }, 0)), 'watching')"),
            "watching");
  kill(relay.process().pid(), SIGHUP);
  EXPECT_GE(relay.process().WaitForLine("pttrelay http: certificate reloaded", 10000), 0);
  EXPECT_EQ(WaitFor(browser, "String(window.joins === 1 && ptt.open)", "true"), "true");
  StopRelay(relay);
}
