// Inside the relay: the member table and sending to the members of a channel.
#pragma once
#include <cstdarg>
#include <cstdint>

#include "core/relay.h"

constexpr int kAnyGroup = -1;

// Joins address:port to `channel` in `group`, or refreshes it when it is a
// member already; `local` is the relay's address the keep-alive arrived at.
// Returns the member slot, or kNoMember when the table is full.
int RelayJoin(RelayState& state, int channel, uint32_t local, uint32_t address, uint16_t port,
              uint16_t group, int64_t nowMs);

// Frees a member slot and tells the channel its new member count (now or at a
// later tick, see RelayCountDue); `why` names
// the event in the log ("leave" or "expire").
void RelayRemove(RelayState& state, int member, const char* why, int64_t nowMs);

// Whether a member count of `channel` may go out at `nowMs`: its interval has
// passed since the last one.
bool RelayCountDue(const RelayState& state, int channel, int64_t nowMs);
// Sends the channel's member count to every member of it.
void RelaySendMemberCount(RelayState& state, int channel, int64_t nowMs);

// Remembers that the member in slot `member` left with a PKT_LEAVE at `nowMs`.
void RelayRecordLeave(RelayState& state, int member, int64_t nowMs);

// Sends `length` bytes of `out` to every member of `channel` except `skip`
// (kNoMember: none) whose group is `group` (kAnyGroup: every group). Byte 1
// must already be the channel number. Returns the number of datagrams sent.
int RelaySendToChannel(RelayState& state, int channel, const uint8_t* out, int length, int skip,
                       int group);

// Writes one line to the log, if there is one.
void RelayLog(const RelayState& state, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// A line of a rate-limited kind: written while `limit` has credit, with the
// number of lines held back before it; else only counted.
void RelayLogLimited(RelayState& state, RelayLineLimit& limit, int64_t nowMs, const char* format,
                     ...) __attribute__((format(printf, 4, 5)));
// When lines of `limit` were held back and its credit allows a line again,
// one line says how many ("member lines: N more held back").
void RelayLogHeldBack(RelayState& state, RelayLineLimit& limit, const char* kind, int64_t nowMs);

// "a.b.c.d:port" of a member or a datagram's source, in a caller's buffer.
constexpr int kEndpointText = 24;
const char* RelayEndpoint(char text[kEndpointText], uint32_t address, uint16_t port);

// Impaired voice (impair_queue.cpp). RelayImpairInit sizes the tables when
// config.impair asks for impairment. RelayImpairVoice sends, holds back or
// drops one voice datagram for each listener as RelaySendToChannel would send
// it, and returns the number sent at once.
void RelayImpairInit(RelayState& state);
int RelayImpairVoice(RelayState& state, int channel, const uint8_t* out, int length, int skip,
                     int group, int64_t nowMs);
