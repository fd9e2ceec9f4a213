// Web members: a browser joins a channel over a WebSocket on the HTTP port.
// Each message is one datagram of the wire. A thread per web member hands
// them to the relay's channel socket from a UDP socket of its own on the
// relay's address, and the relay's datagrams back, so the loop sees a member
// like any other (joins, counts, expiry, limits, impairment) and never waits
// on a browser: both hops are non-blocking sends into bounded buffers.
#pragma once
#include <cstdint>
#include <cstdio>

struct MHD_Connection;

constexpr int kWebMembers = 64;           // web members at once (the HTTP connection limit)
constexpr int kWebTokenMin = 16;          // [characters] shortest token of --web-members
constexpr int kWebTokenMax = 128;         // [characters] longest
constexpr int kWebNameMax = 32;           // [bytes] longest name, terminator included
constexpr int kWebCredentials = 1024;     // lines of --web-members
constexpr int kWebQueuedToBrowser = 50;   // messages waiting for a slow browser; more: dropped
constexpr int kWebMessagesPerSecond = 100;  // from one browser; more: dropped
constexpr int kWebMessageBurst = 50;
constexpr int kWebAdmitMs = 5000;         // [ms] a keyed channel's token must come within this

// Where the relay's channels listen: web members send to `address`
// (network order; 0.0.0.0 means 127.0.0.1), port basePort + channel.
// `keyed[c]`: channel c admits only credentialed web members.
void RelayWebInit(uint32_t address, uint16_t basePort, int channels, const bool* keyed);

// Reads --web-members: one line per member, "TOKEN CHANNEL NAME" (TOKEN
// kWebTokenMin-kWebTokenMax characters of [A-Za-z0-9_-]); blank lines and
// lines starting with # are skipped. False, after a line on `err` (never
// naming a token), when the file cannot be used.
bool RelayWebLoadMembers(const char* path, int channels, FILE* err);
// The member's name for `token` on `channel`, or nullptr. Compared in constant time.
const char* RelayWebCredential(const char* token, int length, int channel);
// Whether the file named any member.
bool RelayWebHasMembers();

// Whether address:port (network order, host order) is the socket of a web
// member of `channel`: its datagrams come from the relay itself, unsealed.
bool RelayWebEndpoint(int channel, uint32_t address, uint16_t port);
// The address a member at address:port counts against for --max-per-address:
// the browser's for a web member, else `address`.
uint32_t RelayWebCountedAddress(uint32_t address, uint16_t port);

// Answers GET /talk (the page) and GET /ws (the upgrade); false when `url`
// is neither, `*result` set otherwise. A relay built without wslay answers
// both with 501 (websocket_off.cpp).
bool RelayWebAnswer(MHD_Connection* connection, const char* url, int* result);
// Closes every web member's socket and waits for their threads to end; no
// upgrade is answered until RelayWebResume (a restart of the server).
void RelayWebStop();
void RelayWebResume();
// Web members connected now, and those on `channel`.
int RelayWebCount();
int RelayWebListeners(int channel);

// Voice of the older formats from `speaker` goes to the channel's web members
// as the Opus format too, one encoder per talker and channel (transcode.cpp);
// nothing happens while no web member is on the channel. The encoders are set
// up by RelayWebTranscodeInit, before voice flows.
struct RelayState;
void RelayWebTranscodeInit();
void RelayWebTranscode(RelayState& state, int channel, int speaker, const uint8_t* data,
                       int length, int64_t nowMs);

// The talk page: one document with its style and script.
extern const char kRelayTalkPage[];
