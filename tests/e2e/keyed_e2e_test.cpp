// Keyed channels with the real relay and clients on virtual cards: keyed members talk,
// hear and are counted; a wrong key or no key gets nothing; an attacker in the path who
// replays, alters and forges datagrams (also from the relay's own address) reaches
// neither the audio nor the console.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rig.h"
#include "signal.h"

namespace {

const std::vector<double> kTones = {437.0, 1193.0, 2671.0};
// Silence first, then the tones: at 16 kHz the talk lies in samples 16000 to 40000, the range
// ExpectTheTalkHeard compares. Changing either value means changing that range.
constexpr double kLead = 1.0, kTalk = 1.5;  // [s]
constexpr double kPeak = 12000.0;
constexpr int kChannel = 9;  // of subscriber number 1000001

// A 32-byte key only its owner reads; `seed` tells keys apart.
std::string WriteKey(const TempDir& rig, const std::string& name, int seed) {
  std::string key(32, '\0');
  // The cast keeps the low eight bits, so seed 1 runs 31, 38 and so on up to 248, while seed 3
  // ends on 310 - 256 = 54. Keys of different seeds in these tests differ in every byte.
  for (int i = 0; i < 32; ++i) key[static_cast<size_t>(i)] = static_cast<char>(seed * 31 + i * 7);
  rig.Write(name, key);
  chmod(rig.File(name).c_str(), 0600);
  return rig.File(name);
}

// Counts lines, not occurrences, in what the process has printed so far. It does not wait, so a
// count of zero means something only after a wait for a later event.
int LinesWith(ChildProcess& p, const std::string& needle) {
  int n = 0;
  for (const std::string& line : p.Lines()) n += line.find(needle) != std::string::npos ? 1 : 0;
  return n;
}

// With `from` at or past the end it returns 0, the same as for silence, so a caller that must know
// something was recorded checks the length itself.
int16_t Loudest(const Samples& s, size_t from) {
  int16_t peak = 0;
  for (size_t i = from; i < s.size(); ++i)
    peak = std::max<int16_t>(peak, static_cast<int16_t>(std::abs(static_cast<int>(s[i]))));
  return peak;
}

// Both members counted, then `a`'s VOX talk from its start to its end.
void WaitForOneTalk(ClientProcess& a, ClientProcess& b) {
  // A failed ASSERT ends this helper but not the test that called it.
  ASSERT_GE(b.process().WaitForLine("Count 2", 15000), 0) << b.process().Output();
  const int prd = a.process().WaitForLine("PRD", 10000);
  ASSERT_GE(prd, 0) << a.process().Output();
  // The search starts at the PRD line, so a PRM printed before the talk cannot pass for its end.
  ASSERT_GE(a.process().WaitForLine("PRM", 10000, prd), 0) << a.process().Output();
  usleep(600000);
}

// What `b` played is the tones of the talk.
void ExpectTheTalkHeard(ClientProcess& b) {
  const Samples heard = ReadRaw(b.PlaybackFile());
  const Samples expected = Tones(16000, kLead, kTalk, kTones, kPeak);
  // The two recordings begin at different moments, so the shift between them has to be found
  // before they can be compared.
  const Alignment alignment = Align(expected, heard, 400);
  ASSERT_TRUE(alignment.found) << "nothing heard";
  EXPECT_GT(MedianWindowCorrelation(expected, heard, alignment.lag, 16000, 40000, 800, 400), 0.9);
}

}  // namespace

