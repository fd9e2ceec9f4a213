// Keyed datagrams: ChaCha20-Poly1305-IETF per datagram, keyed BLAKE2b over the handshake,
// libsodium's key derivation for the session keys.
#include "net/keyed.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace {

constexpr char kHandshakeContext[crypto_kdf_CONTEXTBYTES + 1] = "ptthello";
constexpr char kSessionContext[crypto_kdf_CONTEXTBYTES + 1] = "pttsessn";
constexpr int kHeader = 4;
constexpr int kModeOffset = kHeader;
constexpr int kRandomOffset = kModeOffset + 1;
constexpr int kHandshakeTagOffset = kRandomOffset + kRandomBytes;

uint32_t ReadLe32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

void WriteLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// The counter, little-endian, in the first four bytes; unique per direction key.
void Nonce(uint32_t counter, uint8_t nonce[crypto_aead_chacha20poly1305_IETF_NPUBBYTES]) {
  memset(nonce, 0, crypto_aead_chacha20poly1305_IETF_NPUBBYTES);
  WriteLe32(nonce, counter);
}

// Both modes are ChaCha20-Poly1305-IETF (RFC 8439) as libsodium's AEAD computes it, built
// from its ChaCha20 and one-shot Poly1305: the keystream is drawn in one call, block 0 (the
// Poly1305 key) and the payload's blocks together, rounded up to a run libsodium's SIMD
// ChaCha20 does at once, because its single-block path costs about as much as 4 or 8 blocks.
// The relay seals each datagram of a fan-out once per member.
constexpr int kBlockBytes = 64;
constexpr int kMaxKeystream = 1024;  // a payload of up to 640 bytes and block 0, in runs of 512
static_assert(KeystreamBytes(kMaxKeyedLength - kKeyedOverhead - kHeader, 512) <= kMaxKeystream);
std::atomic<int> keystreamGranule{kBlockBytes};

void Keystream(const uint8_t key[kKeyBytes], const uint8_t* nonce, int payload, uint8_t* stream) {
  const int bytes = KeystreamBytes(payload, keystreamGranule.load(std::memory_order_relaxed));
  crypto_stream_chacha20_ietf(stream, static_cast<unsigned long long>(bytes), nonce, key);
}

void Xor(uint8_t* out, const uint8_t* in, const uint8_t* stream, int length) {
  int i = 0;
  for (; i + 8 <= length; i += 8) {
    uint64_t a, b;
    memcpy(&a, in + i, 8);
    memcpy(&b, stream + i, 8);
    a ^= b;
    memcpy(out + i, &a, 8);
  }
  for (; i < length; ++i) out[i] = in[i] ^ stream[i];
}

int Padded16(int length) { return (length + 15) / 16 * 16; }

// Poly1305's input as RFC 8439 lays it out: the associated data padded to 16 bytes, the
// ciphertext padded to 16, both lengths as 64-bit little-endian numbers.
constexpr int kMacInputBytes = kMaxKeyedLength - kKeyedOverhead + 2 * 15 + 16;

// Lays out `adLength` bytes of associated data; returns where the ciphertext goes.
uint8_t* MacInputStart(uint8_t* input, const uint8_t* ad, int adLength) {
  memcpy(input, ad, static_cast<size_t>(adLength));
  memset(input + adLength, 0, static_cast<size_t>(Padded16(adLength) - adLength));
  return input + Padded16(adLength);
}

// The tag of the laid-out input with `cipherLength` bytes of ciphertext, under block 0.
void MacTag(uint8_t* input, int adLength, int cipherLength, const uint8_t* block0,
            uint8_t tag[kTagBytes]) {
  const int end = Padded16(adLength) + cipherLength, at = Padded16(end);
  memset(input + end, 0, static_cast<size_t>(at - end + 16));
  WriteLe32(input + at, static_cast<uint32_t>(adLength));
  WriteLe32(input + at + 8, static_cast<uint32_t>(cipherLength));
  crypto_onetimeauth_poly1305(tag, input, static_cast<unsigned long long>(at + 16), block0);
}

// Encrypt mode encrypts all but the header; authenticate mode encrypts nothing and takes
// the whole datagram as associated data.
int AssociatedBytes(KeyedMode mode, int length) { return mode == kModeEncrypt ? kHeader : length; }

bool ValidMode(uint8_t mode) { return mode == kModeAuthenticate || mode == kModeEncrypt; }

// The tag of a handshake: hello and answer keys differ, the answer covers the hello's random.
// A named hello's tag also covers its name (`extra`, `extraLength` bytes).
void HandshakeTag(const uint8_t psk[kKeyBytes], HandshakeSide side, const uint8_t* data,
                  const uint8_t* helloRandom, uint8_t tag[kTagBytes],
                  const uint8_t* extra = nullptr, int extraLength = 0) {
  uint8_t key[kKeyBytes];
  crypto_kdf_derive_from_key(key, sizeof key, side == kHello ? 1 : 2, kHandshakeContext, psk);
  crypto_generichash_state state;
  crypto_generichash_init(&state, key, sizeof key, kTagBytes);
  crypto_generichash_update(&state, data, kHandshakeTagOffset);
  if (helloRandom != nullptr) crypto_generichash_update(&state, helloRandom, kRandomBytes);
  if (extra != nullptr)
    crypto_generichash_update(&state, extra, static_cast<unsigned long long>(extraLength));
  crypto_generichash_final(&state, tag, kTagBytes);
  sodium_memzero(key, sizeof key);
}

}  // namespace

