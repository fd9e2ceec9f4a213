// Keyed datagrams: the replay window, the key-file checks, sealing and opening, the handshake.
#include "net/keyed.h"

#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "tempdir.h"

namespace {

// Checks the keyed datagram layer piece by piece: which counters a replay window accepts, which
// key files may be used, how datagrams are sealed and opened, and how the two hello forms and the
// answer are verified. The tables run one body over many named cases. The Sealed fixture derives
// one session from fixed inputs and runs its tests in both modes, sealing with one direction's key
// and opening a copy, since KeyedOpen works in place. KeyedInit comes before the sealing and
// handshake work, and a replay window must live as long as the session it guards.
struct WindowCase {
  const char* name;
  std::vector<uint32_t> before;  // counters taken first
  uint32_t counter;
  bool fresh;
};

class ReplayWindowTable : public testing::TestWithParam<WindowCase> {};

}  // namespace

// Asking and marking are separate steps: ReplayFresh judges a counter and ReplayMark records it.
// The earlier counters must each be fresh in turn, or the case itself is set up wrongly.
TEST_P(ReplayWindowTable, FreshOnlyWhenNewAndNotTooOld) {
  const WindowCase& c = GetParam();
  ReplayWindow window;
  for (const uint32_t seen : c.before) {
    ASSERT_TRUE(ReplayFresh(window, seen)) << seen;
    ReplayMark(window, seen);
  }
  EXPECT_EQ(ReplayFresh(window, c.counter), c.fresh);
}

// The window spans 64 counters, the highest included: after 100, counter 37 is 63 behind and still
// passes, while 36 is 64 behind and is refused. Counters do not wrap, so 1 after 0xFFFFFFFF is old
// rather than next, and 0 is refused even by an empty window.
INSTANTIATE_TEST_SUITE_P(
    Counters, ReplayWindowTable,
    testing::Values(
        WindowCase{"first", {}, 1, true},
        WindowCase{"zero_never", {}, 0, false},
        WindowCase{"in_order", {1, 2, 3}, 4, true},
        WindowCase{"reordered_within", {1, 2, 5}, 3, true},
        WindowCase{"duplicate_highest", {1, 2, 3}, 3, false},
        WindowCase{"duplicate_reordered", {1, 5, 3}, 3, false},
        WindowCase{"oldest_in_window", {100}, 37, true},
        WindowCase{"just_too_old", {100}, 36, false},
        WindowCase{"far_jump_forgets", {1, 2, 200}, 2, false},
        WindowCase{"far_jump_then_within", {1, 200}, 150, true},
        WindowCase{"across_word_shift", {1, 64, 65}, 2, true},
        WindowCase{"near_counter_end", {0xFFFFFFF0u, 0xFFFFFFFFu}, 0xFFFFFFF5u, true},
        WindowCase{"end_duplicate", {0xFFFFFFF0u, 0xFFFFFFFFu}, 0xFFFFFFF0u, false},
        WindowCase{"no_wrap_to_start", {0xFFFFFFFFu}, 1, false}),
    [](const testing::TestParamInfo<WindowCase>& info) { return std::string(info.param.name); });

namespace {

struct KeyFileCase {
  const char* name;
  size_t bytes;
  mode_t mode;
  bool usable;
};

class KeyFileTable : public testing::TestWithParam<KeyFileCase> {};

}  // namespace

// A usable file must yield exactly its bytes; a refused one must leave the caller's buffer
// cleared.
TEST_P(KeyFileTable, OnlyAnOwnersKeyOfThirtyTwoBytes) {
  const KeyFileCase& c = GetParam();
  TempDir dir;
  std::string bytes(c.bytes, '\0');
  // The pattern starts with 1, so a zero in key[0] after a refusal cannot have come from the file.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 13 + 1);
  dir.Write("key", bytes);
  // chmod sets the exact mode, which the process umask does not alter.
  ASSERT_EQ(chmod(dir.File("key").c_str(), c.mode), 0);
  uint8_t key[kKeyBytes];
  // The filler makes the clearing visible: without it, key[0] might be zero by chance.
  memset(key, 0xAA, sizeof key);
  const char* problem = KeyFileProblem(dir.File("key").c_str(), key);
  EXPECT_EQ(problem == nullptr, c.usable) << (problem ? problem : "usable");
  if (c.usable) {
    EXPECT_EQ(memcmp(key, bytes.data(), kKeyBytes), 0);
  } else {
    EXPECT_EQ(key[0], 0) << "a refused key is not left behind";
  }
}

