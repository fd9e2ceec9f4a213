// The frames relays exchange on the bus: voice (clear or sealed) and a relay's counts.
#include <sodium.h>

#include <cstring>

#include "cluster/cluster.h"

namespace {

// The key derivation takes a context of exactly crypto_kdf_CONTEXTBYTES characters; the extra byte
// holds the literal's terminator. Relays with different text here derive different bus keys and
// cannot open each other's sealed frames.
constexpr char kBusContext[crypto_kdf_CONTEXTBYTES + 1] = "pttbus01";
// 2 + 8 + 32 = 42 bytes, so the first (channel, count) entry starts at offset 42.
constexpr int kCountsHeader = 2 + 8 + kClusterNameBytes;

// What the seal authenticates besides the datagram: the frame's first bytes and the channel.
void Associated(const uint8_t* frame, int channel, uint8_t ad[kClusterVoiceHeader + 1]) {
  // Kind, node and group travel readable, but a change to one of them on the way makes the seal
  // fail to open.
  memcpy(ad, frame, kClusterVoiceHeader);
  ad[kClusterVoiceHeader] = static_cast<uint8_t>(channel);
}

// A clear frame may come from a linked network, under another channel number (a subject
// mapping): it becomes voice of this channel. A sealed one names its channel in what the
// seal covers.
bool IsVoiceOf(int channel, uint8_t* voice, int length) {
  // The length test must come first: a frame may carry an empty datagram, and then voice[0] was
  // never written.
  if (length < kHeaderBytes || !IsVoiceType(voice[0]) || !VoiceLengthFits(voice[0], length))
    return false;
  voice[1] = static_cast<uint8_t>(channel);
  return true;
}

}  // namespace

// Derivation is deterministic, so relays holding the same channel key reach the same bus key
// without exchanging anything. The subkey number 1 and the context are part of that agreement.
void ClusterBusKey(const uint8_t channelKey[kKeyBytes], uint8_t busKey[kKeyBytes]) {
  crypto_kdf_derive_from_key(busKey, kKeyBytes, 1, kBusContext, channelKey);
}

// Does not check `length`: the caller keeps it within kMaxPacketLength, or the frame outgrows
// `out`.
int ClusterVoiceFrame(const uint8_t* busKey, int channel, int node, uint16_t group,
                      const uint8_t* voice, int length, uint8_t* out) {
  out[0] = busKey != nullptr ? kClusterSealed : kClusterVoice;
  out[1] = static_cast<uint8_t>(node);
  WriteLe16(out + 2, group);
  if (busKey == nullptr) {
    memcpy(out + kClusterVoiceHeader, voice, static_cast<size_t>(length));
    return kClusterVoiceHeader + length;
  }
  uint8_t* nonce = out + kClusterVoiceHeader;
  // The nonce is drawn afresh for each frame. At 24 bytes, random draws by several relays under
  // one key need no shared counter to stay distinct.
  randombytes_buf(nonce, kClusterNonceBytes);
  uint8_t ad[kClusterVoiceHeader + 1];
  // Reads the header back from `out`, so bytes 0-3 must be final by now; a later change to them
  // would make the frame unreadable.
  Associated(out, channel, ad);
  unsigned long long sealed = 0;
  // Writes the ciphertext behind the nonce with the tag appended, so 100 bytes of voice give 116
  // sealed and a frame of 4 + 24 + 116 = 144.
  crypto_aead_xchacha20poly1305_ietf_encrypt(nonce + kClusterNonceBytes, &sealed, voice,
                                             static_cast<unsigned long long>(length), ad,
                                             sizeof ad, nullptr, nonce, busKey);
  return kClusterVoiceHeader + kClusterNonceBytes + static_cast<int>(sealed);
}

int ClusterReadVoice(const uint8_t* busKey, int channel, const uint8_t* frame, int length,
                     int* node, uint16_t* group, uint8_t* voice) {
  if (length < kClusterVoiceHeader || length > kClusterMaxFrame) return -1;
  const int kind = frame[0];
  // The kind must fit the channel's key state both ways; a keyed channel never falls back to
  // reading clear voice.
  if (kind != (busKey != nullptr ? kClusterSealed : kClusterVoice) || frame[1] >= kClusterNodes)
    return -1;
  *node = frame[1];
  *group = ReadLe16(frame + 2);
  // Node and group are already stored here, though a later check may still return -1; they count
  // only with a non-negative result.
  int n = length - kClusterVoiceHeader;
  if (busKey == nullptr) {
    // The frame limit above leaves room for nonce and tag, so a clear frame can pass it with up to
    // 40 bytes too many for `voice`.
    if (n > kMaxPacketLength) return -1;
    memcpy(voice, frame + kClusterVoiceHeader, static_cast<size_t>(n));
  } else {
    // For the 144-byte frame: 140 - 40 = 100 bytes of voice. A frame too short for nonce and tag
    // goes negative and is refused before anything is opened.
    n -= kClusterNonceBytes + kClusterTagBytes;
    if (n < 0 || n > kMaxPacketLength) return -1;
    const uint8_t* nonce = frame + kClusterVoiceHeader;
    uint8_t ad[kClusterVoiceHeader + 1];
    Associated(frame, channel, ad);
    unsigned long long opened = 0;
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(
            voice, &opened, nullptr, nonce + kClusterNonceBytes,
            static_cast<unsigned long long>(n + kClusterTagBytes), ad, sizeof ad, nonce,
            busKey) != 0)
      return -1;
  }
  return IsVoiceOf(channel, voice, n) ? n : -1;
}

// Returns the frame's length, or 0 when not even the header fits. Entries beyond `room` are left
// out without notice.
int ClusterCountsFrame(const ClusterCounts& counts, int channels, uint8_t* out, int room) {
  if (room < kCountsHeader) return 0;
  out[0] = kClusterCounts;
  out[1] = static_cast<uint8_t>(counts.node);
  memcpy(out + 2, &counts.start, 8);
  memcpy(out + 10, counts.name, kClusterNameBytes);
  out[10 + kClusterNameBytes - 1] = '\0';
  int n = kCountsHeader;
  for (int c = 0; c < channels && n + 3 <= room; ++c) {
    // An omitted channel reads back as 0, since the reader clears all counts first. Two channels
    // with members make 42 + 2 * 3 = 48 bytes.
    if (counts.members[c] == 0) continue;
    out[n] = static_cast<uint8_t>(c);
    WriteLe16(out + n + 1, counts.members[c]);
    n += 3;
  }
  return n;
}

bool ClusterReadCounts(const uint8_t* frame, int length, ClusterCounts& counts) {
  // The remainder test admits only whole 3-byte entries, so the loop below never reads past the
  // frame.
  if (length < kCountsHeader || (length - kCountsHeader) % 3 != 0 || frame[0] != kClusterCounts ||
      frame[1] >= kClusterNodes)
    return false;
  counts.node = frame[1];
  memcpy(&counts.start, frame + 2, 8);
  memcpy(counts.name, frame + 10, kClusterNameBytes);
  // The name comes from the bus and may lack a terminator; this makes it safe to use as a C
  // string.
  counts.name[kClusterNameBytes - 1] = '\0';
  memset(counts.members, 0, sizeof counts.members);
  for (int n = kCountsHeader; n < length; n += 3) counts.members[frame[n]] = ReadLe16(frame + n + 1);
  return true;
}
