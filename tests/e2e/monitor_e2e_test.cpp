// Monitored channels between real clients through the real relay: a listener on kanal 9
// monitoring kanal 10 (priority 1) and 11 (priority 3) hears all three by priority, talks
// back where it heard a call, and joins and leaves monitors from its console; on keyed
// channels it holds a session per channel.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "rig.h"
#include "signal.h"

namespace {

constexpr int kRate = 16000;
constexpr double kPeak = 12000.0;
constexpr double kTone9 = 437.0, kTone10 = 1193.0, kTone11 = 2671.0, kToneListener = 800.0;
constexpr size_t kWindow = kRate / 20;  // 50 ms
constexpr double kPresent = -30.0;      // [dB re full scale] a tone at kPeak reads about -9
constexpr double kAbsent = -50.0;
constexpr size_t kOnset = 4 * kWindow;  // 200 ms: the device buffer (80 ms) and the jitter buffer

// The listener's phonebook: entry 0 is its own (kanal 9), then 10 and 11 on the same relay.
const char* const kMorePhonebook = "2000001=ten\n3000001=eleven\n";

// A talker on `number` whose microphone plays its tone for ever; it talks by push-to-talk.
ClientConfig Talker(TempDir& rig, const std::string& name, const std::string& number, double hz) {
  WriteRaw(rig.File(name + ".raw"), Tones(kRate, 0.0, 1.0, {hz}, kPeak));
  return {.name = name, .format = 22, .captureFile = rig.File(name + ".raw"), .loop = true, .number = number};
}

void Press(ClientProcess& c, const char* word, int& from) {
  c.process().Write("\n");
  from = c.process().WaitForLine(word, 5000, from) + 1;
  ASSERT_GT(from, 0) << c.process().Output();
}

// Counts the 50 ms windows of `heard` where the tone `hz` is present.
int WindowsWith(const Samples& heard, double hz) {
  int n = 0;
  for (size_t at = 0; at + kWindow <= heard.size(); at += kWindow)
    n += ToneLevel(heard, at, at + kWindow, hz, kRate) > kPresent;
  return n;
}

// The relay has relayed `count` more datagrams of `what` after line `from`.
void WaitRelayed(RelayProcess& relay, const std::string& what, int count, int& from) {
  for (int i = 0; i < count; ++i) {
    from = relay.process().WaitForLine(what, 15000, from) + 1;
    ASSERT_GT(from, 0) << what << "\n" << relay.process().Output();
  }
}

}  // namespace

// 10 talks, 11 (priority 3) talks over it, 11 stops, 10 goes on; then 9 talks.
// Where 11 is played, 10 is not; 10 is played before and after it, and 9 too.
TEST(MonitorEndToEnd, ChannelsHeardByPriority) {
  TempDir rig;
  RelayProcess relay(/*logPackets=*/true);
  ClientProcess listener(rig, {.name = "listener", .recordPlayback = true, .monitorLine = "1:1;2:3;",
                               .phonebookMore = kMorePhonebook},
                         relay.base());
  ClientProcess t9(rig, Talker(rig, "t9", "1000001", kTone9), relay.base());
  ClientProcess t10(rig, Talker(rig, "t10", "2000001", kTone10), relay.base());
  ClientProcess t11(rig, Talker(rig, "t11", "3000001", kTone11), relay.base());
  ASSERT_GE(listener.process().WaitForLine("monitor entry 2 kanal 11 priority 3", 10000), 0)
      << listener.process().Output();
  for (ClientProcess* t : {&t9, &t10, &t11})
    ASSERT_GE(t->process().WaitForLine("Count 2", 15000), 0) << t->process().Output();

  int line10 = 0, line11 = 0, line9 = 0, relayed = 0;
  Press(t10, "PRD", line10);
  WaitRelayed(relay, "relay channel 10 type 22", 50, relayed);
  Press(t11, "PRD", line11);
  WaitRelayed(relay, "relay channel 11 type 22", 50, relayed);
  Press(t11, "PRM", line11);
  usleep(300000);
  WaitRelayed(relay, "relay channel 10 type 22", 50, relayed);
  Press(t10, "PRM", line10);
  usleep(500000);
  Press(t9, "PRD", line9);
  WaitRelayed(relay, "relay channel 9 type 22", 30, relayed);
  Press(t9, "PRM", line9);
  usleep(600000);  // the jitter buffer and the device buffer play out
  for (ClientProcess* c : {&t9, &t10, &t11, &listener}) c->Exit();
  StopRelay(relay);

  const Samples heard = ReadRaw(listener.PlaybackFile());
  int with11 = 0, with11And10 = 0, with10Before = 0, with10After = 0, with9 = 0;
  size_t first11 = heard.size(), last11 = 0;
  for (size_t at = 0; at + kWindow <= heard.size(); at += kWindow) {
    if (ToneLevel(heard, at, at + kWindow, kTone11, kRate) > kPresent) {
      first11 = std::min(first11, at);
      last11 = at;
    }
  }
  for (size_t at = 0; at + kWindow <= heard.size(); at += kWindow) {
    const bool has10 = ToneLevel(heard, at, at + kWindow, kTone10, kRate) > kAbsent;
    // 10's frames in the jitter buffer and the device buffer when 11 began
    // still sound in its first windows.
    if (ToneLevel(heard, at, at + kWindow, kTone11, kRate) > kPresent && at >= first11 + kOnset) {
      ++with11;
      with11And10 += has10;
    }
    with10Before += has10 && at < first11;
    with10After += has10 && at > last11 + kWindow;
    with9 += ToneLevel(heard, at, at + kWindow, kTone9, kRate) > kPresent;
  }
  printf("windows of 50 ms: 11 in %d after its onset (with 10 in %d), 10 in %d before and %d after, 9 in %d\n", with11,
         with11And10, with10Before, with10After, with9);
  EXPECT_GE(with11, 12);
  EXPECT_LE(with11And10, 1);
  EXPECT_GE(with10Before, 10);
  EXPECT_GE(with10After, 10);
  EXPECT_GE(with9, 8);
}