// The length must be 32 exactly, with 31 and 33 refused alike. A read or write bit for group or
// others is enough to refuse a file of the right length, while the owner's own write bit is
// optional.
INSTANTIATE_TEST_SUITE_P(
    Files, KeyFileTable,
    testing::Values(KeyFileCase{"owner_only", 32, 0600, true},
                    KeyFileCase{"owner_read_only", 32, 0400, true},
                    KeyFileCase{"group_readable", 32, 0640, false},
                    KeyFileCase{"other_readable", 32, 0604, false},
                    KeyFileCase{"group_writable", 32, 0620, false},
                    KeyFileCase{"other_writable", 32, 0602, false},
                    KeyFileCase{"short", 31, 0600, false},
                    KeyFileCase{"long", 33, 0600, false},
                    KeyFileCase{"text_key", 65, 0600, false},
                    KeyFileCase{"empty", 0, 0600, false}),
    [](const testing::TestParamInfo<KeyFileCase>& info) { return std::string(info.param.name); });

TEST(KeyFile, MissingFileAndDirectoryAreRefused) {
  TempDir dir;
  uint8_t key[kKeyBytes];
  EXPECT_NE(KeyFileProblem(dir.File("none").c_str(), key), nullptr);
  EXPECT_NE(KeyFileProblem(dir.path().c_str(), key), nullptr);
}

TEST(KeyFile, NewKeyIsOwnersOnlyAndNeverOverwrites) {
  ASSERT_TRUE(KeyedInit());
  TempDir dir;
  const std::string path = dir.File("new");
  // With the umask cleared, the 0600 checked below has to come from WriteNewKey and not from the
  // environment. The old mask is put back before the first assertion, so a failure cannot leave it
  // changed for later tests.
  const mode_t old = umask(0);
  const char* problem = WriteNewKey(path.c_str());
  umask(old);
  ASSERT_EQ(problem, nullptr) << problem;
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  uint8_t key[kKeyBytes];
  EXPECT_EQ(KeyFileProblem(path.c_str(), key), nullptr);
  const std::string before = dir.Read("new");
  // The second call must fail and leave the first key's bytes as they were.
  EXPECT_NE(WriteNewKey(path.c_str()), nullptr);
  EXPECT_EQ(dir.Read("new"), before);
}

namespace {

// Holds the session that the sealing tests share, with separate keys for `up` and `down`. The test
// parameter is the mode passed to DeriveSession.
class Sealed : public testing::TestWithParam<KeyedMode> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(KeyedInit());
    // Fixed, differing inputs make every run derive the same keys.
    for (int i = 0; i < kKeyBytes; ++i) psk[i] = static_cast<uint8_t>(i);
    for (int i = 0; i < kRandomBytes; ++i) client[i] = static_cast<uint8_t>(100 + i);
    for (int i = 0; i < kRandomBytes; ++i) relay[i] = static_cast<uint8_t>(200 + i);
    DeriveSession(psk, GetParam(), client, relay, keys);
  }
  // A 164-byte voice datagram.
  static std::vector<uint8_t> Voice() {
    // The spare kKeyedOverhead bytes let a sealed datagram, which is longer than its message, be
    // compared and copied at full size.
    std::vector<uint8_t> v(164 + kKeyedOverhead);
    for (int i = 0; i < 164; ++i) v[static_cast<size_t>(i)] = static_cast<uint8_t>(i * 7 + 3);
    v[0] = 26;
    return v;
  }
  uint8_t psk[kKeyBytes], client[kRandomBytes], relay[kRandomBytes];
  SessionKeys keys;
};

}  // namespace

