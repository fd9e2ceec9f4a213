// Keyed channels on the relay, driven in-process: handshakes, sessions, and what an
// attacker's datagrams change (nothing).
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <vector>

#include "keyed/keyed.h"
#include "net/packet.h"
#include "core/relay.h"

namespace {

struct Sent {
  int channel;
  uint32_t address;
  uint16_t port;
  std::vector<uint8_t> data;
};

std::vector<Sent> sent;

bool Record(void*, int channel, uint32_t, uint32_t address, uint16_t port, const uint8_t* data,
            int length) {
  sent.push_back(Sent{channel, address, port, std::vector<uint8_t>(data, data + length)});
  return true;
}

const uint32_t kHost = inet_addr("127.0.0.1");
constexpr int kChannel = 9, kOpenChannel = 3;
constexpr int64_t kNow = 1000;

using Bytes = std::vector<uint8_t>;

// One keyed client as the relay sees it: its port, key and session.
struct Client {
  uint16_t port;
  uint8_t psk[kKeyBytes];
  KeyedMode mode = kModeEncrypt;
  uint8_t random[kRandomBytes];
  SessionKeys keys{};
  ReplayWindow window;
  uint32_t counter = 0;
  Bytes hello;

  Bytes Seal(const Bytes& plain) {
    Bytes out(plain.size() + kKeyedOverhead);
    KeyedSeal(keys.up, ++counter, plain.data(), static_cast<int>(plain.size()), out.data());
    return out;
  }
};

Client Stranger(uint16_t port) {
  Client c{};
  c.port = port;
  return c;
}

class KeyedRelay : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(KeyedInit());
    sent.clear();
    RelayKeyedReset();
    for (int i = 0; i < kKeyBytes; ++i) key[i] = static_cast<uint8_t>(i * 3 + 1);
    RelaySetChannelKey(kChannel, key);
    RelayConfig config;
    config.maxMembers = 8;
    RelayInit(state, config, Record, nullptr, nullptr);
    RelayKeyedInit(state, Record, nullptr);
  }
  void TearDown() override { RelayKeyedReset(); }

  void Arrive(const Client& c, Bytes data, int channel = kChannel) {
    ArriveFrom(kHost, c.port, data, kNow, channel);
  }
  void ArriveFrom(uint32_t address, uint16_t port, Bytes data, int64_t nowMs,
                  int channel = kChannel) {
    RelayKeyedDatagram(state, channel, kHost, address, port, data.data(),
                       static_cast<int>(data.size()), nowMs);
  }
  // A hello of `c` with a fresh random at `nowMs`; whether the relay answered it (then `c`
  // has the new session).
  bool Hello(Client& c, int64_t nowMs, uint32_t address = kHost) {
    KeyedRandom(c.random, kRandomBytes);
    const uint8_t header[4] = {PKT_KEEPALIVE, 0, 0, 0};
    c.hello.resize(kHandshakeLength);
    BuildHandshake(c.psk, kHello, header, c.mode, c.random, nullptr, c.hello.data());
    sent.clear();
    ArriveFrom(address, c.port, c.hello, nowMs);
    for (const Sent& s : sent)
      if (s.port == c.port && CheckHandshake(c.psk, kAnswer, s.data.data(),
                                             static_cast<int>(s.data.size()), c.random)) {
        DeriveSession(c.psk, c.mode, c.random, HandshakeRandom(s.data.data()), c.keys);
        c.window = ReplayWindow{};
        c.counter = 0;
        return true;
      }
    return false;
  }
  // Hello, answer, first sealed keep-alive: the client is a member.
  Client Join(uint16_t port, const uint8_t* psk = nullptr, int64_t nowMs = kNow) {
    Client c;
    c.port = port;
    memcpy(c.psk, psk ? psk : key, kKeyBytes);
    Hello(c, nowMs);
    KeepAlive(c, nowMs);
    return c;
  }
  void KeepAlive(Client& c, int64_t nowMs) {
    ArriveFrom(kHost, c.port, c.Seal({PKT_KEEPALIVE, 0, 0, 0}), nowMs);
  }
  // What `c` opens of what was sent to it since the last clear.
  std::vector<Bytes> Heard(Client& c) {
    std::vector<Bytes> heard;
    for (const Sent& s : sent) {
      if (s.port != c.port) continue;
      Bytes copy = s.data;
      const int n = KeyedOpen(c.keys.down, c.window, copy.data(), static_cast<int>(copy.size()));
      if (n >= 0) heard.emplace_back(copy.begin(), copy.begin() + n);
    }
    return heard;
  }
  static Bytes Voice() {
    Bytes v(164);
    for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint8_t>(i * 5 + 1);
    v[0] = PKT_WAV_8000_G711;
    v[1] = v[2] = v[3] = 0;
    return v;
  }

  RelayState state;
  uint8_t key[kKeyBytes];
};

}  // namespace

