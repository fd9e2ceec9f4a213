// Keyed datagrams: ChaCha20-Poly1305-IETF per datagram, keyed BLAKE2b over the handshake,
// libsodium's key derivation for the session keys.
#include "net/keyed.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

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

bool KeyedInit() { return sodium_init() >= 0; }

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

int KeyedSeal(const KeyedDirection& direction, uint32_t counter, const uint8_t* plain, int length,
              uint8_t* out) {
  if (out != plain) memmove(out, plain, static_cast<size_t>(length));
  uint8_t nonce[crypto_aead_chacha20poly1305_IETF_NPUBBYTES];
  Nonce(counter, nonce);
  WriteLe32(out + length, counter);
  uint8_t* tag = out + length + kCounterBytes;
  // Authenticate mode: an empty message, the whole datagram as associated data.
  if (direction.mode == kModeEncrypt)
    crypto_aead_chacha20poly1305_ietf_encrypt_detached(
        out + kHeader, tag, nullptr, out + kHeader, static_cast<unsigned long long>(length - kHeader),
        out, kHeader, nullptr, nonce, direction.key);
  else
    crypto_aead_chacha20poly1305_ietf_encrypt_detached(out, tag, nullptr, out, 0, out,
                                                       static_cast<unsigned long long>(length),
                                                       nullptr, nonce, direction.key);
  return length + kKeyedOverhead;
}

int KeyedOpen(const KeyedDirection& direction, ReplayWindow& window, uint8_t* data, int length) {
  const int plain = length - kKeyedOverhead;
  if (plain < kHeader || length > kMaxKeyedLength) return -1;
  const uint32_t counter = ReadLe32(data + plain);
  if (!ReplayFresh(window, counter)) return -1;
  uint8_t nonce[crypto_aead_chacha20poly1305_IETF_NPUBBYTES];
  Nonce(counter, nonce);
  const uint8_t* tag = data + plain + kCounterBytes;
  // libsodium clears the output of a failed decryption: it goes to a copy,
  // so a refused datagram stays as it came (the relay tries two sessions).
  uint8_t payload[kMaxKeyedLength];
  const int failed =
      direction.mode == kModeEncrypt
          ? crypto_aead_chacha20poly1305_ietf_decrypt_detached(
                payload, nullptr, data + kHeader,
                static_cast<unsigned long long>(plain - kHeader), tag, data, kHeader, nonce,
                direction.key)
          : crypto_aead_chacha20poly1305_ietf_decrypt_detached(
                nullptr, nullptr, data, 0, tag, data, static_cast<unsigned long long>(plain),
                nonce, direction.key);
  if (failed != 0) return -1;
  if (direction.mode == kModeEncrypt)
    memcpy(data + kHeader, payload, static_cast<size_t>(plain - kHeader));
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