TEST_P(Sealed, OpensOnceWithTheRightKeyAndDirection) {
  const std::vector<uint8_t> plain = Voice();
  std::vector<uint8_t> wire = plain;
  ASSERT_EQ(KeyedSeal(keys.up, 7, plain.data(), 164, wire.data()), 164 + kKeyedOverhead);
  EXPECT_EQ(memcmp(wire.data(), plain.data(), 4), 0) << "the header stays readable";
  // The payload stays as it was in authenticate mode and must change in encrypt mode.
  EXPECT_EQ(memcmp(wire.data() + 4, plain.data() + 4, 160) == 0, GetParam() == kModeAuthenticate);

  // One window serves all three attempts, so their order matters. The failed open must not mark
  // counter 7, or the genuine datagram after it would be refused; the successful one must, or the
  // replay would pass.
  ReplayWindow window;
  std::vector<uint8_t> copy = wire;
  EXPECT_EQ(KeyedOpen(keys.down, window, copy.data(), static_cast<int>(copy.size())), -1)
      << "the other direction's key";
  EXPECT_EQ(window.highest, 0u);
  copy = wire;
  ASSERT_EQ(KeyedOpen(keys.up, window, copy.data(), static_cast<int>(copy.size())), 164);
  EXPECT_EQ(memcmp(copy.data(), plain.data(), 164), 0);
  copy = wire;
  EXPECT_EQ(KeyedOpen(keys.up, window, copy.data(), static_cast<int>(copy.size())), -1)
      << "replayed";
}

TEST_P(Sealed, EveryFlippedBitIsRefusedWithoutATrace) {
  const std::vector<uint8_t> plain = Voice();
  std::vector<uint8_t> wire = plain;
  KeyedSeal(keys.up, 3, plain.data(), 164, wire.data());
  for (size_t byte = 0; byte < wire.size(); ++byte) {
    // Bits 0, 3 and 6 of each byte are flipped, in header, payload, counter and tag alike.
    for (int bit = 0; bit < 8; bit += 3) {
      std::vector<uint8_t> copy = wire;
      copy[byte] ^= static_cast<uint8_t>(1 << bit);
      const std::vector<uint8_t> altered = copy;
      // A new window each time means the refusal cannot be blamed on a counter seen before.
      ReplayWindow window;
      ASSERT_EQ(KeyedOpen(keys.up, window, copy.data(), static_cast<int>(copy.size())), -1)
          << "byte " << byte << " bit " << bit;
      EXPECT_EQ(window.highest, 0u);
      EXPECT_EQ(copy, altered) << "a refused datagram is left as it came";
    }
  }
  // Cut short or grown by a byte.
  ReplayWindow window;
  // The first call only passes a smaller length, leaving the vector whole, so the byte added next
  // makes it one too long.
  std::vector<uint8_t> copy = wire;
  EXPECT_EQ(KeyedOpen(keys.up, window, copy.data(), static_cast<int>(copy.size()) - 1), -1);
  copy.push_back(0);
  EXPECT_EQ(KeyedOpen(keys.up, window, copy.data(), static_cast<int>(copy.size())), -1);
}

// One flipped bit in the relay's random, or in the last byte of the pre-shared key, must give
// unrelated session keys. Each attempt has an empty window, so counter 1 is fresh and the key
// alone decides.
TEST_P(Sealed, AnotherSessionOrKeyOpensNothing) {
  const std::vector<uint8_t> plain = Voice();
  std::vector<uint8_t> wire = plain;
  KeyedSeal(keys.up, 1, plain.data(), 164, wire.data());
  uint8_t otherRelay[kRandomBytes];
  memcpy(otherRelay, relay, sizeof otherRelay);
  otherRelay[0] ^= 1;
  SessionKeys next;
  DeriveSession(psk, GetParam(), client, otherRelay, next);
  uint8_t otherPsk[kKeyBytes];
  memcpy(otherPsk, psk, sizeof otherPsk);
  otherPsk[31] ^= 0x80;
  SessionKeys wrong;
  DeriveSession(otherPsk, GetParam(), client, relay, wrong);
  for (const SessionKeys* k : {&next, &wrong}) {
    std::vector<uint8_t> copy = wire;
    ReplayWindow window;
    EXPECT_EQ(KeyedOpen(k->up, window, copy.data(), static_cast<int>(copy.size())), -1);
  }
}

