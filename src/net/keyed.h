// Keyed channels: the key file, the session keys, sealing and opening a datagram, the replay window.
// Shared by the client and the relay; every function is of explicit inputs and allocates nothing.
#pragma once
#include <cstdint>

constexpr int kKeyBytes = 32;
constexpr int kRandomBytes = 16;   // client and relay random of a handshake
constexpr int kTagBytes = 16;
constexpr int kCounterBytes = 4;
constexpr int kKeyedOverhead = kCounterBytes + kTagBytes;  // 20, after every sealed datagram
// Hello (client) and answer (relay): the 4-byte header, the mode, a random, a tag.
constexpr int kHandshakeLength = 4 + 1 + kRandomBytes + kTagBytes;  // 37
constexpr int kMaxKeyedLength = 644 + kKeyedOverhead;              // the largest sealed datagram

enum KeyedMode : uint8_t { kModeAuthenticate = 1, kModeEncrypt = 2 };

// Why the key file at `path` cannot be used, or nullptr with the key in `key`.
// Refused: a file others may read or write, one that is no regular file, one
// not of exactly 32 bytes.
const char* KeyFileProblem(const char* path, uint8_t key[kKeyBytes]);
// Writes a fresh key to `path` (a new file, mode 0600); nullptr, or why not.
const char* WriteNewKey(const char* path);
// "authenticate" or "encrypt" to its mode; 0 for any other text.
KeyedMode ParseKeyedMode(const char* text);
// libsodium's start; false when it cannot be used.
bool KeyedInit();
// The bytes of ChaCha20 keystream drawn to seal or open `payload` encrypted bytes: block 0
// and the payload, rounded up to a run of 4 blocks or of `granule` bytes (the widest SIMD run
// of this machine's libsodium: 512, 256 or 64); one block alone is drawn alone.
constexpr int KeystreamBytes(int payload, int granule) {
  const int bytes = 64 + payload;
  const int run = bytes <= 64 ? 64 : bytes <= 256 && granule > 256 ? 256 : granule;
  return (bytes + run - 1) / run * run;
}

// The 64 counters at and below the highest seen: bit i stands for highest - i.
struct ReplayWindow {
  uint32_t highest = 0;  // 0: none yet (counters start at 1)
  uint64_t seen = 0;
};
constexpr int kReplayWindow = 64;
// Whether `counter` is new: above the highest, or within the window and not seen.
bool ReplayFresh(const ReplayWindow& window, uint32_t counter);
// Marks `counter` seen; call only after its datagram authenticated.
void ReplayMark(ReplayWindow& window, uint32_t counter);

// One direction of a session.
struct KeyedDirection {
  uint8_t key[kKeyBytes];
  KeyedMode mode;
};
// The keys of a session: client to relay, relay to client.
struct SessionKeys {
  KeyedDirection up, down;
};
void DeriveSession(const uint8_t psk[kKeyBytes], KeyedMode mode,
                   const uint8_t clientRandom[kRandomBytes],
                   const uint8_t relayRandom[kRandomBytes], SessionKeys& keys);

// Seals `length` bytes of `plain` (a whole datagram of the open wire) into
// `out` with `counter`: encrypt mode encrypts all but the 4-byte header.
// Returns length + kKeyedOverhead; `out` may be `plain`.
int KeyedSeal(const KeyedDirection& direction, uint32_t counter, const uint8_t* plain, int length,
              uint8_t* out);
// Opens a sealed datagram of `length` bytes in place: the open datagram's
// length, or -1 when it does not authenticate or its counter is not fresh in
// `window`. On success the window has taken the counter.
int KeyedOpen(const KeyedDirection& direction, ReplayWindow& window, uint8_t* data, int length);

// A hello (client, with the keep-alive `header`) or an answer (relay) under the key.
enum HandshakeSide { kHello, kAnswer };
void BuildHandshake(const uint8_t psk[kKeyBytes], HandshakeSide side, const uint8_t header[4],
                    KeyedMode mode, const uint8_t random[kRandomBytes],
                    const uint8_t helloRandom[kRandomBytes], uint8_t out[kHandshakeLength]);
// Whether `data` is a handshake of `side` under the key; an answer's tag also
// covers the hello's random `helloRandom` (nullptr for a hello).
bool CheckHandshake(const uint8_t psk[kKeyBytes], HandshakeSide side, const uint8_t* data,
                    int length, const uint8_t* helloRandom);
// A member's hello names the member: the hello's bytes, then the name's length and the
// name, all under the member's own key. Its first byte is a type no other datagram has,
// so a relay tells it from sealed datagrams by that byte alone.
constexpr uint8_t kNamedHelloType = 30;
constexpr int kMemberNameBytes = 16;  // the longest member name
constexpr int kMaxNamedHelloLength = kHandshakeLength + 1 + kMemberNameBytes;  // 54
// Whether `name` is a member name: 1-16 letters, digits, '-' and '/'.
bool ValidMemberName(const char* name);
// The named hello of `name` (a valid member name) into `out`; returns its length.
int BuildNamedHello(const uint8_t psk[kKeyBytes], const uint8_t header[4], KeyedMode mode,
                    const uint8_t random[kRandomBytes], const char* name,
                    uint8_t out[kMaxNamedHelloLength]);
// The name a named hello of `length` bytes carries, into `name`; false when the
// datagram is no named hello or its name is not a member name. Says nothing of its tag.
bool NamedHelloName(const uint8_t* data, int length, char name[kMemberNameBytes + 1]);
// Whether a named hello's tag is that of the key.
bool CheckNamedHello(const uint8_t psk[kKeyBytes], const uint8_t* data, int length);
// The relay's notice to a named member that a member starts talking: the type, the
// channel, the talker's sender id (little-endian) and its name, zero-padded; sealed like
// voice, and sent only to members whose hello named them.
constexpr uint8_t kTalkerType = 31;
constexpr int kTalkerLength = 4 + kMemberNameBytes;  // 20
// Fresh random bytes from libsodium.
void KeyedRandom(uint8_t* out, int length);
// The mode and the random of a checked handshake.
KeyedMode HandshakeMode(const uint8_t* data);
const uint8_t* HandshakeRandom(const uint8_t* data);