TEST(KeyedChannel, KeyedClientsTalkHearAndCount) {
  TempDir rig;
  const std::string key = WriteKey(rig, "key", 1);
  WriteRaw(rig.File("talk.raw"), Tones(16000, kLead, kTalk, kTones, kPeak));
  // The packet log is on because the test reads the relay's voice line from it below.
  RelayProcess relay(/*logPackets=*/true, 16, {"--key-file", key});
  // One member encrypts, the other only authenticates (a gateway): the relay serves both.
  ClientProcess b(rig, {.name = "b", .recordPlayback = true, .keyLine = key + ";authenticate;"},
                  relay.base());
  ClientProcess a(rig, {.name = "a", .captureFile = rig.File("talk.raw"), .vox = true,
                        .keyLine = key + ";encrypt;"},
                  relay.base());
  WaitForOneTalk(a, b);
  EXPECT_GE(relay.process().WaitForLine("relay channel 9 type 26", 1000), 0);
  // A format command typed at the relay's console must reach a keyed member. The test with forged
  // datagrams sends the same text in the open and expects no line for it.
  relay.process().Write("9 WAV_8000_8\n");
  EXPECT_GE(a.process().WaitForLine("WAV_8000_8", 5000), 0) << a.process().Output();
  a.Exit();
  b.Exit();
  StopRelay(relay);
  // Read after b has exited, when its recording no longer grows.
  ExpectTheTalkHeard(b);
}

// Members of a relay with a key per member name themselves on line 11: each is answered
// under its own key, they hear each other, and the listener learns the talker's name.
TEST(KeyedChannel, NamedMembersTalkAndHear) {
  TempDir rig;
  // The relay gets a tree instead of one key file: a directory for each channel number, in it one
  // key file for each member, named after the member. Both levels must exist before WriteKey puts
  // a file there.
  mkdir(rig.File("members").c_str(), 0700);
  mkdir(rig.File("members/" + std::to_string(kChannel)).c_str(), 0700);
  const std::string keyA = WriteKey(rig, "members/9/K1ABC_P", 3);
  const std::string keyB = WriteKey(rig, "members/9/W2XYZ", 4);
  WriteRaw(rig.File("talk.raw"), Tones(16000, kLead, kTalk, kTones, kPeak));
  RelayProcess relay(/*logPackets=*/false, 16, {"--members", rig.File("members")});
  ClientProcess b(rig, {.name = "b", .recordPlayback = true, .keyLine = keyB + ";encrypt;W2XYZ;"},
                  relay.base());
  ClientProcess a(rig, {.name = "a", .captureFile = rig.File("talk.raw"), .vox = true,
                        .keyLine = keyA + ";encrypt;K1ABC/P;"},
                  relay.base());
  WaitForOneTalk(a, b);
  EXPECT_GE(a.process().WaitForLine("keyed channel: encrypt, member K1ABC/P", 1000), 0);
  EXPECT_GE(relay.process().WaitForLine("member K1ABC/P channel 9 from 127.0.0.1:", 1000), 0)
      << relay.process().Output();
  const int talk = b.process().WaitForLine("TALK ", 1000);
  ASSERT_GE(talk, 0) << b.process().Output();
  const std::string line = b.process().Lines()[static_cast<size_t>(talk)];
  // The eight last characters are the space and the seven of K1ABC/P.
  EXPECT_EQ(line.substr(line.size() - 8), " K1ABC/P") << line;
  EXPECT_EQ(LinesWith(b.process(), "TALK "), 1) << "once for the one talk";
  EXPECT_EQ(LinesWith(a.process(), "TALK "), 0) << "not to the talker";
  b.process().Write("s\n");
  // Dropping the five characters of "TALK " leaves the text that the answer to `s` must repeat
  // after "talker ".
  EXPECT_GE(b.process().WaitForLine("talker " + line.substr(5), 5000), 0) << b.process().Output();
  a.Exit();
  b.Exit();
  StopRelay(relay);
  ExpectTheTalkHeard(b);
}

