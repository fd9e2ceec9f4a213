// pttrelay --record as a process: members on UDP sockets talk in turn in
// several formats, the files decode (opusdec) to what was sent, the index
// follows; a file size limit, retention by size and a kill -9 during a
// transmission.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dsp/codecs.h"
#include "dsp/opuscodec.h"
#include "net/packet.h"
#include "process.h"
#include "status_client.h"
#include "tempdir.h"
#include "udp.h"
#include "wait.h"

namespace {

// Runs pttrelay with --record as a child process, talks to it over UDP and judges it by what it
// leaves in the folder: .opus files, .part files of unfinished transmissions and .jsonl index
// lines. Syllables makes the audio, Datagram and Talk send it, and Files, IndexLines and Field
// read the result back. Where the sound matters, Decode and Similarity compare the file with what
// was sent. The recorder works behind the relaying, so the tests poll for its results before they
// check them, mostly for an index line.
constexpr int kWaitMs = 20000;  // generous: sanitizers on a busy machine
constexpr int kRate = 16000;
constexpr int kWindow = 320;    // 20 ms: the similarity's window
constexpr double kPi = 3.14159265358979323846;

// Tests that decode a recording skip themselves without this program; the others run anyway.
bool HaveOpusdec() { return access("/usr/bin/opusdec", X_OK) == 0; }

// The relay recording into `dir`, optionally under a file size limit of
// `sizeBlocks` 512-byte blocks (sh's ulimit -f).
class Recorder {
 public:
  // Without a ready line the base port stays 0 and ready() is false, so a test has to assert
  // ready() before it uses Port().
  Recorder(const std::string& dir, std::vector<std::string> args, int sizeBlocks = 0)
      : child_(Options(dir, std::move(args), sizeBlocks)) {
    const int ready = child_.WaitForLine("pttrelay ready", kWaitMs);
    if (ready >= 0)
      sscanf(child_.Lines()[static_cast<size_t>(ready)].c_str(),
             "pttrelay ready: address %*s ports %d-", &basePort_);
  }
  ~Recorder() {
    // A relay that a test has killed and waited for is past a clean stop, so only one still
    // running is stopped here.
    if (!child_.ended()) ExpectCleanStop(child_, kWaitMs);
  }
  bool ready() const { return basePort_ > 0; }
  uint16_t Port(int channel) const { return static_cast<uint16_t>(basePort_ + channel); }
  ChildProcess& child() { return child_; }

