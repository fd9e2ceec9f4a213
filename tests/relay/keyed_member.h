// A keyed member as raw UDP on 127.0.0.1, speaking the keyed wire as the client does, for
// the process tests of keyed relays.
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

// A keyed member on 127.0.0.1 as the client is on the wire: a hello, the relay's answer,
// then every datagram sealed under the session.
constexpr int kKeyedAnswerWaitMs = 1000;  // [ms] a client asks again after a keep-alive period

class KeyedMember {
 public:
  KeyedMember(const std::string& keyFile, uint16_t relayPort) : relayPort_(relayPort) {
    KeyedInit();
    FILE* f = fopen(keyFile.c_str(), "rb");
    if (f != nullptr) {
      if (fread(psk_, 1, kKeyBytes, f) != kKeyBytes) memset(psk_, 0, sizeof psk_);
      fclose(f);
    }
  }
  UdpPeer& socket() { return peer_; }
  // A hello with a fresh random; the bytes are kept so an attacker can replay them.
  std::vector<uint8_t> SendHello() {
    KeyedRandom(random_, kRandomBytes);
    const uint8_t header[4] = {PKT_KEEPALIVE, 0, 0, 0};
    std::vector<uint8_t> hello(kHandshakeLength);
    BuildHandshake(psk_, kHello, header, kModeEncrypt, random_, nullptr, hello.data());
    peer_.SendTo(relayPort_, hello);
    return hello;
  }
  // Waits up to `ms` for the answer to the last hello (answers to other hellos are skipped);
  // takes the session and sends the sealed keep-alive that proves it, `roundTripMs` later
  // (the answer's way to a client further away, and the keep-alive's way back).
  bool TakeAnswer(int ms, int roundTripMs = 0) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    std::vector<uint8_t> data;
    while (std::chrono::steady_clock::now() < end) {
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
  std::vector<uint8_t> Join(int tries, std::vector<KeyedMember*> others = {}, int* asked = nullptr) {
    for (int i = 1; i <= tries; ++i) {
      for (KeyedMember* m : others) m->KeepAlive();
      const std::vector<uint8_t> hello = SendHello();
      if (asked != nullptr) *asked = i;
      if (TakeAnswer(kKeyedAnswerWaitMs)) return hello;
    }
    return {};
  }
  void KeepAlive() { Send({PKT_KEEPALIVE, 0, 0, 0}); }
  // Reads and drops what arrives for `ms`, as a client's receive thread keeps its socket read.
  void Drain(int ms) {
    std::vector<uint8_t> data;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) peer_.Receive(data, 10);
  }
  void Send(const std::vector<uint8_t>& plain) {
    std::vector<uint8_t> out(plain.size() + kKeyedOverhead);
    KeyedSeal(keys_.up, ++sent_, plain.data(), static_cast<int>(plain.size()), out.data());
    peer_.SendTo(relayPort_, out);
  }
  // Waits for sealed voice whose payload is `fill`; false on timeout.
  bool HearsVoice(uint8_t fill, int ms = RelayServer::kWaitMs) {
    std::vector<uint8_t> data;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end && peer_.Receive(data, ms)) {
      const int n = KeyedOpen(keys_.down, window_, data.data(), static_cast<int>(data.size()));
      if (n > 4 && data[0] == PKT_WAV_8000_8 && data[4] == fill) return true;
    }
    return false;
  }
  // Waits for a sealed member count of `count`; false on timeout.
  bool SeesCount(int count) {
    std::vector<uint8_t> data;
    while (peer_.Receive(data, RelayServer::kWaitMs)) {
      const int n = KeyedOpen(keys_.down, window_, data.data(), static_cast<int>(data.size()));
      if (n == kControlLength && data[0] == PKT_MEMBER_COUNT && ReadLe16(data.data() + 2) == count)
        return true;
    }
    return false;
  }

 private:
  UdpPeer peer_;
  uint16_t relayPort_;
  uint8_t psk_[kKeyBytes] = {};
  uint8_t random_[kRandomBytes] = {};
  SessionKeys keys_{};
  ReplayWindow window_;
  uint32_t sent_ = 0;
};