TEST_F(KeyedRelay, KeyedMembersAreCountedAndHearEachOther) {
  Client a = Join(40001);
  Client b = Join(40002);
  EXPECT_EQ(state.channelCount[kChannel], 2);
  const std::vector<Bytes> count = Heard(a);
  ASSERT_FALSE(count.empty());
  EXPECT_EQ(count.back(), (Bytes{PKT_MEMBER_COUNT, kChannel, 2, 0}));

  sent.clear();
  Arrive(a, a.Seal(Voice()));
  const std::vector<Bytes> heard = Heard(b);
  ASSERT_EQ(heard.size(), 1u);
  Bytes expected = Voice();
  expected[1] = kChannel;
  expected[2] = 1;  // a's sender id
  EXPECT_EQ(heard[0], expected);
  EXPECT_TRUE(Heard(a).empty());
  for (const Sent& s : sent) EXPECT_EQ(s.data.size(), 164u + kKeyedOverhead);

  sent.clear();
  EXPECT_EQ(RelayCommand(state, kChannel, "BELL"), 2);
  ASSERT_EQ(Heard(b).size(), 1u);
}

TEST_F(KeyedRelay, AttackersDatagramsChangeNothing) {
  Client a = Join(40001);
  Client b = Join(40002);
  uint8_t otherKey[kKeyBytes] = {7};
  const Bytes keepAlive = a.Seal({PKT_KEEPALIVE, 0, 0, 0});
  Arrive(a, keepAlive);
  const Bytes voice = a.Seal(Voice());
  Arrive(a, voice);
  Bytes flipped = a.Seal(Voice());
  flipped[40] ^= 1;
  Bytes flippedHeader = a.Seal(Voice());
  flippedHeader[0] = PKT_WAV_8000_8;
  const Bytes leave = [&] {
    Client forger = a;
    forger.keys.up.key[0] ^= 1;
    return forger.Seal({PKT_LEAVE, 0, 0, 0});
  }();
  uint8_t wrongHello[kHandshakeLength];
  const uint8_t header[4] = {PKT_KEEPALIVE, 0, 0, 0};
  BuildHandshake(otherKey, kHello, header, kModeEncrypt, a.random, nullptr, wrongHello);
  const Bytes attacks[] = {
      keepAlive,                                     // replayed
      voice,                                         // replayed
      flipped,                                       // altered payload
      flippedHeader,                                 // altered type
      leave,                                         // forged under another key
      Bytes{PKT_LEAVE, 0, 0, 0},                     // open leave
      Bytes{PKT_KEEPALIVE, 0, 0, 0},                 // open keep-alive
      Voice(),                                       // open voice
      Bytes(wrongHello, wrongHello + kHandshakeLength),  // hello under another key
      Bytes(kMaxKeyedLength + 1, 0),                 // oversized
  };
  const RelayCounters before = state.counters;
  for (const Bytes& attack : attacks) {
    sent.clear();
    Arrive(a, attack);
    Arrive(b, attack);
    Arrive(Stranger(40009), attack);
    EXPECT_TRUE(sent.empty()) << "type " << int(attack[0]) << " length " << attack.size();
    EXPECT_EQ(state.channelCount[kChannel], 2);
  }
  EXPECT_EQ(state.counters.voice, before.voice);
  EXPECT_EQ(state.counters.leaves, before.leaves);
  EXPECT_EQ(state.counters.joins, before.joins);
  // The members' sessions stand.
  sent.clear();
  Arrive(a, a.Seal(Voice()));
  EXPECT_EQ(Heard(b).size(), 1u);
}