// After 10 was heard the listener's reply goes to 10, after the hold (3 s) to
// 9 again; m-1 and m+1 leave and join kanal 10 at the relay.
TEST(MonitorEndToEnd, ReplyWhereTheCallCameFromAndConsole) {
  TempDir rig;
  WriteRaw(rig.File("listener.raw"), Tones(kRate, 0.0, 1.0, {kToneListener}, kPeak));
  RelayProcess relay(/*logPackets=*/true);
  ClientProcess listener(rig, {.name = "listener", .format = 21, .captureFile = rig.File("listener.raw"),
                               .loop = true, .monitorLine = "1:1;2:3;3;", .phonebookMore = kMorePhonebook},
                         relay.base());
  ClientConfig c10 = Talker(rig, "t10", "2000001", kTone10);
  c10.recordPlayback = true;
  ClientProcess t10(rig, c10, relay.base());
  ClientProcess t9(rig, {.name = "t9"}, relay.base());
  ASSERT_GE(t10.process().WaitForLine("Count 2", 15000), 0) << t10.process().Output();
  ASSERT_GE(t9.process().WaitForLine("Count 2", 15000), 0) << t9.process().Output();

  int line10 = 0, lineL = 0, relayed = 0;
  Press(t10, "PRD", line10);
  WaitRelayed(relay, "relay channel 10 type 22", 25, relayed);
  Press(t10, "PRM", line10);
  const int toTen = listener.process().WaitForLine("talk to kanal 10 (entry 1)", 5000);
  ASSERT_GE(toTen, 0) << listener.process().Output();
  listener.process().Write("s\n");
  EXPECT_GE(listener.process().WaitForLine("talk to kanal 10 (entry 1)", 5000, toTen + 1), 0)
      << listener.process().Output();
  // The reply, within the hold: it reaches the talker on 10.
  Press(listener, "PRD", lineL);
  WaitRelayed(relay, "relay channel 10 type 21 sender", 25, relayed);
  Press(listener, "PRM", lineL);
  EXPECT_LT(relay.process().WaitForLine("relay channel 9 type 21", 100), 0);
  // The hold runs out: talk goes back to the current entry.
  const int toNine = listener.process().WaitForLine("talk to kanal 9 (current)", 10000, toTen + 1);
  ASSERT_GE(toNine, 0) << listener.process().Output();
  Press(listener, "PRD", lineL);
  WaitRelayed(relay, "relay channel 9 type 21 sender", 25, relayed);
  Press(listener, "PRM", lineL);

  // The console: the list, then kanal 10 left and joined again.
  listener.process().Write("m\n");
  EXPECT_GE(listener.process().WaitForLine("monitor entry 1 kanal 10 priority 1: ", 5000), 0)
      << listener.process().Output();
  const int before = static_cast<int>(t10.process().Lines().size());
  listener.process().Write("m-1\n");
  ASSERT_GE(listener.process().WaitForLine("monitor entry 1 removed", 5000), 0) << listener.process().Output();
  const int one = t10.process().WaitForLine("Count 1", 10000, before);
  EXPECT_GE(one, 0) << t10.process().Output();
  listener.process().Write("m+1:4\n");
  ASSERT_GE(listener.process().WaitForLine("monitor entry 1 kanal 10 priority 4", 5000), 0);
  EXPECT_GE(t10.process().WaitForLine("Count 2", 10000, one + 1), 0) << t10.process().Output();

  usleep(400000);
  for (ClientProcess* c : {&t9, &t10, &listener}) c->Exit();
  StopRelay(relay);
  // The talker on 10 played the listener's reply.
  EXPECT_GE(WindowsWith(ReadRaw(t10.PlaybackFile()), kToneListener), 5);
}

