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
#include "net/monitor.h"
#include "net/packet.h"
#include "net/socket.h"

namespace {

// Keeps a handshake state and up to two sessions for each place, and seals, opens and renews them
// for the rest of the client. LoadClientKey has to take in a key first; then a join or a
// keep-alive turn sends a hello, KeyedClientOpenAt recognises the answer, and TakeAnswer derives
// the session that Seal uses. The functions ending in At take client.lock, and the helpers they
// call rely on it. The mutex is not recursive, so a helper must not call one of those functions.
struct Session {
  SessionKeys keys;
  ReplayWindow window;
  uint32_t sent = 0;  // counter of the last datagram sealed
  bool on = false;
};

// One channel's handshake and sessions: place 0 is the current entry's
// channel, place i + 1 monitor i's.
struct Channel {
  uint8_t helloRandom[kRandomBytes];
  // Set by a hello and cleared when its answer is taken; while it is false no handshake is
  // accepted.
  bool helloOut = false;
  Session current;
  Session previous;  // datagrams the relay sealed before it took the new session
  HelloClock clock;
};

struct ClientKeyed {
  std::mutex lock;
  uint8_t psk[kKeyBytes];
  KeyedMode mode = kModeEncrypt;
  Channel channels[kKeyedPlaces];
};

// Kept outside the locked struct and atomic, so that KeyedClient() can be asked before a send
// without taking the lock.
std::atomic<bool> keyed{false};
ClientKeyed client;

// Where a place's datagrams go.
void Destination(int place, uint32_t& ip, uint16_t& port) {
  if (place == 0) {
    ip = IPservera.load(std::memory_order_relaxed);
    port = DestinationPort();
    return;
  }
  const MonitoredChannel& m = monitors[place - 1];
  ip = m.ip.load(std::memory_order_relaxed);
  port = static_cast<uint16_t>(m.port.load(std::memory_order_relaxed) +
                               m.kanal.load(std::memory_order_relaxed));
}

// Place 0 uses the plain send because SendToServer would call KeyedClientSeal, which takes the
// lock the caller already holds.
void SendPlainTo(int place, const void* data, int length) {
  if (place == 0) {
    SendPlainToServer(data, length);
    return;
  }
  uint32_t ip = 0;
  uint16_t port = 0;
  Destination(place, ip, port);
  prDsocket(srv_socket, ip, port, data, length);
}

// Whether the place has a channel joined: the current entry with a channel, a monitor in use.
bool Joined(int place) {
  if (place == 0) return MySave.PChannel.load(std::memory_order_relaxed) != 0;
  return monitors[place - 1].entry.load(std::memory_order_acquire) >= 0;
}

void KeepAliveHeader(int place, uint8_t header[kControlLength]) {
  if (place == 0) return BuildKeepAlive(header);
  const uint16_t secret = monitors[place - 1].secret.load(std::memory_order_relaxed);
  BuildControl(header, secret != 0 ? PKT_PRIVATE_KEEPALIVE : PKT_KEEPALIVE, secret);
}

// Caller holds the lock.
void SendHello(int place) {
  Channel& channel = client.channels[place];
  uint8_t header[kControlLength];
  KeepAliveHeader(place, header);
  // Each hello overwrites the random of the one before, so an answer is checked against the newest
  // hello only.
  KeyedRandom(channel.helloRandom, kRandomBytes);
  uint8_t hello[kMaxNamedHelloLength];
  int length = kHandshakeLength;
  if (keyName[0] != '\0')
    length = BuildNamedHello(client.psk, header, client.mode, channel.helloRandom, keyName, hello);
  else
    BuildHandshake(client.psk, kHello, header, client.mode, channel.helloRandom, nullptr, hello);
  channel.helloOut = true;
  channel.clock.sinceHello = 0;
  SendPlainTo(place, hello, length);
}

void ReportUnanswered(int place) {
  HelloClock& clock = client.channels[place].clock;
  // Once printed, the line stays silent until TakeAnswer clears the flag, however many more hellos
  // go unanswered.
  if (clock.reported || clock.unanswered < kUnansweredHellos) return;
  clock.reported = true;
  char address[INET_ADDRSTRLEN];
  uint32_t server = 0;
  uint16_t port = 0;
  Destination(place, server, port);
  inet_ntop(AF_INET, &server, address, sizeof address);
  printf("no keyed answer from %s:%u: wrong key, or the relay is not keyed\n", address, port);
}

// Caller holds the lock.
int Seal(int place, const uint8_t* plain, int length, uint8_t* out) {
  Session& s = client.channels[place].current;
  // Sealing stops at the highest counter instead of wrapping, since a wrap would repeat counters
  // under the same key. The first datagram of a session carries counter 1.
  if (!s.on || s.sent == UINT32_MAX) return 0;
  return KeyedSeal(s.keys.up, ++s.sent, plain, length, out);
}

void SendSealedKeepAlive(int place) {
  uint8_t packet[kMaxKeyedLength];
  KeepAliveHeader(place, packet);
  // The buffer is both input and output, so it is sized for the sealed datagram and not for the 4
  // control bytes.
  const int n = Seal(place, packet, kControlLength, packet);
  if (n > 0) SendPlainTo(place, packet, n);
}

// An answer to the hello out: the new session, the old one kept for what is
// still on its way, and a sealed keep-alive that makes the relay take it.
void TakeAnswer(int place, const uint8_t* data) {
  Channel& channel = client.channels[place];
  // Must come before DeriveSession overwrites the current keys. The copy takes the replay window
  // along, so late datagrams are still checked against it.
  channel.previous = channel.current;
  DeriveSession(client.psk, client.mode, channel.helloRandom, HandshakeRandom(data),
                channel.current.keys);
  channel.current.window = ReplayWindow{};
  channel.current.sent = 0;
  channel.current.on = true;
  channel.helloOut = false;
  channel.clock.unanswered = 0;
  channel.clock.reported = false;
  if (Joined(place)) SendSealedKeepAlive(place);
}

}  // namespace