TEST(KeyedChannel, WrongKeyAndNoKeyGetNothing) {
  TempDir rig;
  const std::string key = WriteKey(rig, "key", 1);
  const std::string wrongKey = WriteKey(rig, "wrong", 2);
  // A longer lead than in the other tests: 3 s of silence before a's talk starts.
  WriteRaw(rig.File("talk.raw"), Tones(16000, 3.0, 2.0, kTones, kPeak));
  RelayProcess relay(/*logPackets=*/true, 16, {"--key-file", key});
  ClientProcess w(rig, {.name = "w", .recordPlayback = true, .keyLine = wrongKey + ";encrypt;"},
                  relay.base());
  ClientProcess o(rig, {.name = "o"}, relay.base());
  ClientProcess a(rig, {.name = "a", .captureFile = rig.File("talk.raw"), .vox = true,
                        .keyLine = key + ";encrypt;"},
                  relay.base());
  // Each channel has its own port, the relay's base plus the channel number, and the message names
  // it.
  const std::string noAnswer = "no keyed answer from 127.0.0.1:" +
                               std::to_string(relay.base() + kChannel) +
                               ": wrong key, or the relay is not keyed";
  EXPECT_GE(w.process().WaitForLine(noAnswer, 15000), 0) << w.process().Output();
  EXPECT_GE(a.process().WaitForLine("Count 1", 10000), 0) << a.process().Output();
  const int prd = a.process().WaitForLine("PRD", 10000);
  ASSERT_GE(prd, 0) << a.process().Output();
  ASSERT_GE(a.process().WaitForLine("PRM", 10000, prd), 0) << a.process().Output();
  EXPECT_GE(relay.process().WaitForLine("refuse keyed channel 9 from 127.0.0.1:", 1000), 0)
      << relay.process().Output();
  // The voice line must end in "to 0": a is the one member counted, so its talk goes to nobody.
  EXPECT_GE(relay.process().WaitForLine("relay channel 9 type 26 sender 1 group 0 to 0", 1000), 0)
      << relay.process().Output();
  // Looked at after a's whole talk, so both the joining and the voice have had their chance to
  // show up.
  EXPECT_EQ(LinesWith(a.process(), "Count 2"), 0) << a.process().Output();
  EXPECT_EQ(LinesWith(o.process(), "Count"), 0) << o.process().Output();
  EXPECT_EQ(LinesWith(w.process(), "Count"), 0) << w.process().Output();
  EXPECT_EQ(LinesWith(w.process(), "no keyed answer"), 1) << "said once";
  a.Exit();
  o.Exit();
  w.Exit();
  StopRelay(relay);
  // Exact zeros are asked for, not just a low level: even noise from voice decoded under the wrong
  // key would fail here.
  EXPECT_EQ(Loudest(ReadRaw(w.PlaybackFile()), 0), 0);
}

namespace {

// A man in the middle on 127.0.0.2, where the clients believe the relay is: it
// forwards both ways, keeps what passed, and sends whatever the test asks from the
// relay's address (as the clients know it) or from a member's address (as the relay
// knows it).
class Attacker {
 public:
  // The thread starts in the body, not in the initializer list, because lock_, flows_ and
  // captured_ are declared after thread_ and would not exist yet when Run used them.
  Attacker(uint16_t port, uint16_t relayPort) : relayPort_(relayPort) {
    front_ = Bind("127.0.0.2", port);
    thread_ = std::thread([this] { Run(); });
  }
  ~Attacker() {
    // Run sees the flag after at most one poll timeout of 50 ms. The sockets are closed after the
    // join, so Run cannot poll a closed descriptor, and flows_ needs no lock by then.
    stop_ = true;
    thread_.join();
    close(front_);
    for (const Flow& f : flows_) close(f.back);
  }
  struct Captured {
    // An index into flows_, which stays valid because flows are added but not removed.
    size_t flow;
    bool up;  // client to relay
    std::vector<uint8_t> data;
  };
  std::vector<Captured> Take() {
    // Returns a copy, so the caller can walk through it while Run goes on capturing.
    std::lock_guard<std::mutex> hold(lock_);
    return captured_;
  }
  // `up`: to the relay from the member's address; else to the client from the relay's.
  void Send(const Captured& c, const std::vector<uint8_t>& data) {
    // The lock covers the whole send: Run may add a flow, which can move the vector's storage and
    // leave `f` dangling. Of `c` just the flow and the direction are used; the bytes sent are
    // `data`, which lets a caller alter or invent them.
    std::lock_guard<std::mutex> hold(lock_);
    const Flow& f = flows_[c.flow];
    if (c.up)
      SendTo(f.back, Address("127.0.0.1", relayPort_), data);
    else
      SendTo(front_, f.client, data);
  }
  size_t Flows() {
    std::lock_guard<std::mutex> hold(lock_);
    return flows_.size();
  }