// The seal draws its keystream in runs of the machine's SIMD width: every length must still
// give the bytes of libsodium's own ChaCha20-Poly1305-IETF, and open again.
TEST_P(Sealed, EveryLengthIsTheLibrarysAead) {
  // Length 4 is the bare header with no payload; the top length leaves just enough room for the
  // overhead.
  for (int length = 4; length <= kMaxKeyedLength - kKeyedOverhead; ++length) {
    std::vector<uint8_t> plain(static_cast<size_t>(length) + kKeyedOverhead);
    for (int i = 0; i < length; ++i)
      plain[static_cast<size_t>(i)] = static_cast<uint8_t>(i * 13 + length);
    std::vector<uint8_t> wire(plain.size());
    ASSERT_EQ(KeyedSeal(keys.down, 0x01020304, plain.data(), length, wire.data()),
              length + kKeyedOverhead);

    // Starting from the plain bytes leaves in place what the library call does not write: the
    // header, and in authenticate mode the whole message.
    std::vector<uint8_t> expected = plain;
    // The nonce is the counter with its low byte first, so 0x01020304 becomes 4, 3, 2, 1, followed
    // by eight zero bytes.
    const uint8_t nonce[crypto_aead_chacha20poly1305_IETF_NPUBBYTES] = {4, 3, 2, 1};
    uint8_t* tag = expected.data() + length + 4;
    // The four counter bytes travel right after the message and the tag follows them.
    memcpy(expected.data() + length, nonce, 4);
    // Encrypt mode passes the 4-byte header as associated data and encrypts the rest. Authenticate
    // mode passes the whole message as associated data with nothing to encrypt, so just the tag is
    // produced.
    if (GetParam() == kModeEncrypt)
      crypto_aead_chacha20poly1305_ietf_encrypt_detached(
          expected.data() + 4, tag, nullptr, plain.data() + 4,
          static_cast<unsigned long long>(length - 4), plain.data(), 4, nullptr, nonce,
          keys.down.key);
    else
      crypto_aead_chacha20poly1305_ietf_encrypt_detached(
          expected.data(), tag, nullptr, nullptr, 0, plain.data(),
          static_cast<unsigned long long>(length), nullptr, nonce, keys.down.key);
    ASSERT_EQ(wire, expected) << length << " bytes";

    ReplayWindow window;
    ASSERT_EQ(KeyedOpen(keys.down, window, wire.data(), static_cast<int>(wire.size())), length);
    ASSERT_EQ(memcmp(wire.data(), plain.data(), static_cast<size_t>(length)), 0)
        << length << " bytes";
  }
}

// The expected sizes are 64 bytes for block 0 plus the payload, rounded up to whole runs: 64 + 449
// = 513 becomes 1024 at width 512, and 64 + 640 = 704 becomes 768 at width 256. At width 512 a
// total of up to 256 stops at 256: 64 + 160 = 224 fits, while 64 + 193 = 257 takes 512. An empty
// payload needs block 0 alone.
TEST(Keystream, BlockZeroAndThePayloadInWholeRuns) {
  EXPECT_EQ(KeystreamBytes(0, 64), 64);
  EXPECT_EQ(KeystreamBytes(1, 64), 128);
  EXPECT_EQ(KeystreamBytes(0, 512), 64) << "authenticate mode: block 0 alone";
  EXPECT_EQ(KeystreamBytes(160, 512), 256);
  EXPECT_EQ(KeystreamBytes(193, 512), 512);
  EXPECT_EQ(KeystreamBytes(320, 512), 512);
  EXPECT_EQ(KeystreamBytes(448, 512), 512);
  EXPECT_EQ(KeystreamBytes(449, 512), 1024);
  EXPECT_EQ(KeystreamBytes(640, 256), 768);
}

INSTANTIATE_TEST_SUITE_P(Modes, Sealed, testing::Values(kModeAuthenticate, kModeEncrypt),
                         [](const testing::TestParamInfo<KeyedMode>& info) {
                           return std::string(info.param == kModeEncrypt ? "Encrypt" : "Authenticate");
                         });