void KeyedRandom(uint8_t* out, int length) { randombytes_buf(out, static_cast<size_t>(length)); }

const char* KeyFileProblem(const char* path, uint8_t key[kKeyBytes]) {
  // Without blocking: a FIFO that nobody writes would hold the caller for ever.
  const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return "cannot be opened";
  struct stat st;
  const char* problem = nullptr;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
    problem = "is no regular file";
  else if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0)
    problem = "may be read or written by others than its owner (chmod 600 it)";
  else if (st.st_size != kKeyBytes)
    problem = "does not hold exactly 32 bytes";
  else if (read(fd, key, kKeyBytes) != kKeyBytes)
    problem = "cannot be read";
  close(fd);
  if (problem != nullptr) sodium_memzero(key, kKeyBytes);
  return problem;
}

const char* WriteNewKey(const char* path) {
  const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return errno == EEXIST ? "exists already" : "cannot be created";
  uint8_t key[kKeyBytes];
  randombytes_buf(key, sizeof key);
  // The mode of open() passed through the umask: set it once more.
  const bool ok = fchmod(fd, 0600) == 0 && write(fd, key, sizeof key) == kKeyBytes && fsync(fd) == 0;
  sodium_memzero(key, sizeof key);
  close(fd);
  if (ok) return nullptr;
  unlink(path);
  return "cannot be written";
}

KeyedMode ParseKeyedMode(const char* text) {
  if (strcmp(text, "authenticate") == 0) return kModeAuthenticate;
  if (strcmp(text, "encrypt") == 0) return kModeEncrypt;
  return static_cast<KeyedMode>(0);
}

bool ReplayFresh(const ReplayWindow& window, uint32_t counter) {
  if (counter == 0) return false;
  if (counter > window.highest) return true;
  const uint32_t age = window.highest - counter;
  return age < kReplayWindow && ((window.seen >> age) & 1) == 0;
}

void ReplayMark(ReplayWindow& window, uint32_t counter) {
  if (counter > window.highest) {
    const uint32_t shift = counter - window.highest;
    window.seen = shift >= kReplayWindow ? 0 : window.seen << shift;
    window.seen |= 1;
    window.highest = counter;
    return;
  }
  window.seen |= uint64_t{1} << (window.highest - counter);
}

void DeriveSession(const uint8_t psk[kKeyBytes], KeyedMode mode,
                   const uint8_t clientRandom[kRandomBytes],
                   const uint8_t relayRandom[kRandomBytes], SessionKeys& keys) {
  uint8_t seed[crypto_kdf_KEYBYTES];
  const uint8_t modeByte = mode;
  crypto_generichash_state state;
  crypto_generichash_init(&state, psk, kKeyBytes, sizeof seed);
  crypto_generichash_update(&state, &modeByte, 1);
  crypto_generichash_update(&state, clientRandom, kRandomBytes);
  crypto_generichash_update(&state, relayRandom, kRandomBytes);
  crypto_generichash_final(&state, seed, sizeof seed);
  crypto_kdf_derive_from_key(keys.up.key, kKeyBytes, 1, kSessionContext, seed);
  crypto_kdf_derive_from_key(keys.down.key, kKeyBytes, 2, kSessionContext, seed);
  keys.up.mode = keys.down.mode = mode;
  sodium_memzero(seed, sizeof seed);
}

bool KeyedInit() {
  if (sodium_init() < 0) return false;
  const bool avx2 = sodium_runtime_has_avx2() != 0, ssse3 = sodium_runtime_has_ssse3() != 0;
  keystreamGranule.store(avx2 ? 512 : ssse3 ? 256 : kBlockBytes);
  return true;
}

int KeyedSeal(const KeyedDirection& direction, uint32_t counter, const uint8_t* plain, int length,
              uint8_t* out) {
  uint8_t nonce[crypto_aead_chacha20poly1305_IETF_NPUBBYTES];
  Nonce(counter, nonce);
  const int ad = AssociatedBytes(direction.mode, length), payload = length - ad;
  alignas(64) uint8_t stream[kMaxKeystream];
  alignas(64) uint8_t input[kMacInputBytes];
  Keystream(direction.key, nonce, payload, stream);
  uint8_t* cipher = MacInputStart(input, plain, ad);
  Xor(cipher, plain + ad, stream + kBlockBytes, payload);
  MacTag(input, ad, payload, stream, out + length + kCounterBytes);
  sodium_memzero(stream, kBlockBytes);
  if (out != plain) memcpy(out, plain, static_cast<size_t>(ad));
  memcpy(out + ad, cipher, static_cast<size_t>(payload));
  WriteLe32(out + length, counter);
  return length + kKeyedOverhead;
}

