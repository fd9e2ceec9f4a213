// Members with names on keyed channels: a key per member, in a folder per channel
// (DIR/CHANNEL/NAME), read at the start and again on SIGHUP by a thread of its own; the
// loop takes a new table at its tick without waiting.
#pragma once
#include <cstdint>
#include <cstdio>
#include <vector>

#include "core/relay.h"
#include "net/keyed.h"

struct RelayMemberKey {
  int16_t channel;
  char name[kMemberNameBytes + 1];
  uint8_t key[kKeyBytes];
};

struct RelayMemberTable {
  std::vector<RelayMemberKey> keys;  // sorted by channel, then name
  bool channel[kRelayMaxChannels];   // the channel has a members folder
  RelayMemberTable() : channel{} {}
  ~RelayMemberTable();               // the keys are wiped
};

// A member name to its file name ('/' written as '_'), and back; false when
// either is not a member name.
bool RelayMemberFileName(const char* name, char file[kMemberNameBytes + 1]);
bool RelayMemberNameOfFile(const char* file, char name[kMemberNameBytes + 1]);

// Reads DIR/c for every channel c below `channels`; a problem with a file is a
// line on `err`. `strict`: one problem fails the whole read (nullptr); else the
// file is left out. Files whose names start with '.' are skipped.
RelayMemberTable* RelayReadMembers(const char* dir, int channels, FILE* err, bool strict);
const RelayMemberKey* RelayFindMemberKey(const RelayMemberTable& table, int channel,
                                         const char* name);

// The table the loop uses (nullptr: no members); read and changed only by the
// threads serving the channels, under the keyed channels' lock.
const RelayMemberTable* RelayMembersCurrent();
// Reads the table at the start (a line on `err` for what is wrong); false when
// it cannot be used. Then starts the thread that reads it again at each SIGHUP,
// which it blocks in the calling thread (call before any other thread starts).
bool RelayMembersStart(const char* dir, int channels, FILE* err, FILE* log);
void RelayMembersStop();
// Whether the relay was started with members (the reload thread runs).
bool RelayMembersOn();
// Asks the reload thread for a new reading (the console's "reload").
void RelayMembersReload();
// The loop's side: takes a table that the reload thread finished, if one is
// waiting; true when the table changed.
bool RelayMembersSwap();
// Sets the table directly (tests); takes ownership.
void RelayMembersSet(RelayMemberTable* table);

// --new-member: writes a fresh key for `name` into DIR/channel (created when
// missing) and prints the client's init.ini line 11 on `out`. 0, or 1 after a
// line on `err`.
int RelayNewMember(const char* dir, int channel, const char* name, FILE* out, FILE* err);