 private:
  static ProcessOptions Options(const std::string& dir, std::vector<std::string> args,
                                int sizeBlocks) {
    ProcessOptions o;
    o.program = PTT_RELAY_BIN;
    o.args = {"--base-port", "0", "--channels", "4", "--expiry", "60000", "--record", dir};
    o.args.insert(o.args.end(), args.begin(), args.end());
    if (sizeBlocks > 0) {
      // These go in front of the relay's own arguments: sh takes the word after the script as $0,
      // the program, and the rest as "$@". The exec keeps the process id, so signals and the exit
      // status are the relay's and not the shell's.
      o.args.insert(o.args.begin(), {"-c", "ulimit -f " + std::to_string(sizeBlocks) +
                                               " && exec \"$0\" \"$@\"",
                                     PTT_RELAY_BIN});
      o.program = "/bin/sh";
    }
    return o;
  }
  ChildProcess child_;
  int basePort_ = 0;
};

// Speech-like test audio: 80 ms tones of changing pitch, 20 ms pauses.
std::vector<int16_t> Syllables(int frames, int seed) {
  static const double kPitch[] = {400, 700, 1000, 1500, 2200, 550, 850};
  std::vector<int16_t> pcm(static_cast<size_t>(frames * kWindow));
  for (size_t i = 0; i < pcm.size(); ++i) {
    // A syllable is 1600 samples, 100 ms at 16 kHz: 1280 samples of tone, then 320 of silence,
    // which is exactly one window of Similarity.
    const size_t syllable = i / 1600;
    const bool pause = i % 1600 >= 1280;
    // The seed shifts the start in the table, so that talkers differ: seed 0 begins with 400 Hz,
    // seed 1 with 700 Hz.
    const double f = kPitch[(syllable + static_cast<size_t>(seed)) % 7];
    pcm[i] = pause ? 0 : static_cast<int16_t>(8000 * sin(2 * kPi * f * static_cast<double>(i) / kRate));
  }
  return pcm;
}

// The datagram of frame `f` of `pcm` in `format`; for Opus, encoded by the client's encoder.
std::vector<uint8_t> Datagram(int format, const std::vector<int16_t>& pcm, int f) {
  const int16_t* s = pcm.data() + f * kWindow;
  std::vector<uint8_t> d(kHeaderBytes, 0);
  d[0] = static_cast<uint8_t>(format);
  if (format == PKT_WAV_16000_16) {
    // Low byte first, whatever the byte order of the machine.
    for (int i = 0; i < kWindow; ++i) {
      d.push_back(static_cast<uint8_t>(s[i] & 0xff));
      d.push_back(static_cast<uint8_t>((s[i] >> 8) & 0xff));
    }
  } else if (format == PKT_WAV_8000_G711) {
    // Taking every second sample halves the rate to 8 kHz, 160 bytes a frame. No filter is needed,
    // as the highest pitch of Syllables, 2200 Hz, is below the 4 kHz that this rate can carry.
    for (int i = 0; i < kWindow; i += 2) d.push_back(ulaw_encode(s[i]));
  } else {
    // The Opus payload begins with the frame number in two bytes, low byte first: frame 300 gives
    // 44, 1.
    d.push_back(static_cast<uint8_t>(f & 0xff));
    d.push_back(static_cast<uint8_t>(f >> 8));
    uint8_t packet[kOpusMaxPacketBytes];
    const int n = OpusEncodeFrame(s, packet, sizeof packet);
    d.insert(d.end(), packet, packet + n);
  }
  return d;
}

// Sends `frames` frames 10 ms apart (well inside the talk gap).
void Talk(UdpPeer& peer, uint16_t port, int format, const std::vector<int16_t>& pcm, int frames) {
  // `pcm` must hold at least `frames` frames; a longer one is sent only in part. As 20 ms of audio
  // go out every 10 ms, 250 frames take about 2.5 s for 5 s of speech.
  for (int f = 0; f < frames; ++f) {
    peer.SendTo(port, Datagram(format, pcm, f));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// The names in `dir` that end in `suffix`, sorted; since they start with date and time, that is
// oldest first. A folder that cannot be opened gives an empty list, so a test may poll before it
// exists. Asking for ".opus" does not find "x.opus.part".
std::vector<std::string> Files(const std::string& dir, const std::string& suffix) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (const dirent* e = readdir(d)) {
      const std::string n = e->d_name;
      if (n.size() > suffix.size() && n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0)
        names.push_back(n);
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The lines of all index files, one file after the other by date, so a test that runs over
// midnight still sees its lines in order.
std::vector<std::string> IndexLines(const std::string& dir) {
  std::vector<std::string> lines;
  for (const std::string& name : Files(dir, ".jsonl")) {
    std::ifstream in(dir + "/" + name);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
  }
  return lines;
}

// The value of `name` in a flat JSON line, without its quotes, or "" if the name is absent. It is
// a plain text search: escapes and nested values are not handled.
std::string Field(const std::string& line, const std::string& name) {
  const size_t at = line.find("\"" + name + "\":");
  if (at == std::string::npos) return "";
  // Skips the name, its two quotes and the colon.
  size_t from = at + name.size() + 3;
  if (line[from] == '"') return line.substr(from + 1, line.find('"', from + 1) - from - 1);
  // A number or a word such as true ends at the next comma or at the closing brace.
  return line.substr(from, line.find_first_of(",}", from) - from);
}

// The file decoded by opusdec at 16 kHz.
std::vector<int16_t> Decode(const std::string& path) {
  std::vector<int16_t> pcm;
  FILE* p = popen(("/usr/bin/opusdec --quiet --rate 16000 --no-dither '" + path + "' - 2>/dev/null").c_str(), "r");
  if (p == nullptr) return pcm;
  // opusdec writes to the pipe as 16-bit samples, which are read in blocks until the pipe ends.
  int16_t buffer[4096];
  size_t n;
  while ((n = fread(buffer, sizeof buffer[0], 4096, p)) > 0) pcm.insert(pcm.end(), buffer, buffer + n);
  pclose(p);
  return pcm;
}

double Rms(const int16_t* s, int n) {
  double sum = 0;
  for (int i = 0; i < n; ++i) sum += static_cast<double>(s[i]) * s[i];
  return sqrt(sum / n);
}

// Pitch of a window by its zero crossings [Hz].
double Pitch(const int16_t* s, int n) {
  int crossings = 0;
  // Zero counts as positive, so a silent window has no crossings.
  for (int i = 1; i < n; ++i) crossings += (s[i - 1] < 0) != (s[i] < 0);
  // A period crosses zero twice: 20 crossings in 320 samples are 20 * 16000 / 640 = 500 Hz. One
  // crossing more or less shifts the result by 25 Hz, which the 10 % in Similarity allows even at
  // 400 Hz.
  return crossings * kRate / (2.0 * n);
}

// The share of 20 ms windows of `sent` that `got` (aligned at its best lag)
// matches: silent where it is silent, else within 6 dB and 10 % in pitch.
double Similarity(const std::vector<int16_t>& sent, const std::vector<int16_t>& got) {
  double best = 0;
  // The lag is tried in steps of 8 samples, 0.5 ms, as coding and decoding may delay the sound.
  for (int lag = 0; lag <= 1600; lag += 8) {  // up to 100 ms later
    int match = 0, windows = 0;
    for (size_t w = 0; w + kWindow <= sent.size(); w += kWindow) {
      // Windows beyond the end of `got` are not compared, but they still count against the result
      // below.
      if (w + lag + kWindow > got.size()) break;
      ++windows;
      const double a = Rms(sent.data() + w, kWindow), b = Rms(got.data() + w + lag, kWindow);
      // The sent pauses are exact zeros; the decoded ones may hold some residue of the codec,
      // hence the higher limit for `b`.
      if (a < 100) {
        match += b < 1000;
        continue;
      }
      const double pa = Pitch(sent.data() + w, kWindow), pb = Pitch(got.data() + w + lag, kWindow);
      match += b > a / 2 && b < a * 2 && fabs(pb - pa) < 0.1 * pa;
    }
    // Divided by all windows sent, not by those compared: if only 25 of 50 windows were recorded,
    // the result is at most 0.5 however well they match.
    if (windows > 0) best = std::max(best, static_cast<double>(match) / static_cast<double>(sent.size() / kWindow));
  }
  return best;
}

struct Turn {
  int format;
  int frames;
};

// Three members of one channel talk one after the other, each in another format, and each turn
// must become a file of its own with the right length and sound.
TEST(RelayRecordProcess, TalkersInTurnGiveOneFileEachThatSoundsAsSent) {
  if (!HaveOpusdec()) GTEST_SKIP() << "no opusdec (opus-tools)";
  // The encoder that Datagram uses for the Opus turn has to be set up first.
  ASSERT_TRUE(OpusSetup(24, 0, 5, 1));
  TempDir dir;
  const std::string folder = dir.File("rec");
  Recorder relay(folder, {});
  ASSERT_TRUE(relay.ready());
  const Turn turns[] = {{PKT_WAV_16000_16, 50}, {PKT_OPUS_16000, 40}, {PKT_WAV_8000_G711, 60}};
  UdpPeer talkers[3];
  // All three join before anyone talks.
  for (UdpPeer& t : talkers) t.SendTo(relay.Port(2), std::vector<uint8_t>(kControlLength, 0));
  std::vector<std::vector<int16_t>> sent;
  for (size_t k = 0; k < 3; ++k) {
    sent.push_back(Syllables(turns[k].frames, static_cast<int>(k)));
    Talk(talkers[k], relay.Port(2), turns[k].format, sent[k], turns[k].frames);
    // The index line is written when the transmission has ended. Waiting for it keeps the turns
    // apart and puts line k in the place of turn k.
    ASSERT_TRUE(WaitFor([&] { return IndexLines(folder).size() == k + 1; }, kWaitMs)) << k;
  }
  const std::vector<std::string> lines = IndexLines(folder);
  ASSERT_EQ(lines.size(), 3u);
  std::string previousStart;
  for (size_t k = 0; k < 3; ++k) {
    const std::string& line = lines[k];
    SCOPED_TRACE(line);
    EXPECT_EQ(Field(line, "channel"), "2");
    EXPECT_EQ(Field(line, "duration_ms"), std::to_string(turns[k].frames * 20));
    // The starts are compared as text, which works because they begin with the date. The first is
    // compared with "", so a missing field fails too.
    EXPECT_GT(Field(line, "start"), previousStart);
    previousStart = Field(line, "start");
    // The tones reach 8000, so half of that leaves room for the loss in coding.
    EXPECT_GT(std::stoi(Field(line, "peak")), 4000);
    const std::string file = Field(line, "file");
    EXPECT_NE(file.find("-c2-s"), std::string::npos);
    const std::vector<int16_t> got = Decode(folder + "/" + file);
    // Up to 40 ms more or less, two windows, are accepted.
    EXPECT_NEAR(static_cast<double>(got.size()), static_cast<double>(sent[k].size()), 2 * kWindow);
    const double similarity = Similarity(sent[k], got);
    printf("format %d: %zu samples decoded of %zu sent, similarity %.2f\n", turns[k].format,
           got.size(), sent[k].size(), similarity);
    EXPECT_GT(similarity, 0.85);
  }
  EXPECT_EQ(Files(folder, ".opus").size(), 3u);
  EXPECT_TRUE(Files(folder, ".part").empty());
}

TEST(RelayRecordProcess, AFileSizeLimitCostsRecordingNeverRelaying) {
  TempDir dir;
  const std::string folder = dir.File("rec");
  Recorder relay(folder, {}, 12);  // files up to 6 KiB: about a second of speech
  ASSERT_TRUE(relay.ready());
  UdpPeer talker, listener;
  talker.SendTo(relay.Port(1), std::vector<uint8_t>(kControlLength, 0));
  listener.SendTo(relay.Port(1), std::vector<uint8_t>(kControlLength, 0));
  std::vector<uint8_t> count;
  ASSERT_TRUE(listener.Receive(count, kWaitMs));  // the member count: both have joined
  // Counted by the listening thread while this one talks, hence atomic.
  std::atomic<int> heard{0};
  std::atomic<bool> done{false};
  std::thread listen([&] {
    std::vector<uint8_t> d;
    // A voice datagram of this format has 4 + 320 * 2 = 644 bytes; the size keeps other datagrams,
    // such as member counts, out of the count. The short timeout lets the thread notice `done`
    // soon.
    while (!done.load())
      if (listener.Receive(d, 100) && d.size() == 644) heard.fetch_add(1);
  });
  const std::vector<int16_t> pcm = Syllables(250, 0);
  const int lengths[] = {25, 250, 25};  // 0.5 s, 5 s (over the limit), 0.5 s
  for (size_t k = 0; k < 3; ++k) {
    Talk(talker, relay.Port(1), PKT_WAV_16000_16, pcm, lengths[k]);
    if (k == 1) {
      EXPECT_GE(relay.child().WaitForLine("transmissions (disk: File too large)", kWaitMs), 0);
      // The third turn has to begin as a new transmission. Within the talk gap its frames would
      // still belong to the one that failed, and no second file would appear.
      std::this_thread::sleep_for(std::chrono::milliseconds(3 * 400));  // the talk gap, and more
    } else {
      // One file after the first turn and two after the third, as the turn over the limit leaves
      // none.
      EXPECT_TRUE(WaitFor([&] { return Files(folder, ".opus").size() == (k == 0 ? 1u : 2u); }, kWaitMs));
    }
  }
  // 25 + 250 + 25 frames: the listener gets the long turn in full although its recording failed.
  EXPECT_TRUE(WaitFor([&] { return heard.load() == 300; }, kWaitMs)) << heard.load();
  done.store(true);
  listen.join();
  EXPECT_TRUE(WaitFor([&] { return IndexLines(folder).size() == 2; }, kWaitMs));
  EXPECT_TRUE(Files(folder, ".part").empty());
  // The lost transmission is counted once, and no frame is put down to a full queue or to busy
  // talkers.
  EXPECT_GE(relay.child().WaitForLine("record: not recorded so far: 0 frames (queue full), 0 "
                                      "frames (talkers busy), 1 transmissions",
                                      kWaitMs),
            0);
}

TEST(RelayRecordProcess, RetentionBySizeRemovesTheOldest) {
  TempDir dir;
  const std::string folder = dir.File("rec");
  // 0.010 MB are 10000 bytes. At about 4.4 kB a file two fit and a third does not.
  Recorder relay(folder, {"--record-max-mb", "0.010"});
  ASSERT_TRUE(relay.ready());
  UdpPeer talker;
  talker.SendTo(relay.Port(0), std::vector<uint8_t>(kControlLength, 0));
  const std::vector<int16_t> pcm = Syllables(50, 1);
  for (size_t k = 0; k < 4; ++k) {
    Talk(talker, relay.Port(0), PKT_WAV_16000_16, pcm, 50);  // about 4.4 kB each
    // The index keeps the lines of files that retention has removed, so the count goes up to 4
    // although fewer files remain.
    ASSERT_TRUE(WaitFor([&] { return IndexLines(folder).size() == k + 1; }, kWaitMs));
  }
  // The newest files that fit in 10 kB are kept, and no more (retention runs
  // right after the index line of the file that took the folder over).
  const std::vector<std::string> lines = IndexLines(folder);
  // Filled by the polling below; the checks after it use the list of its last round.
  std::vector<std::string> kept;
  EXPECT_TRUE(WaitFor([&] {
    kept = Files(folder, ".opus");
    int64_t bytes = 0;
    for (const std::string& f : kept) {
      struct stat st{};
      // A file may be removed between the listing and this call; it then adds nothing.
      if (stat((folder + "/" + f).c_str(), &st) == 0) bytes += st.st_size;
    }
    return bytes <= 10000;
  }, kWaitMs));
  ASSERT_GE(kept.size(), 1u);
  // Also keeps the index 3 - kept.size() below from wrapping around.
  ASSERT_LT(kept.size(), 4u);
  int64_t total = 0;
  for (size_t k = 0; k < kept.size(); ++k) {
    const std::string& line = lines[4 - kept.size() + k];
    EXPECT_EQ(kept[k], Field(line, "file"));
    total += std::stoll(Field(line, "bytes"));
  }
  EXPECT_LE(total, 10000);
  // With the next older file the limit would be passed, so nothing was removed too early.
  EXPECT_GT(total + std::stoll(Field(lines[3 - kept.size()], "bytes")), 10000);
}

TEST(RelayRecordProcess, AKillDuringATransmissionLeavesAReadableFolder) {
  if (!HaveOpusdec()) GTEST_SKIP() << "no opusdec (opus-tools)";
  TempDir dir;
  const std::string folder = dir.File("rec");
  {
    Recorder relay(folder, {});
    ASSERT_TRUE(relay.ready());
    UdpPeer talker;
    talker.SendTo(relay.Port(3), std::vector<uint8_t>(kControlLength, 0));
    // 500 frames take at least 5 s to send, which leaves time to kill the relay in the middle of
    // the transmission.
    const std::vector<int16_t> pcm = Syllables(500, 2);
    std::atomic<bool> stop{false};
    std::thread talk([&] {
      for (int f = 0; f < 500 && !stop.load(); ++f) {
        talker.SendTo(relay.Port(3), Datagram(PKT_WAV_16000_16, pcm, f));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
    // Waits until over 3000 bytes are on disk, so that there is audio to repair. The result is
    // asserted only after the join: a failed ASSERT returns at once, and destroying a thread that
    // was not joined ends the whole test program.
    const bool written = WaitFor([&] {
      const std::vector<std::string> parts = Files(folder, ".part");
      struct stat st{};
      return parts.size() == 1 && stat((folder + "/" + parts[0]).c_str(), &st) == 0 &&
             st.st_size > 3000;
    }, kWaitMs);
    relay.child().Signal(SIGKILL);
    int status = 0;
    EXPECT_TRUE(relay.child().WaitExit(kWaitMs, &status));
    stop.store(true);
    talk.join();
    ASSERT_TRUE(written);
  }
  // A second relay on the same folder finds the .part file at its start, completes it and adds the
  // index line that the killed one could not write.
  Recorder again(folder, {});
  ASSERT_TRUE(again.ready());
  EXPECT_GE(again.child().WaitForLine("repaired", kWaitMs), 0);
  EXPECT_TRUE(Files(folder, ".part").empty());
  const std::vector<std::string> lines = IndexLines(folder);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(Field(lines[0], "repaired"), "true");
  const int durationMs = std::stoi(Field(lines[0], "duration_ms"));
  EXPECT_GT(durationMs, 200);
  const std::vector<int16_t> got = Decode(folder + "/" + Field(lines[0], "file"));
  // 16 samples per millisecond at 16 kHz: an index entry of 600 ms needs about 9600 decoded
  // samples, so the repaired duration must agree with the file itself.
  EXPECT_NEAR(static_cast<double>(got.size()), durationMs * 16.0, 2 * kWindow);
}

TEST(RelayRecordProcess, AFolderThatCannotBeWrittenStopsTheStart) {
  ProcessOptions o;
  o.program = PTT_RELAY_BIN;
  // Nobody, not even root, can create folders under /proc, so this fails under any user.
  o.args = {"--base-port", "0", "--channels", "4", "--record", "/proc/self/no/such/folder"};
  ChildProcess relay(o);
  int status = 0;
  ASSERT_TRUE(relay.WaitExit(kWaitMs, &status));
  EXPECT_EQ(ExitCode(status), 1);
  // The relay has ended, so a wait of 0 ms only searches what it has already printed.
  EXPECT_LT(relay.WaitForLine("pttrelay ready", 0), 0);
}

// Keyed channels are recorded only where --record-keyed names them; the page's
// list of recorded channels says which.
TEST(RelayRecordProcess, KeyedChannelsAreRecordedOnlyWhenNamed) {
  TempDir dir;
  ASSERT_EQ(mkdir(dir.File("keys").c_str(), 0700), 0);
  {
    ProcessOptions o;
    o.program = PTT_RELAY_BIN;
    // A key file named 2 in the key folder makes channel 2 a keyed one for the relays below.
    o.args = {"--new-key", dir.File("keys/2")};
    ChildProcess newKey(o);
    int status = 0;
    ASSERT_TRUE(newKey.WaitExit(kWaitMs, &status));
    ASSERT_EQ(ExitCode(status), 0);
  }
  // With four channels, 0 to 3, the first case leaves out just the keyed one. In the last, "all"
  // admits keyed channels but --record-channels still limits the list to 1 and 2.
  const struct {
    std::vector<std::string> args;
    const char* recorded;
  } cases[] = {
      {{}, "\"recorded\":[0,1,3]"},
      {{"--record-keyed", "2"}, "\"recorded\":[0,1,2,3]"},
      {{"--record-keyed", "all", "--record-channels", "1,2"}, "\"recorded\":[1,2]"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"--channel-keys", dir.File("keys"), "--http", "127.0.0.1:0"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // Ends with each round, so the relay is stopped before the next one opens the same folder.
    Recorder relay(dir.File("rec"), args);
    ASSERT_TRUE(relay.ready()) << relay.child().Output();
    const uint16_t http = status_client::HttpPortOf(relay.child());
    const std::string recent = status_client::Body(status_client::Get(http, "/api/recordings"));
    EXPECT_NE(recent.find(c.recorded), std::string::npos) << recent;
  }
}

}  // namespace
