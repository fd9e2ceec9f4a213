// The client's side of a keyed channel: the key, the handshake with the relay and the session.
#pragma once
#include <cstdint>

#include "config/settings.h"
#include "net/keyed.h"

// A session per channel listened to: place 0 is the current entry's channel,
// place i + 1 monitor i's. Every channel takes the key of line 11. The
// functions without a place are place 0's.
constexpr int kKeyedPlaces = kMaxMonitors + 1;

// Reads the key file of init.ini line 11 when there is one. False, after a
// line saying why, when it names a key that cannot be used.
bool LoadClientKey();
// Whether the client speaks the keyed wire.
bool KeyedClient();

// Seals an open datagram for the relay into `out` (kMaxKeyedLength bytes):
// the sealed length, or 0 while there is no session to seal it with.
int KeyedClientSeal(const uint8_t* plain, int length, uint8_t* out);
int KeyedClientSealAt(int place, const uint8_t* plain, int length, uint8_t* out);
// The keep-alive's turn: a hello while no session stands or a new one is due
// (after kRekeyKeepAlives keep-alives), else the sealed keep-alive. Says once
// when hellos stay unanswered.
void KeyedClientKeepAlive();
void KeyedClientKeepAliveAt(int place);
// A new destination: the session ends and a hello goes out at once.
void KeyedClientJoin();
void KeyedClientJoinAt(int place);
// Opens a datagram from the relay in place: the open datagram's length, or -1
// for anything that does not authenticate (an answer to our hello is taken
// and also gives -1).
int KeyedClientOpen(uint8_t* data, int n);
int KeyedClientOpenAt(int place, uint8_t* data, int n);

constexpr int kRekeyKeepAlives = 30;       // a new session every 30 keep-alives
constexpr int kUnansweredHellos = 3;       // then the "no keyed answer" line

// The handshake's state, for the process tests' unit twins: the decisions only.
struct HelloClock {
  int sinceHello = 0;    // keep-alives since the last hello
  int unanswered = 0;    // hellos without an answer
  bool reported = false; // the line about them is out
};
// Whether this keep-alive turn sends a hello.
bool HelloDue(const HelloClock& clock, bool established);
