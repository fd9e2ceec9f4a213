// Client sessions on a keyed channel. The capture, timer and receive threads all seal or
// open datagrams, so the session lives behind one mutex; nothing is allocated.
#include "net/keyed_client.h"

#include <arpa/inet.h>
#include <sodium.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "config/settings.h"
#include "directory/phonebook.h"
#include "net/packet.h"
#include "net/socket.h"

namespace {

struct Session {
  SessionKeys keys;
  ReplayWindow window;
  uint32_t sent = 0;  // counter of the last datagram sealed
  bool on = false;
};

struct ClientKeyed {
  std::mutex lock;
  uint8_t psk[kKeyBytes];
  KeyedMode mode = kModeEncrypt;
  uint8_t helloRandom[kRandomBytes];
  bool helloOut = false;
  Session current;
  Session previous;  // datagrams the relay sealed before it took the new session
  HelloClock clock;
};

std::atomic<bool> keyed{false};
ClientKeyed client;

// Caller holds the lock.
void SendHello() {
  uint8_t header[kControlLength];
  BuildKeepAlive(header);
  KeyedRandom(client.helloRandom, kRandomBytes);
  uint8_t hello[kMaxNamedHelloLength];
  int length = kHandshakeLength;
  if (keyName[0] != '\0')
    length = BuildNamedHello(client.psk, header, client.mode, client.helloRandom, keyName, hello);
  else
    BuildHandshake(client.psk, kHello, header, client.mode, client.helloRandom, nullptr, hello);
  client.helloOut = true;
  client.clock.sinceHello = 0;
  SendPlainToServer(hello, length);
}

void ReportUnanswered() {
  if (client.clock.reported || client.clock.unanswered < kUnansweredHellos) return;
  client.clock.reported = true;
  char address[INET_ADDRSTRLEN];
  const uint32_t server = IPservera.load(std::memory_order_relaxed);
  inet_ntop(AF_INET, &server, address, sizeof address);
  printf("no keyed answer from %s:%u: wrong key, or the relay is not keyed\n", address,
         DestinationPort());
}

// Caller holds the lock.
int Seal(const uint8_t* plain, int length, uint8_t* out) {
  Session& s = client.current;
  if (!s.on || s.sent == UINT32_MAX) return 0;
  return KeyedSeal(s.keys.up, ++s.sent, plain, length, out);
}

void SendSealedKeepAlive() {
  uint8_t packet[kMaxKeyedLength];
  BuildKeepAlive(packet);
  const int n = Seal(packet, kControlLength, packet);
  if (n > 0) SendPlainToServer(packet, n);
}

// An answer to the hello out: the new session, the old one kept for what is
// still on its way, and a sealed keep-alive that makes the relay take it.
void TakeAnswer(const uint8_t* data) {
  client.previous = client.current;
  DeriveSession(client.psk, client.mode, client.helloRandom, HandshakeRandom(data),
                client.current.keys);
  client.current.window = ReplayWindow{};
  client.current.sent = 0;
  client.current.on = true;
  client.helloOut = false;
  client.clock.unanswered = 0;
  client.clock.reported = false;
  if (MySave.PChannel.load(std::memory_order_relaxed) != 0) SendSealedKeepAlive();
}

}  // namespace

bool HelloDue(const HelloClock& clock, bool established) {
  return !established || clock.sinceHello >= kRekeyKeepAlives;
}

bool LoadClientKey() {
  if (keyFile[0] == '\0') return true;
  if (!KeyedInit()) {
    puts("keyed channel: libsodium cannot be used");
    return false;
  }
  const char* problem = KeyFileProblem(keyFile, client.psk);
  if (problem != nullptr) {
    printf("key file %s %s\n", keyFile, problem);
    return false;
  }
  client.mode = keyMode == kModeAuthenticate ? kModeAuthenticate : kModeEncrypt;
  keyed.store(true, std::memory_order_relaxed);
  if (keyName[0] != '\0')
    printf("keyed channel: %s, member %s\n",
           client.mode == kModeEncrypt ? "encrypt" : "authenticate", keyName);
  else
    printf("keyed channel: %s\n", client.mode == kModeEncrypt ? "encrypt" : "authenticate");
  return true;
}

bool KeyedClient() { return keyed.load(std::memory_order_relaxed); }

int KeyedClientSeal(const uint8_t* plain, int length, uint8_t* out) {
  std::lock_guard<std::mutex> hold(client.lock);
  return Seal(plain, length, out);
}

void KeyedClientKeepAlive() {
  std::lock_guard<std::mutex> hold(client.lock);
  if (MySave.PChannel.load(std::memory_order_relaxed) == 0) return;
  ++client.clock.sinceHello;
  if (!HelloDue(client.clock, client.current.on)) {
    SendSealedKeepAlive();
    return;
  }
  if (client.helloOut) ++client.clock.unanswered;
  ReportUnanswered();
  // A session stands while its successor is asked for.
  if (client.current.on) SendSealedKeepAlive();
  SendHello();
}

void KeyedClientJoin() {
  std::lock_guard<std::mutex> hold(client.lock);
  client.current.on = client.previous.on = false;
  if (MySave.PChannel.load(std::memory_order_relaxed) != 0) SendHello();
}

int KeyedClientOpen(uint8_t* data, int n) {
  std::lock_guard<std::mutex> hold(client.lock);
  if (n == kHandshakeLength && client.helloOut &&
      CheckHandshake(client.psk, kAnswer, data, n, client.helloRandom) &&
      HandshakeMode(data) == client.mode) {
    TakeAnswer(data);
    return -1;
  }
  if (client.current.on) {
    const int plain = KeyedOpen(client.current.keys.down, client.current.window, data, n);
    if (plain >= 0) return plain;
  }
  if (client.previous.on) return KeyedOpen(client.previous.keys.down, client.previous.window, data, n);
  return -1;
}
