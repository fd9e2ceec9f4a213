// The operator's actions on members: blocks, kicks and priority members. Lines come from
// the console and from the admin requests of the status page; the threads serving the
// channels ask only whether a voice datagram goes on.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "net/keyed.h"

constexpr int kOperatorBlocks = 64;  // names and addresses blocked at once

// "NAME,NAME,...": the priority members of every channel; false for a name that is none.
bool RelayParsePriority(const char* list);
// Where action lines go.
void RelayOperatorInit(FILE* log);

// One operator line: "block NAME|ADDRESS MINUTES", "unblock NAME|ADDRESS" or
// "kick NAME|ADDRESS"; `who` says who asked (logged with the action). False
// when the line is none of them; else true with the outcome in `reply`
// ("ok: ..." or "invalid ...").
bool RelayOperatorLine(const char* line, const char* who, char* reply, size_t size);

// Whether voice from `address` (network order) of member `name` ("" for one
// without a name) on `channel` is held back at `nowMs`: it is blocked, or a
// priority member other than itself talks on the channel. A priority member's
// voice marks the channel as its own for the talk gap.
bool RelayVoiceHeld(int channel, uint32_t address, uint16_t port, const char* name,
                    int64_t nowMs);
// The priority member talking on `channel` at `nowMs` into `name`; false when none.
bool RelayPriorityTalking(int channel, int64_t nowMs, char name[kMemberNameBytes + 1]);
// Forgets every block and priority (tests).
void RelayOperatorReset();
