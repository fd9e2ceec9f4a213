// Inside the recorder: the folder, its file names, the index, retention, and
// the recent transmissions the page lists.
#pragma once
#include <atomic>
#include <cstdint>
#include <cstdio>

#include "record/record.h"

constexpr int kRecordTalkerBytes = 33;  // a talker's name in file names, terminator included
constexpr int kRecordFileBytes = 96;

// One transmission: what its index line says.
struct RecordEntry {
  int channel;
  uint16_t sender;
  char talker[kRecordTalkerBytes];
  int64_t startMs;     // [ms] UTC, since the epoch
  int64_t durationMs;  // [ms]
  char file[kRecordFileBytes];  // name in the folder
  int64_t bytes;
  int peak;            // largest |sample| of the decoded audio, 16-bit units; -1: unknown
  bool repaired;       // finished by a start after a crash
  bool removed;        // taken by retention since
};

struct RecordCounts {
  std::atomic<uint64_t> recordings{0}, frames{0};
  std::atomic<uint64_t> queueDropped{0};  // frames: the queue was full
  std::atomic<uint64_t> busyDropped{0};   // frames: every stream was busy
  std::atomic<uint64_t> diskFailed{0};    // transmissions lost to a write that failed
  std::atomic<uint64_t> indexFailed{0};   // index lines that could not be written
  std::atomic<uint64_t> removed{0};       // files taken by retention
  std::atomic<uint64_t> repaired{0}, discarded{0};  // unfinished files found at start
  std::atomic<int64_t> files{0}, bytes{0};  // recordings kept in the folder
  std::atomic<int> lastError{0};
};
extern RecordCounts gRecordCounts;

// False, after a line on standard error, when the folder cannot be written.
bool RecordOpenFolder(const RecordConfig& config);
// Unfinished files (NAME.opus.part) cut to their last whole page and indexed,
// or removed when no audio is left.
void RecordRepair(FILE* log);
// Removes the oldest recordings while one is older than --record-keep or all
// of them take more than --record-max-mb; `nowMs` UTC.
void RecordPrune(int64_t nowMs);
void RecordLoadRecent(int64_t nowMs);

// Keeps letters, digits, '_' and '-' of `in`, up to `size` - 1 of them.
void RecordCleanName(const char* in, char* out, int size);
// entry.file from its start, channel and talker.
void RecordFileName(RecordEntry& entry);
// Creates entry.file + ".part" for writing; the descriptor or -1.
int RecordCreatePart(const RecordEntry& entry);
void RecordRemovePart(const RecordEntry& entry);
// The part renamed, its index line appended, the page's list and retention told.
void RecordComplete(const RecordEntry& entry);
