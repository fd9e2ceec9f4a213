// A keyed member as the client is on the wire, over a UDP socket on 127.0.0.1: a hello
// (naming the member, when it has a name), the relay's answer, then every datagram sealed
// under the session. For the process tests of a keyed relay.
#pragma once
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "net/keyed.h"
#include "net/packet.h"
#include "relay_server.h"
#include "udp.h"

namespace keyed_member {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;
constexpr int kWaitMs = RelayServer::kWaitMs;
constexpr int kAnswerWaitMs = 1000;  // [ms] a client asks again after a keep-alive period

inline Bytes Voice(uint8_t fill) {
  Bytes p(static_cast<size_t>(VoicePacketLength(PKT_WAV_8000_8)), fill);
  p[0] = PKT_WAV_8000_8;
  p[1] = p[2] = p[3] = 0;
  return p;
}

// A keyed member on 127.0.0.1 as the client is on the wire: a hello, the relay's answer,
// then every datagram sealed under the session.
class KeyedMember {
 public:
  // `name` empty: the hello names nobody (the channel's key).
  KeyedMember(const std::string& keyFile, uint16_t relayPort, const std::string& name = "")
      : relayPort_(relayPort), name_(name) {
    KeyedInit();
    FILE* f = fopen(keyFile.c_str(), "rb");
    if (f != nullptr) {
      if (fread(psk_, 1, kKeyBytes, f) != kKeyBytes) memset(psk_, 0, sizeof psk_);
      fclose(f);
    }
  }
  UdpPeer& socket() { return peer_; }
  // A hello with a fresh random; the bytes are kept so an attacker can replay them.
  Bytes SendHello() {
    KeyedRandom(random_, kRandomBytes);
    const uint8_t header[4] = {PKT_KEEPALIVE, 0, 0, 0};
    Bytes hello(kMaxNamedHelloLength);
    if (name_.empty()) {
      BuildHandshake(psk_, kHello, header, kModeEncrypt, random_, nullptr, hello.data());
      hello.resize(kHandshakeLength);
    } else {
      hello.resize(static_cast<size_t>(
          BuildNamedHello(psk_, header, kModeEncrypt, random_, name_.c_str(), hello.data())));
    }
    peer_.SendTo(relayPort_, hello);
    return hello;
  }
  // Waits up to `ms` for the answer to the last hello (answers to other hellos are skipped);
  // takes the session and sends the sealed keep-alive that proves it, `roundTripMs` later
  // (the answer's way to a client further away, and the keep-alive's way back).
  bool TakeAnswer(int ms, int roundTripMs = 0) {
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    Bytes data;
    while (Clock::now() < end) {
      if (!peer_.Receive(data, ms)) return false;
      if (data.size() != static_cast<size_t>(kHandshakeLength) ||
          !CheckHandshake(psk_, kAnswer, data.data(), kHandshakeLength, random_))
        continue;
      DeriveSession(psk_, kModeEncrypt, random_, HandshakeRandom(data.data()), keys_);
      window_ = ReplayWindow{};
      sent_ = 0;
      if (roundTripMs > 0) Drain(roundTripMs);
      KeepAlive();
      return true;
    }
    return false;
  }
  // Hellos a keep-alive period apart, as the client asks, until one is answered; the hello
  // that was answered, or none after `tries`. `others` keep themselves in meanwhile.
  Bytes Join(int tries, std::vector<KeyedMember*> others = {}, int* asked = nullptr) {
    for (int i = 1; i <= tries; ++i) {
      for (KeyedMember* m : others) m->KeepAlive();
      const Bytes hello = SendHello();
      if (asked != nullptr) *asked = i;
      if (TakeAnswer(kAnswerWaitMs)) return hello;
    }
    return {};
  }
  void KeepAlive() { Send({PKT_KEEPALIVE, 0, 0, 0}); }
  // Reads and drops what arrives for `ms`, as a client's receive thread keeps its socket read.
  void Drain(int ms) {
    Bytes data;
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < end) peer_.Receive(data, 10);
  }
  void Send(const Bytes& plain) {
    Bytes out(plain.size() + kKeyedOverhead);
    KeyedSeal(keys_.up, ++sent_, plain.data(), static_cast<int>(plain.size()), out.data());
    peer_.SendTo(relayPort_, out);
  }
  // Waits for sealed voice whose payload is `fill`; false on timeout.
  bool HearsVoice(uint8_t fill, int ms = kWaitMs) {
    Bytes data;
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < end && peer_.Receive(data, ms)) {
      const int n = KeyedOpen(keys_.down, window_, data.data(), static_cast<int>(data.size()));
      if (n > 4 && data[0] == PKT_WAV_8000_8 && data[4] == fill) return true;
    }
    return false;
  }
  // The fills of the sealed voice that arrives within `ms`.
  std::vector<int> Fills(int ms) {
    std::vector<int> fills;
    Bytes data;
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < end) {
      if (!peer_.Receive(data, 1)) continue;
      const int n = KeyedOpen(keys_.down, window_, data.data(), static_cast<int>(data.size()));
      if (n > 4 && data[0] == PKT_WAV_8000_8) fills.push_back(data[4]);
    }
    return fills;
  }
  // Waits for a sealed member count of `count`; false on timeout.
  bool SeesCount(int count) {
    Bytes data;
    while (peer_.Receive(data, kWaitMs)) {
      const int n = KeyedOpen(keys_.down, window_, data.data(), static_cast<int>(data.size()));
      if (n == kControlLength && data[0] == PKT_MEMBER_COUNT && ReadLe16(data.data() + 2) == count)
        return true;
    }
    return false;
  }

 private:
  UdpPeer peer_;
  uint16_t relayPort_;
  std::string name_;
  uint8_t psk_[kKeyBytes] = {};
  uint8_t random_[kRandomBytes] = {};
  SessionKeys keys_{};
  ReplayWindow window_;
  uint32_t sent_ = 0;
};

}  // namespace keyed_member