// A refused datagram stays as it came (the relay tries two sessions): its
// tag is checked before anything is decrypted.
int KeyedOpen(const KeyedDirection& direction, ReplayWindow& window, uint8_t* data, int length) {
  const int plain = length - kKeyedOverhead;
  if (plain < kHeader || length > kMaxKeyedLength) return -1;
  const uint32_t counter = ReadLe32(data + plain);
  if (!ReplayFresh(window, counter)) return -1;
  uint8_t nonce[crypto_aead_chacha20poly1305_IETF_NPUBBYTES];
  Nonce(counter, nonce);
  const int ad = AssociatedBytes(direction.mode, plain), payload = plain - ad;
  alignas(64) uint8_t stream[kMaxKeystream];
  alignas(64) uint8_t input[kMacInputBytes];
  Keystream(direction.key, nonce, payload, stream);
  uint8_t* cipher = MacInputStart(input, data, ad);
  memcpy(cipher, data + ad, static_cast<size_t>(payload));
  uint8_t expected[kTagBytes];
  MacTag(input, ad, payload, stream, expected);
  const bool authentic = crypto_verify_16(expected, data + plain + kCounterBytes) == 0;
  if (authentic) Xor(data + ad, cipher, stream + kBlockBytes, payload);
  sodium_memzero(stream, kBlockBytes);
  if (!authentic) return -1;
  ReplayMark(window, counter);
  return plain;
}

void BuildHandshake(const uint8_t psk[kKeyBytes], HandshakeSide side, const uint8_t header[4],
                    KeyedMode mode, const uint8_t random[kRandomBytes],
                    const uint8_t helloRandom[kRandomBytes], uint8_t out[kHandshakeLength]) {
  memcpy(out, header, kHeader);
  out[kModeOffset] = mode;
  memcpy(out + kRandomOffset, random, kRandomBytes);
  HandshakeTag(psk, side, out, side == kAnswer ? helloRandom : nullptr, out + kHandshakeTagOffset);
}

bool CheckHandshake(const uint8_t psk[kKeyBytes], HandshakeSide side, const uint8_t* data,
                    int length, const uint8_t* helloRandom) {
  if (length != kHandshakeLength || !ValidMode(data[kModeOffset])) return false;
  uint8_t tag[kTagBytes];
  HandshakeTag(psk, side, data, side == kAnswer ? helloRandom : nullptr, tag);
  return crypto_verify_16(tag, data + kHandshakeTagOffset) == 0;
}

KeyedMode HandshakeMode(const uint8_t* data) { return static_cast<KeyedMode>(data[kModeOffset]); }
const uint8_t* HandshakeRandom(const uint8_t* data) { return data + kRandomOffset; }

bool ValidMemberName(const char* name) {
  size_t n = 0;
  for (; name[n] != '\0'; ++n) {
    const char c = name[n];
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '/';
    if (!ok || n >= kMemberNameBytes) return false;
  }
  return n > 0;
}

int BuildNamedHello(const uint8_t psk[kKeyBytes], const uint8_t header[4], KeyedMode mode,
                    const uint8_t random[kRandomBytes], const char* name,
                    uint8_t out[kMaxNamedHelloLength]) {
  const int n = static_cast<int>(strnlen(name, kMemberNameBytes));
  memcpy(out, header, kHeader);
  out[0] = kNamedHelloType;
  out[kModeOffset] = mode;
  memcpy(out + kRandomOffset, random, kRandomBytes);
  out[kHandshakeLength] = static_cast<uint8_t>(n);
  memcpy(out + kHandshakeLength + 1, name, static_cast<size_t>(n));
  HandshakeTag(psk, kHello, out, nullptr, out + kHandshakeTagOffset, out + kHandshakeLength,
               1 + n);
  return kHandshakeLength + 1 + n;
}

bool NamedHelloName(const uint8_t* data, int length, char name[kMemberNameBytes + 1]) {
  if (length <= kHandshakeLength + 1 || length > kMaxNamedHelloLength ||
      data[0] != kNamedHelloType || data[kHandshakeLength] != length - kHandshakeLength - 1 ||
      !ValidMode(data[kModeOffset]))
    return false;
  memcpy(name, data + kHandshakeLength + 1, static_cast<size_t>(length - kHandshakeLength - 1));
  name[length - kHandshakeLength - 1] = '\0';
  return ValidMemberName(name);
}

bool CheckNamedHello(const uint8_t psk[kKeyBytes], const uint8_t* data, int length) {
  if (length <= kHandshakeLength || length > kMaxNamedHelloLength) return false;
  uint8_t tag[kTagBytes];
  HandshakeTag(psk, kHello, data, nullptr, tag, data + kHandshakeLength, length - kHandshakeLength);
  return crypto_verify_16(tag, data + kHandshakeTagOffset) == 0;
}