 private:
  struct Flow {
    sockaddr_in client;
    // This client's own socket towards the relay, so the relay sees a separate port for each
    // client and its answers can be told apart.
    int back;
  };
  static sockaddr_in Address(const char* ip, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
  }
  static int Bind(const char* ip, uint16_t port) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const sockaddr_in a = Address(ip, port);
    // EXPECT rather than ASSERT, since ASSERT cannot be used in a function that returns a value.
    EXPECT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
    return fd;
  }
  static void SendTo(int fd, const sockaddr_in& to, const std::vector<uint8_t>& data) {
    sendto(fd, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
  void Run() {
    std::vector<uint8_t> buffer(2048);
    while (!stop_) {
      // Rebuilt each round because flows appear as clients first send. Entry 0 is the clients'
      // side and entry i belongs to flow i - 1.
      std::vector<pollfd> fds = {{front_, POLLIN, 0}};
      {
        // Released before the poll, so that Take and Send do not wait out its timeout.
        std::lock_guard<std::mutex> hold(lock_);
        for (const Flow& f : flows_) fds.push_back({f.back, POLLIN, 0});
      }
      if (poll(fds.data(), fds.size(), 50) <= 0) continue;
      std::lock_guard<std::mutex> hold(lock_);
      for (size_t i = 0; i < fds.size(); ++i) {
        if ((fds[i].revents & POLLIN) == 0) continue;
        sockaddr_in from{};
        // recvfrom overwrites the size, so it is set anew for each call.
        socklen_t size = sizeof from;
        const ssize_t n = recvfrom(fds[i].fd, buffer.data(), buffer.size(), 0,
                                   reinterpret_cast<sockaddr*>(&from), &size);
        if (n <= 0) continue;
        const std::vector<uint8_t> data(buffer.begin(), buffer.begin() + n);
        const size_t flow = i == 0 ? FlowOf(from) : i - 1;
        if (i == 0)
          SendTo(flows_[flow].back, Address("127.0.0.1", relayPort_), data);
        else
          SendTo(front_, flows_[flow].client, data);
        // Forwarding goes on past the limit; only the keeping stops. The test sends nine datagrams
        // for each one kept, so 600 bounds that at 5400.
        if (captured_.size() < 600) captured_.push_back({flow, i == 0, data});
      }
    }
  }
  // The caller holds lock_; taking it here again would deadlock. The port alone identifies a
  // client, as they all run on this host. Port 0 in Bind lets the kernel choose a free one.
  size_t FlowOf(const sockaddr_in& client) {
    for (size_t i = 0; i < flows_.size(); ++i)
      if (flows_[i].client.sin_port == client.sin_port) return i;
    flows_.push_back({client, Bind("127.0.0.3", 0)});
    return flows_.size() - 1;
  }

  uint16_t relayPort_;
  int front_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex lock_;
  std::vector<Flow> flows_;
  std::vector<Captured> captured_;
};

}  // namespace

TEST(KeyedChannel, AttackerInThePathReachesNeitherAudioNorConsole) {
  TempDir rig;
  const std::string key = WriteKey(rig, "key", 1);
  WriteRaw(rig.File("talk.raw"), Tones(16000, kLead, kTalk, kTones, kPeak));
  RelayProcess relay(/*logPackets=*/true, 16, {"--key-file", key});
  Attacker attacker(static_cast<uint16_t>(relay.base() + kChannel),
                    static_cast<uint16_t>(relay.base() + kChannel));
  ClientProcess b(rig, {.name = "b", .recordPlayback = true, .keyLine = key + ";encrypt;",
                        .server = "127.0.0.2"},
                  relay.base());
  ClientProcess a(rig, {.name = "a", .captureFile = rig.File("talk.raw"), .vox = true,
                        .keyLine = key + ";encrypt;", .server = "127.0.0.2"},
                  relay.base());
  ASSERT_GE(b.process().WaitForLine("Count 2", 15000), 0) << b.process().Output();
  const int prd = a.process().WaitForLine("PRD", 10000);
  ASSERT_GE(prd, 0) << a.process().Output();
  ASSERT_GE(a.process().WaitForLine("PRM", 10000, prd), 0) << a.process().Output();
  usleep(800000);  // b plays the talk out
  ASSERT_GE(relay.process().WaitForLine("relay channel 9 type 26", 1000), 0);

  // The state once the talk has played out; whatever is added from here on is measured against it.
  const size_t relayLines = relay.process().Lines().size();
  const size_t aLines = a.process().Lines().size(), bLines = b.process().Lines().size();
  const size_t quietFrom = ReadRaw(b.PlaybackFile()).size();
  const std::vector<Attacker::Captured> captured = attacker.Take();
  int voice = 0;
  for (const Attacker::Captured& c : captured) {
    // The open voice datagram below has 164 bytes; its keyed form is 20 bytes longer.
    voice += c.data.size() == 164 + 20 ? 1 : 0;
    attacker.Send(c, c.data);  // replayed
    // In a voice datagram of 184 bytes these are bytes 0, 1, 3, 4, 92, 163, 167 and 183, so both
    // the first 164 bytes and the 20 after them are hit.
    for (const size_t at : {size_t{0}, size_t{1}, size_t{3}, size_t{4}, c.data.size() / 2,
                            c.data.size() - 21, c.data.size() - 17, c.data.size() - 1}) {
      std::vector<uint8_t> flipped = c.data;
      // For a short datagram the subtraction wraps to a huge value and the minimum picks the last
      // byte: with 10 bytes, 10 - 21 becomes byte 9. Run keeps no empty datagram, so size - 1 is
      // valid.
      flipped[std::min(at, flipped.size() - 1)] ^= 0x04;
      attacker.Send(c, flipped);
    }
  }
  EXPECT_GT(voice, 20) << "voice passed the attacker to be replayed";
  // The open wire, forged: voice, commands and a count from the relay's address.
  std::vector<uint8_t> openVoice(164, 0x11);
  openVoice[0] = 26;
  openVoice[1] = kChannel;
  std::vector<uint8_t> bell(24, 0), format(24, 0);
  bell[0] = format[0] = 20;
  bell[1] = format[1] = kChannel;
  // A command's text starts at byte 4, and the zeros left behind it end the string.
  memcpy(bell.data() + 4, "BELL", 4);
  memcpy(format.data() + 4, "WAV_8000_8", 10);
  // Twenty datagrams go to each client, four kinds five times over.
  for (size_t flow = 0; flow < attacker.Flows(); ++flow)
    for (const auto& forged : {openVoice, bell, format, std::vector<uint8_t>{110, kChannel, 7, 0}})
      for (int i = 0; i < 5; ++i) attacker.Send({flow, false, {}}, forged);
  // At 16000 samples a second b records about 24000 in this time, well over the 16000 asked for
  // below.
  usleep(1500000);

  // No new line of any kind may appear on either console, not just none of the forged texts.
  EXPECT_EQ(a.process().Lines().size(), aLines) << a.process().Output();
  EXPECT_EQ(b.process().Lines().size(), bLines) << b.process().Output();
  const std::vector<std::string> lines = relay.process().Lines();
  // The relay may log other things meanwhile; what must not appear is voice passed on or a member
  // joining or leaving.
  for (size_t i = relayLines; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].find("relay channel"), std::string::npos) << lines[i];
    EXPECT_EQ(lines[i].find("join"), std::string::npos) << lines[i];
    EXPECT_EQ(lines[i].find("leave"), std::string::npos) << lines[i];
  }
  a.Exit();
  b.Exit();
  StopRelay(relay);
  EXPECT_GE(relay.process().WaitForLine("keyed: hellos", 1000), 0);
  const Samples heard = ReadRaw(b.PlaybackFile());
  EXPECT_GT(heard.size(), quietFrom + 16000) << "b kept playing through the attack";
  // The talk file is not looped, so a has nothing more to say and any sample other than zero would
  // come from the datagrams sent above.
  EXPECT_EQ(Loudest(heard, quietFrom), 0) << "something reached b's audio";
}