TEST(Handshake, AnswerBindsTheHelloAndTheKey) {
  ASSERT_TRUE(KeyedInit());
  uint8_t psk[kKeyBytes] = {1, 2, 3};
  // Differs from psk in the third byte only; the remaining bytes of both are zero.
  uint8_t other[kKeyBytes] = {1, 2, 4};
  const uint8_t header[4] = {0, 0, 0, 0};
  uint8_t helloRandom[kRandomBytes] = {9};
  uint8_t relayRandom[kRandomBytes] = {8};
  uint8_t hello[kHandshakeLength], answer[kHandshakeLength];
  BuildHandshake(psk, kHello, header, kModeEncrypt, helloRandom, nullptr, hello);
  // The answer is built over the hello's random as well as its own, which ties it to that one
  // hello.
  BuildHandshake(psk, kAnswer, header, kModeEncrypt, relayRandom, helloRandom, answer);
  EXPECT_TRUE(CheckHandshake(psk, kHello, hello, kHandshakeLength, nullptr));
  EXPECT_FALSE(CheckHandshake(other, kHello, hello, kHandshakeLength, nullptr));
  EXPECT_FALSE(CheckHandshake(psk, kAnswer, hello, kHandshakeLength, helloRandom))
      << "a hello reflected as an answer";
  EXPECT_TRUE(CheckHandshake(psk, kAnswer, answer, kHandshakeLength, helloRandom));
  uint8_t laterHello[kRandomBytes] = {10};
  EXPECT_FALSE(CheckHandshake(psk, kAnswer, answer, kHandshakeLength, laterHello))
      << "an old answer to a new hello";
  // One flipped bit in any byte, header included, must break the check.
  for (int byte = 0; byte < kHandshakeLength; ++byte) {
    uint8_t copy[kHandshakeLength];
    memcpy(copy, hello, sizeof copy);
    copy[byte] ^= 0x10;
    EXPECT_FALSE(CheckHandshake(psk, kHello, copy, kHandshakeLength, nullptr)) << byte;
  }
}

TEST(NamedHello, CarriesTheNameUnderTheMembersKeyOnly) {
  ASSERT_TRUE(KeyedInit());
  uint8_t psk[kKeyBytes] = {1, 2, 3};
  uint8_t other[kKeyBytes] = {1, 2, 4};
  const uint8_t header[4] = {0, 9, 0, 0};
  uint8_t random[kRandomBytes] = {7};
  uint8_t hello[kMaxNamedHelloLength];
  const int n = BuildNamedHello(psk, header, kModeEncrypt, random, "K1ABC/P", hello);
  // The length is a plain handshake plus one byte and the seven characters of the name.
  ASSERT_EQ(n, kHandshakeLength + 1 + 7);
  // The type byte is set by the builder in place of the header's 0, while the channel byte 9 is
  // carried over.
  EXPECT_EQ(hello[0], kNamedHelloType);
  EXPECT_EQ(hello[1], 9);
  char name[kMemberNameBytes + 1];
  // Reading the name takes no key, so it can be done before the member's key is known;
  // CheckNamedHello then proves the name belongs with that key.
  ASSERT_TRUE(NamedHelloName(hello, n, name));
  EXPECT_STREQ(name, "K1ABC/P");
  EXPECT_TRUE(CheckNamedHello(psk, hello, n));
  EXPECT_FALSE(CheckNamedHello(other, hello, n));
  EXPECT_FALSE(CheckHandshake(psk, kHello, hello, kHandshakeLength, nullptr))
      << "no plain hello";
  EXPECT_FALSE(NamedHelloName(hello, n - 1, name)) << "cut short";
  for (int byte = 0; byte < n; ++byte) {
    uint8_t copy[kMaxNamedHelloLength];
    memcpy(copy, hello, sizeof copy);
    copy[byte] ^= 0x01;
    // Either step may refuse. A flip can turn K into J and still leave a readable name, so the two
    // must not both succeed.
    EXPECT_FALSE(NamedHelloName(copy, n, name) && CheckNamedHello(psk, copy, n)) << byte;
  }
}

TEST(NamedHello, MemberNames) {
  // The last name has 16 characters, the longest accepted here; the refused list has one of 17.
  for (const char* good : {"K1ABC", "k1abc", "W2XYZ/P", "gate-7", "A", "ABCDEFGHIJKLMNOP"})
    EXPECT_TRUE(ValidMemberName(good)) << good;
  for (const char* bad : {"", "K1 ABC", "K1_ABC", "ABCDEFGHIJKLMNOPQ", "K1ABC.", "\xc3\xa9"})
    EXPECT_FALSE(ValidMemberName(bad)) << bad;
}