// Without a session every turn sends a hello. With one, 29 keep-alives since the last hello are
// not enough and the 30th is.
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
  // Any setting other than kModeAuthenticate ends up as encrypt.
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
  return KeyedClientSealAt(0, plain, length, out);
}

int KeyedClientSealAt(int place, const uint8_t* plain, int length, uint8_t* out) {
  std::lock_guard<std::mutex> hold(client.lock);
  return Seal(place, plain, length, out);
}

void KeyedClientKeepAlive() { KeyedClientKeepAliveAt(0); }

void KeyedClientKeepAliveAt(int place) {
  std::lock_guard<std::mutex> hold(client.lock);
  if (!Joined(place)) return;
  Channel& channel = client.channels[place];
  ++channel.clock.sinceHello;
  if (!HelloDue(channel.clock, channel.current.on)) {
    SendSealedKeepAlive(place);
    return;
  }
  // A hello still out at the next due turn counts as unanswered. After a join's hello, with no
  // session, the third turn brings the count to 3 and prints the line.
  if (channel.helloOut) ++channel.clock.unanswered;
  ReportUnanswered(place);
  // A session stands while its successor is asked for.
  if (channel.current.on) SendSealedKeepAlive(place);
  SendHello(place);
}

void KeyedClientJoin() { KeyedClientJoinAt(0); }

void KeyedClientJoinAt(int place) {
  std::lock_guard<std::mutex> hold(client.lock);
  Channel& channel = client.channels[place];
  // Both sessions end even when no channel is joined, so nothing is sealed or opened with the old
  // destination's keys until an answer arrives.
  channel.current.on = channel.previous.on = false;
  if (Joined(place)) SendHello(place);
}

int KeyedClientOpen(uint8_t* data, int n) { return KeyedClientOpenAt(0, data, n); }

int KeyedClientOpenAt(int place, uint8_t* data, int n) {
  std::lock_guard<std::mutex> hold(client.lock);
  Channel& channel = client.channels[place];
  // Requiring a hello out means a repeated answer is not taken twice; a second TakeAnswer would
  // derive the same keys again and restart the counter and the window.
  if (n == kHandshakeLength && channel.helloOut &&
      CheckHandshake(client.psk, kAnswer, data, n, channel.helloRandom) &&
      HandshakeMode(data) == client.mode) {
    TakeAnswer(place, data);
    return -1;
  }
  if (channel.current.on) {
    const int plain = KeyedOpen(channel.current.keys.down, channel.current.window, data, n);
    if (plain >= 0) return plain;
  }
  // Reached when the current session is off or did not open the datagram, as with one sealed
  // before the relay changed sessions.
  if (channel.previous.on)
    return KeyedOpen(channel.previous.keys.down, channel.previous.window, data, n);
  return -1;
}
