// Audio devices that fail and come back under a running client: what is heard
// after the return, the CPU used while a device is down, and a card that
// comes and goes.
#include <alsa/asoundlib.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "notify_listener.h"
#include "rig.h"
#include "signal.h"

namespace {

using Clock = std::chrono::steady_clock;

const std::vector<double> kTones = {437.0, 1193.0, 2671.0};
constexpr double kLead = 1.0, kTalk = 1.5;  // [s]
constexpr double kPeak = 12000.0;
constexpr int kRate = 16000;                // [Hz] the rig's devices
constexpr long long kFaultFrames = 6LL * kRate;  // per-open faults 6 s after each open

enum class Fault { kUnplugged, kLateArrival, kStickyEio, kStall, kSuspended };

struct FaultCase {
  const char* title;
  Fault fault;
};

std::string Name(const testing::TestParamInfo<FaultCase>& info) { return info.param.title; }

// The card of a client that meets `fault`: `present` is its presence file,
// there at start unless the card is to arrive late; faults of the open handle
// come `atFrames` after each open.
std::function<void(VsoundDevice&)> FaultyCard(Fault fault, const std::string& present,
                                              long long atFrames = kFaultFrames) {
  if (fault == Fault::kUnplugged) std::ofstream(present) << "card\n";
  return [fault, present, atFrames](VsoundDevice& d) {
    switch (fault) {
      case Fault::kUnplugged:
      case Fault::kLateArrival:
        d.presentFile = present;
        break;
      case Fault::kStickyEio:
        d.errorAt = atFrames;
        d.errorSticky = true;
        break;
      case Fault::kStall:
        d.stallAt = atFrames;
        break;
      case Fault::kSuspended:
        d.errorAt = atFrames;
        d.error = "ESTRPIPE";
        d.suspendSticky = true;
        break;
    }
  };
}

void Touch(const std::string& path) { std::ofstream(path) << "card\n"; }

double MsSince(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// Takes the `prefix` ("IN" or "OUT") device of `client` down by `fault` and
// waits until it is set up again. Returns the milliseconds from the moment the
// device could be had again (the card is back, or was closed after a fault of
// the open handle) to the start line, or -1 when it did not come back.
double DownAndBack(Fault fault, ChildProcess& client, const std::string& prefix, const std::string& present) {
  const std::string start = "START " + prefix + (prefix == "IN" ? "  " : " ");
  if (fault == Fault::kUnplugged) {
    if (client.WaitForLine(start, 10000) < 0) return -1;
    unlink(present.c_str());
  }
  const int down = client.WaitForLine(prefix + " audio device down, retrying", 20000);
  if (down < 0) return -1;
  Clock::time_point back = Clock::now();
  if (fault == Fault::kUnplugged || fault == Fault::kLateArrival) {
    usleep(1500000);  // the first retry fails while the card is away
    Touch(present);
    back = Clock::now();
  }
  if (client.WaitForLine(start, 40000, down) < 0) return -1;
  return MsSince(back);
}

// The talker says its tones (after kLead of silence) by VOX; waits until it has stopped.
void TalkAndStop(ClientProcess& talker, int from = 0) {
  const int prd = talker.process().WaitForLine("PRD", 15000, from);
  ASSERT_GE(prd, 0) << talker.process().Output();
  ASSERT_GE(talker.process().WaitForLine("PRM", 10000, prd), 0) << talker.process().Output();
  usleep(600000);  // the jitter buffer and the device buffer play out
}

// The recording from kLead before its last talk on: a talk heard twice
// (before a fault and again after the return) is judged by its second hearing.
Samples FromLastTalk(const Samples& heard) {
  const long talk = std::lround(kTalk * kRate);
  long last = -1;
  for (long from = 0; from < static_cast<long>(heard.size());) {
    const long onset = Onset(Samples(heard.begin() + from, heard.end()), 3000);
    if (onset < 0) break;
    last = from + onset;
    from = last + talk + kRate / 2;
  }
  if (last < 0) return {};
  return Samples(heard.begin() + std::max(0L, last - std::lround(kLead * kRate)), heard.end());
}

// The last talk in the listener's recording is the talker's tones.
void ExpectTonesHeard(const std::string& playbackFile) {
  const Samples heard = FromLastTalk(ReadRaw(playbackFile));
  const Samples expected = Tones(kRate, kLead, kTalk, kTones, kPeak);
  const Alignment alignment = Align(expected, heard, kRate / 40);
  ASSERT_TRUE(alignment.found) << "nothing heard after the return";
  const long talkStart = std::lround(kLead * kRate), talkEnd = std::lround((kLead + kTalk) * kRate);
  const double similarity =
      MedianWindowCorrelation(expected, heard, alignment.lag, talkStart, talkEnd, kRate / 20, kRate / 40);
  printf("similarity after the return: %.4f\n", similarity);
  EXPECT_GT(similarity, 0.93);
}

class DeviceComesBack : public testing::TestWithParam<FaultCase> {};

}  // namespace

// The listener's playback device fails; once it is back, the listener plays
// what the talker says.
TEST_P(DeviceComesBack, Playback) {
  const Fault fault = GetParam().fault;
  TempDir rig;
  WriteRaw(rig.File("talk.raw"), Tones(kRate, kLead, kTalk, kTones, kPeak));
  RelayProcess relay(/*logPackets=*/false);
  ClientProcess b(rig, {.name = "b", .recordPlayback = true, .card = FaultyCard(fault, rig.File("card"))},
                  relay.base());
  const double backMs = DownAndBack(fault, b.process(), "OUT", rig.File("card"));
  ASSERT_GE(backMs, 0) << b.process().Output();
  printf("playback: start line %.0f ms after the device could be had again\n", backMs);
  // What a talker says now is played on the device set up again (its
  // recording starts at that open).
  ClientProcess a(rig, {.name = "a", .captureFile = rig.File("talk.raw"), .vox = true}, relay.base());
  TalkAndStop(a);
  a.Exit();
  b.Exit();
  StopRelay(relay);
  ExpectTonesHeard(b.PlaybackFile());
}

// The talker's capture device fails; once it is back, what it captures is sent again.
TEST_P(DeviceComesBack, Capture) {
  const Fault fault = GetParam().fault;
  TempDir rig;
  WriteRaw(rig.File("talk.raw"), Tones(kRate, kLead, kTalk, kTones, kPeak));
  RelayProcess relay(/*logPackets=*/false);
  ClientProcess b(rig, {.name = "b", .recordPlayback = true}, relay.base());
  // The virtual microphone plays its file from the start at every open.
  ClientProcess a(rig,
                  {.name = "a", .captureFile = rig.File("talk.raw"), .vox = true,
                   .card = FaultyCard(fault, rig.File("card"))},
                  relay.base());
  const double backMs = DownAndBack(fault, a.process(), "IN", rig.File("card"));
  ASSERT_GE(backMs, 0) << a.process().Output();
  printf("capture: start line %.0f ms after the device could be had again\n", backMs);
  const std::vector<std::string> lines = a.process().Lines();
  TalkAndStop(a, static_cast<int>(lines.size()) - 1);
  a.Exit();
  b.Exit();
  StopRelay(relay);
  ExpectTonesHeard(b.PlaybackFile());
}

INSTANTIATE_TEST_SUITE_P(Faults, DeviceComesBack,
                         testing::Values(FaultCase{"Unplugged", Fault::kUnplugged},
                                         FaultCase{"LateArrival", Fault::kLateArrival},
                                         FaultCase{"StickyIoError", Fault::kStickyEio},
                                         FaultCase{"Stall", Fault::kStall},
                                         FaultCase{"SuspendedForGood", Fault::kSuspended}),
                         Name);

namespace {

// CPU time the process has used, user and system [s], from /proc/PID/stat.
double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  for (int i = 3; i < 14; ++i) fields >> field;  // state ... cmajflt: fields 3 to 13
  long long utime = 0, stime = 0;
  fields >> utime >> stime;
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Entries of /proc/PID/<what> ("fd": open descriptors, "task": threads).
int ProcEntries(pid_t pid, const char* what) {
  DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/" + what).c_str());
  if (dir == nullptr) return -1;
  int count = 0;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count;
}

// The lines about the audio devices.
int DeviceLines(ChildProcess& client) {
  int count = 0;
  for (const std::string& line : client.Lines()) {
    if (line.find("audio") != std::string::npos || line.rfind("START ", 0) == 0 ||
        line.find("snd_pcm_") != std::string::npos)
      ++count;
  }
  return count;
}

class FailingDevice : public testing::TestWithParam<FaultCase> {};

}  // namespace

// While both devices fail (and are given up and set up again), the client
// waits instead of spinning: it uses well under a fifth of one core.
TEST_P(FailingDevice, NoBusyLoop) {
  constexpr double kWindow = 4.0;  // [s]
  TempDir rig;
  RelayProcess relay(/*logPackets=*/false);
  // Faults half a second after every open, or a card that never comes.
  ClientProcess b(rig, {.name = "b", .card = FaultyCard(GetParam().fault, rig.File("never"), kRate / 2)},
                  relay.base());
  ASSERT_GE(b.process().WaitForLine("IN audio device down, retrying", 20000), 0) << b.process().Output();
  ASSERT_GE(b.process().WaitForLine("OUT audio device down, retrying", 20000), 0) << b.process().Output();
  const double before = CpuSeconds(b.process().pid());
  usleep(static_cast<useconds_t>(kWindow * 1e6));
  const double used = CpuSeconds(b.process().pid()) - before;
  printf("CPU while failing: %.3f s in %.1f s\n", used, kWindow);
  EXPECT_LT(used, 0.2 * kWindow) << b.process().Output();
  b.Exit();
  StopRelay(relay);
}

INSTANTIATE_TEST_SUITE_P(Faults, FailingDevice,
                         testing::Values(FaultCase{"Absent", Fault::kLateArrival},
                                         FaultCase{"StickyIoError", Fault::kStickyEio},
                                         FaultCase{"Stall", Fault::kStall},
                                         FaultCase{"SuspendedForGood", Fault::kSuspended}),
                         Name);

// The listener's card is unplugged and plugged in again four times: no
// descriptor or thread is left over, a few lines tell it, and afterwards the
// listener plays what a talker says.
TEST(ComeAndGo, BackToFullFunctionWithoutLeaks) {
  TempDir rig;
  WriteRaw(rig.File("talk.raw"), Tones(kRate, kLead, kTalk, kTones, kPeak));
  RelayProcess relay(/*logPackets=*/false);
  const std::string present = rig.File("card");
  Touch(present);
  NotifyListener notify(rig.File("notify"));
  ClientProcess b(rig,
                  {.name = "b",
                   .recordPlayback = true,
                   .card = [present](VsoundDevice& d) { d.presentFile = present; },
                   .env = {"NOTIFY_SOCKET=" + notify.path()}},
                  relay.base());
  ASSERT_GE(b.process().WaitForLine("START IN ", 10000), 0) << b.process().Output();
  ASSERT_GE(b.process().WaitForLine("START OUT ", 10000), 0) << b.process().Output();
  usleep(500000);
  const pid_t pid = b.process().pid();
  const int fds = ProcEntries(pid, "fd"), tasks = ProcEntries(pid, "task");
  const int linesBefore = DeviceLines(b.process());
  // The lines tell the first loss and return only; the status line, each.
  for (int cycle = 0; cycle < 4; ++cycle) {
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    const int seen = static_cast<int>(b.process().Lines().size());
    unlink(present.c_str());
    ASSERT_NE(notify.WaitForStatus("IN retrying, OUT retrying", 20000), "") << b.process().Output();
    usleep(1000000);  // a retry or two fail while the card is away
    Touch(present);
    ASSERT_NE(notify.WaitForStatus("IN up, OUT up", 40000), "") << b.process().Output();
    if (cycle > 0) continue;
    for (const char* prefix : {"IN", "OUT"}) {
      const int down = b.process().WaitForLine(std::string(prefix) + " audio device down", 5000, seen);
      ASSERT_GE(down, 0) << b.process().Output();
      EXPECT_GE(b.process().WaitForLine(std::string("START ") + prefix + " ", 5000, down), 0)
          << b.process().Output();
    }
  }
  ClientProcess a(rig, {.name = "a", .captureFile = rig.File("talk.raw"), .vox = true}, relay.base());
  TalkAndStop(a);
  EXPECT_EQ(ProcEntries(pid, "fd"), fds) << "descriptors";
  EXPECT_EQ(ProcEntries(pid, "task"), tasks) << "threads";
  // The first loss of each direction (failure, closed, down) and its return;
  // the losses within the minute after it are not told.
  EXPECT_LE(DeviceLines(b.process()) - linesBefore, 2 * 4) << b.process().Output();
  a.Exit();
  b.Exit();
  StopRelay(relay);
  ExpectTonesHeard(b.PlaybackFile());
}

namespace {

// A second card that stays present all the time (on a board: HDMI or the
// on-board codec), the last of the fallback names.
VsoundDevice CardZero() {
  VsoundDevice zero;
  zero.name = "hw:0,0";
  return zero;
}

// Start lines that name `card`.
int StartLinesOn(ChildProcess& client, const std::string& card) {
  int count = 0;
  for (const std::string& line : client.Lines()) {
    if (line.rfind("START ", 0) == 0 && line.find(" " + card + " ") != std::string::npos) ++count;
  }
  return count;
}

struct CardCase {
  const char* title;
  const char* card;  // the card the client runs on (init.ini names hw:1,0)
};

void PrintTo(const CardCase& c, std::ostream* os) { *os << c.title; }

class ComesBackAsItself : public testing::TestWithParam<CardCase> {};

}  // namespace

// The card the client runs on is unplugged and plugged in again while hw:0,0
// stays: both directions come back on that card and never on hw:0,0. With
// "FallbackCard" the configured hw:1,0 is absent, the first set-up took the
// fallback hw:2,0, and that is the card taken again.
TEST_P(ComesBackAsItself, NeverOnAnotherCard) {
  const std::string card = GetParam().card;
  TempDir rig;
  RelayProcess relay(/*logPackets=*/false);
  const std::string present = rig.File("card");
  Touch(present);
  ClientProcess b(rig,
                  {.name = "b",
                   .card = [present, card](VsoundDevice& d) {
                     d.name = card;
                     d.presentFile = present;
                   },
                   .otherCards = {CardZero()}},
                  relay.base());
  ChildProcess& client = b.process();
  ASSERT_GE(client.WaitForLine("START IN  " + card + " ", 10000), 0) << client.Output();
  ASSERT_GE(client.WaitForLine("START OUT " + card + " ", 10000), 0) << client.Output();
  unlink(present.c_str());
  const int inDown = client.WaitForLine("IN audio device down, retrying", 20000);
  const int outDown = client.WaitForLine("OUT audio device down, retrying", 20000);
  ASSERT_GE(inDown, 0) << client.Output();
  ASSERT_GE(outDown, 0) << client.Output();
  usleep(2500000);  // the retry after 1 s finds the card away and hw:0,0 there
  Touch(present);
  EXPECT_GE(client.WaitForLine("START IN  " + card + " ", 40000, inDown), 0) << client.Output();
  EXPECT_GE(client.WaitForLine("START OUT " + card + " ", 40000, outDown), 0) << client.Output();
  EXPECT_EQ(StartLinesOn(client, "hw:0,0"), 0) << client.Output();
  b.Exit();
  StopRelay(relay);
}

INSTANTIATE_TEST_SUITE_P(Cards, ComesBackAsItself,
                         testing::Values(CardCase{"ConfiguredCard", "hw:1,0"},
                                         CardCase{"FallbackCard", "hw:2,0"}),
                         [](const testing::TestParamInfo<CardCase>& info) { return info.param.title; });

// Another program holds the configured card when the client starts: each
// direction says so once and waits for it, with hw:0,0 free all the time,
// and takes it when the other program lets it go.
TEST(BusyCard, WaitedForNotReplaced) {
  TempDir rig;
  RelayProcess relay(/*logPackets=*/false);
  const std::string lock = rig.File("card.lock");
  VsoundDevice other;
  other.lockFile = lock;
  UseVsoundConfig(WriteVsoundConfig(rig.path(), {other}));
  snd_pcm_t* heldCapture = nullptr;
  snd_pcm_t* heldPlayback = nullptr;
  ASSERT_EQ(snd_pcm_open(&heldCapture, "hw:1,0", SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK), 0);
  ASSERT_EQ(snd_pcm_open(&heldPlayback, "hw:1,0", SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK), 0);

  ClientProcess b(rig,
                  {.name = "b",
                   .card = [lock](VsoundDevice& d) { d.lockFile = lock; },
                   .otherCards = {CardZero()}},
                  relay.base());
  ChildProcess& client = b.process();
  EXPECT_GE(client.WaitForLine("IN audio device hw:1,0 busy, retrying", 20000), 0) << client.Output();
  EXPECT_GE(client.WaitForLine("OUT audio device hw:1,0 busy, retrying", 20000), 0) << client.Output();
  usleep(2500000);  // the retry after 1 s finds the card still held
  int starts = 0;
  for (const std::string& line : client.Lines()) starts += line.rfind("START ", 0) == 0 ? 1 : 0;
  EXPECT_EQ(starts, 0) << client.Output();
  snd_pcm_close(heldCapture);
  snd_pcm_close(heldPlayback);

  EXPECT_GE(client.WaitForLine("START IN  hw:1,0 ", 40000), 0) << client.Output();
  EXPECT_GE(client.WaitForLine("START OUT hw:1,0 ", 40000), 0) << client.Output();
  EXPECT_EQ(StartLinesOn(client, "hw:0,0"), 0) << client.Output();
  // The busy line keeps to the line limit: once within the minute.
  int busyLines = 0;
  for (const std::string& line : client.Lines()) busyLines += line.find(" busy, retrying") != std::string::npos ? 1 : 0;
  EXPECT_EQ(busyLines, 2) << client.Output();
  b.Exit();
  StopRelay(relay);
}