// Keyed kanal 9 and 10 under one relay key: the listener's monitor of 10 is a member of
// its own (the talker on 10 counts it), the listener hears 10, its reply reaches 10, and
// the console leaves and joins 10 again.
TEST(MonitorEndToEnd, KeyedMonitorHeardAndAnswered) {
  TempDir rig;
  std::string key(32, '\0');
  for (int i = 0; i < 32; ++i) key[static_cast<size_t>(i)] = static_cast<char>(31 + i * 7);
  rig.Write("key", key);
  chmod(rig.File("key").c_str(), 0600);
  const std::string keyLine = rig.File("key") + ";encrypt;";
  WriteRaw(rig.File("listener.raw"), Tones(kRate, 0.0, 1.0, {kToneListener}, kPeak));
  RelayProcess relay(/*logPackets=*/true, 16, {"--key-file", rig.File("key")});
  ClientProcess listener(rig, {.name = "listener", .format = 21, .captureFile = rig.File("listener.raw"),
                               .loop = true, .recordPlayback = true, .keyLine = keyLine,
                               .monitorLine = "1:1;3;", .phonebookMore = "2000001=ten\n"},
                         relay.base());
  ClientConfig c10 = Talker(rig, "t10", "2000001", kTone10);
  c10.recordPlayback = true;
  c10.keyLine = keyLine;
  ClientProcess t10(rig, c10, relay.base());
  ASSERT_GE(listener.process().WaitForLine("monitor entry 1 kanal 10 priority 1", 10000), 0)
      << listener.process().Output();
  ASSERT_GE(t10.process().WaitForLine("Count 2", 15000), 0) << t10.process().Output();

  int line10 = 0, lineL = 0, relayed = 0;
  Press(t10, "PRD", line10);
  WaitRelayed(relay, "relay channel 10 type 22", 25, relayed);
  Press(t10, "PRM", line10);
  ASSERT_GE(listener.process().WaitForLine("talk to kanal 10 (entry 1)", 5000), 0)
      << listener.process().Output();
  Press(listener, "PRD", lineL);
  WaitRelayed(relay, "relay channel 10 type 21 sender", 25, relayed);
  Press(listener, "PRM", lineL);
  EXPECT_LT(relay.process().WaitForLine("relay channel 9 type 21", 100), 0);
  // The console: the sealed leave, then a new session for the monitor added again.
  const int before = static_cast<int>(t10.process().Lines().size());
  listener.process().Write("m-1\n");
  const int one = t10.process().WaitForLine("Count 1", 10000, before);
  EXPECT_GE(one, 0) << t10.process().Output();
  listener.process().Write("m+1:4\n");
  EXPECT_GE(t10.process().WaitForLine("Count 2", 10000, one + 1), 0) << t10.process().Output();

  usleep(400000);
  for (ClientProcess* c : {&t10, &listener}) c->Exit();
  StopRelay(relay);
  EXPECT_GE(WindowsWith(ReadRaw(listener.PlaybackFile()), kTone10), 10);
  EXPECT_GE(WindowsWith(ReadRaw(t10.PlaybackFile()), kToneListener), 5);
}
