// The relay's recorder: every transmission of the recorded channels as an Ogg
// Opus file, a daily index, retention, and what the status page serves of them.
// The loop only copies each voice datagram into a bounded queue sized at start
// (RecordVoice); a thread of its own decodes, encodes and writes, so relaying
// never waits on a disk. A full queue or a full disk costs recording, never relaying.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>

#include "core/relay.h"

struct RecordConfig {
  const char* dir = nullptr;          // --record DIR; nullptr: no recorder
  bool channel[kRelayMaxChannels] = {};  // --record-channels; all when none is named
  bool anyNamed = false;
  bool keyed[kRelayMaxChannels] = {};  // --record-keyed: keyed channels that may be recorded
  int keepDays = 0;                    // --record-keep; 0: no age limit
  int64_t maxBytes = 0;                // --record-max-mb in bytes; 0: no size limit
  bool optionGiven = false;            // any --record* option
};

// One --record* option: 0 when `arg` is none of them, 1 when `value` was
// taken, -1 after a line on `err`.
int RecordArgument(const char* arg, const char* value, RecordConfig& config, FILE* err);
// False, after a line on `err`, for --record-* options without --record.
bool RecordConsistent(const RecordConfig& config, FILE* err);
// The options' lines of the usage text.
extern const char kRecordUsage[];

// Before the loop runs: repairs what a crash left unfinished in the folder,
// applies retention, marks the channels recorded (a keyed channel, as
// `keyed(channel)` says, only when --record-keyed names it) and starts the
// thread. False, after a line on standard error, when the folder cannot be
// used. Its other lines go to `log`.
bool RecordStart(const RecordConfig& config, int channels, bool (*keyed)(int), FILE* log);
// After the loop: the queue's frames written, every file finished, the thread ended.
void RecordStop();

// Loop side: the channels recorded, fixed before the loop runs.
extern bool gRecordChannel[kRelayMaxChannels];
void RecordPush(int channel, uint16_t sender, const uint8_t* data, int length, int64_t nowMs);
// A voice datagram as received (opened, on a keyed channel) from `sender`;
// never waits, never allocates.
inline void RecordVoice(int channel, uint16_t sender, const uint8_t* data, int length,
                        int64_t nowMs) {
  if (gRecordChannel[channel]) RecordPush(channel, sender, data, length, nowMs);
}

// The talker's name in file names and the index: a function that writes the
// name of `sender` on `channel` into `out` (at most `size` bytes, terminated)
// and returns true, or false for none; the sender id "sN" stands in then.
// Called on the recorder's thread at the start of each transmission.
using RecordNameFn = bool (*)(int channel, uint16_t sender, char* out, int size);
void RecordSetNames(RecordNameFn names);

// Status page side (any thread). Whether the recorder runs, and whether it records `channel`.
bool RecordOn();
// {"recorded":[channels],"transmissions":[recent ones, newest first]} of at
// most `perChannel` transmissions a channel.
void RecordRenderRecent(std::string& out, int perChannel);
// The recorder's figures in Prometheus text, appended.
void RecordRenderMetrics(std::string& out);
// Whether `name` is a recording's or an index's file name as the recorder
// writes them (nothing else of a request ever reaches the file system).
bool RecordFileNameValid(const char* name);
// A Range header ("bytes=A-B", "bytes=A-", "bytes=-N") over a file of `size`
// bytes: 1 with the first and last byte asked for, 0 for the whole file (no
// header, or one of another form or of several ranges), -1 when it asks for
// nothing the file has.
int RecordParseRange(const char* header, int64_t size, int64_t* first, int64_t* last);
// The recorder's answers of the status page's server: /api/recordings and
// /recordings/NAME (the recordings and the daily index files, byte ranges
// answered). False when `url` is none of them; else *result is the MHD_Result.
struct MHD_Connection;
bool RecordAnswer(MHD_Connection* connection, const char* url, int* result);
// Opens a recording or index file of the folder by such a name, read-only;
// its descriptor and size, or -1.
int RecordOpenFile(const char* name, int64_t* size);