TEST_F(KeyedRelay, ReplayedHellosLeaveTheSessionStanding) {
  Client a = Join(40001);
  Client b = Join(40002);
  const Bytes firstHello = a.hello;
  // The same hello again (a lost answer): the same answer, nothing else.
  sent.clear();
  Arrive(a, firstHello);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].data.size(), static_cast<size_t>(kHandshakeLength));
  // A hello of a session long gone, replayed: a pending session nobody can use.
  Client old = a;
  KeyedRandom(old.random, kRandomBytes);
  const uint8_t header[4] = {PKT_KEEPALIVE, 0, 0, 0};
  Bytes oldHello(kHandshakeLength);
  BuildHandshake(key, kHello, header, kModeEncrypt, old.random, nullptr, oldHello.data());
  Arrive(a, oldHello);
  sent.clear();
  Arrive(a, a.Seal(Voice()));
  EXPECT_EQ(Heard(b).size(), 1u);
  EXPECT_EQ(state.channelCount[kChannel], 2);
}

TEST_F(KeyedRelay, WrongKeyJoinsNothingAndOpenChannelsStayOpen) {
  uint8_t otherKey[kKeyBytes] = {7};
  Join(40005, otherKey);
  EXPECT_EQ(state.channelCount[kChannel], 0);
  EXPECT_TRUE(sent.empty()) << "no answer to a hello under another key";

  sent.clear();
  const Client open = Stranger(40006);
  Arrive(open, {PKT_KEEPALIVE, 0, 0, 0}, kOpenChannel);
  EXPECT_EQ(state.channelCount[kOpenChannel], 1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].data, (Bytes{PKT_MEMBER_COUNT, kOpenChannel, 1, 0})) << "open bytes unchanged";
}

TEST_F(KeyedRelay, AuthenticateModeKeepsTheVoiceReadable) {
  Client a;
  a.mode = kModeAuthenticate;
  // Join by hand in authenticate mode.
  a.port = 40001;
  memcpy(a.psk, key, kKeyBytes);
  KeyedRandom(a.random, kRandomBytes);
  const uint8_t header[4] = {PKT_KEEPALIVE, 0, 0, 0};
  Bytes hello(kHandshakeLength);
  BuildHandshake(key, kHello, header, kModeAuthenticate, a.random, nullptr, hello.data());
  Arrive(a, hello);
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_TRUE(CheckHandshake(key, kAnswer, sent[0].data.data(), kHandshakeLength, a.random));
  DeriveSession(key, kModeAuthenticate, a.random, HandshakeRandom(sent[0].data.data()), a.keys);
  Arrive(a, a.Seal({PKT_KEEPALIVE, 0, 0, 0}));
  Client b = Join(40002);
  sent.clear();
  Arrive(b, b.Seal(Voice()));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(memcmp(sent[0].data.data() + 4, Voice().data() + 4, 160), 0);
  EXPECT_EQ(Heard(a).size(), 1u);
}

// A captured hello is good from any port: replayed from others it is refused, fresh hellos
// from one address take no more than its share and never a proven member's place.
TEST_F(KeyedRelay, HellosFromManyPortsTakeNoMembersPlace) {
  Client a = Join(40001);
  const uint32_t other = inet_addr("127.0.0.2");
  // Replayed while the relay still holds a's random (a hello in between may take its place
  // in the small table of this relay).
  for (uint16_t port = 41000; port < 41100; ++port) {
    sent.clear();
    ArriveFrom(other, port, a.hello, kNow);
    EXPECT_TRUE(sent.empty()) << "replayed from port " << port;
  }
  Client b = Join(40002);
  int answered = 0;
  for (uint16_t port = 42000; port < 42100; ++port) {
    Client c = Stranger(port);
    memcpy(c.psk, key, kKeyBytes);
    answered += Hello(c, kNow + port, other) ? 1 : 0;
  }
  EXPECT_EQ(answered, 100) << "the address's oldest pending session gives way";
  Client newcomer = Stranger(43000);
  memcpy(newcomer.psk, key, kKeyBytes);
  ASSERT_TRUE(Hello(newcomer, kNow + 50000));
  ArriveFrom(kHost, newcomer.port, newcomer.Seal({PKT_KEEPALIVE, 0, 0, 0}), kNow + 50000);
  EXPECT_EQ(state.channelCount[kChannel], 3);
  sent.clear();
  Arrive(a, a.Seal(Voice()));
  EXPECT_EQ(Heard(b).size(), 1u) << "a and b keep their places";
}

// A renewal's pending session stands against other hellos of the endpoint for the hold (an
// old hello replayed before the member's first sealed datagram); after it, a client whose
// answer was lost is answered again.
TEST_F(KeyedRelay, APendingSessionStandsForTheHold) {
  Client a = Join(40001);
  Client b = Join(40002);
  Client renewed = a;
  ASSERT_TRUE(Hello(renewed, kNow + 1000));
  Client old = a;
  EXPECT_FALSE(Hello(old, kNow + 1100)) << "an unknown hello within the hold";
  sent.clear();
  Arrive(renewed, renewed.Seal(Voice()));
  EXPECT_EQ(Heard(b).size(), 1u) << "the renewal stands";
  Client lost = renewed;
  ASSERT_TRUE(Hello(lost, kNow + 2000));  // its answer lost on the way
  ASSERT_TRUE(Hello(lost, kNow + 3000));  // asked again a keep-alive later
  sent.clear();
  ArriveFrom(kHost, lost.port, lost.Seal(Voice()), kNow + 3000);
  EXPECT_EQ(Heard(b).size(), 1u);
}

// A silent member's session ends at the expiry wherever it sits in the table, and the
// place it leaves is taken again, in the middle of the table or at its end.
TEST_F(KeyedRelay, SilentSessionsEndAndTheirPlacesAreTakenAgain) {
  const int64_t expiry = state.config.expiryMs;
  Client a = Join(40001), b = Join(40002), c = Join(40003);
  KeepAlive(a, kNow + expiry);
  KeepAlive(c, kNow + expiry);
  RelayKeyedTick(state, kNow + expiry + 1);  // b, in the middle, ends
  Client d = Join(40004, nullptr, kNow + expiry + 1);
  KeepAlive(a, kNow + 2 * expiry);
  KeepAlive(d, kNow + 2 * expiry);
  RelayKeyedTick(state, kNow + 2 * expiry + 1);  // c, the last one taken, ends
  Client e = Join(40005, nullptr, kNow + 2 * expiry + 1);
  EXPECT_EQ(state.channelCount[kChannel], 3);
  sent.clear();
  ArriveFrom(kHost, a.port, a.Seal(Voice()), kNow + 2 * expiry + 1);
  EXPECT_EQ(Heard(d).size(), 1u);
  EXPECT_EQ(Heard(e).size(), 1u);
  EXPECT_TRUE(Heard(b).empty() && Heard(c).empty());
  for (Client* gone : {&b, &c}) KeepAlive(*gone, kNow + 2 * expiry + 1);
  EXPECT_EQ(state.channelCount[kChannel], 3) << "an ended session must say hello again";

  RelayKeyedTick(state, kNow + 4 * expiry);  // every one silent: every session ends
  for (Client* member : {&a, &d, &e}) KeepAlive(*member, kNow + 4 * expiry);
  EXPECT_EQ(state.channelCount[kChannel], 0);
}

// On a relay with keyed and open channels, open members take half the table.
TEST_F(KeyedRelay, OpenChannelsLeaveRoomForKeyedMembers) {
  EXPECT_EQ(state.config.openMembers, 4);
  for (uint16_t port = 41000; port < 41008; ++port)
    RelayKeyedDatagram(state, kOpenChannel, kHost, inet_addr("127.0.0.2"), port,
                       Bytes{PKT_KEEPALIVE, 0, 0, 0}.data(), kControlLength, kNow);
  EXPECT_EQ(state.channelCount[kOpenChannel], 4);
  for (uint16_t port = 40001; port <= 40004; ++port) Join(port);
  EXPECT_EQ(state.channelCount[kChannel], 4);
}
