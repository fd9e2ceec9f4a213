// The recorder's folder: file names, the daily index, repair after a crash,
// retention and the recent transmissions. Runs on the recorder's thread (and,
// for the page's list, the HTTP threads under gRecentLock).
#include "record/store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

namespace {

constexpr int kRecent = 512;  // transmissions the page can list
constexpr int64_t kDayMs = 86400000;

// Set by RecordOpenFolder; the other functions reach files relative to this descriptor, so they
// stay in the folder that was opened even if its path is renamed.
int gDir = -1;
RecordConfig gConfig;
std::mutex gRecentLock;
RecordEntry gRecent[kRecent];
// Counts every entry ever added, not those held; modulo kRecent it is the next slot, so the 513th
// entry overwrites slot 0.
uint64_t gRecentCount = 0;

tm Utc(int64_t ms) {
  const time_t t = static_cast<time_t>(ms / 1000);
  tm u{};
  gmtime_r(&t, &u);
  return u;
}

// "2026-12-18T03:15:00.123Z"
void IsoTime(int64_t ms, char out[48]) {
  const tm u = Utc(ms);
  snprintf(out, 48, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", u.tm_year + 1900, u.tm_mon + 1,
           u.tm_mday, u.tm_hour, u.tm_min, u.tm_sec, static_cast<int>(ms % 1000));
}

void IndexName(int64_t ms, char out[48]) {
  const tm u = Utc(ms);
  snprintf(out, 48, "%04d-%02d-%02d.jsonl", u.tm_year + 1900, u.tm_mon + 1, u.tm_mday);
}

bool Digits(const char* p, int n) {
  // Stops at the first other character, the terminator included, so a short name is not read past
  // its end. The chained name checks depend on this and on their order.
  for (int i = 0; i < n; ++i)
    if (p[i] < '0' || p[i] > '9') return false;
  return true;
}

// Also the set the sscanf patterns below accept for a talker, and none of it needs escaping in
// JSON or separates folders in a path.
bool NameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

// "YYYYMMDD-HHMMSS.mmm-cC-TALKER" followed by `suffix`.
bool RecordingName(const char* name, const char* suffix) {
  if (strlen(name) >= kRecordFileBytes + 5) return false;
  if (!Digits(name, 8) || name[8] != '-' || !Digits(name + 9, 6) || name[15] != '.' ||
      !Digits(name + 16, 3) || strncmp(name + 19, "-c", 2) != 0)
    return false;
  // 8 date digits, '-', 6 time digits, '.', 3 millisecond digits and "-c" make 21.
  const char* p = name + 21;
  // Counting goes on to a fourth digit so that a four-digit channel is refused. Up to 999 still
  // passes here; RecordRenderRecent checks the real range.
  int digits = 0;
  while (digits < 4 && p[digits] >= '0' && p[digits] <= '9') ++digits;
  if (digits < 1 || digits > 3 || p[digits] != '-') return false;
  p += digits + 1;
  int talker = 0;
  while (NameChar(p[talker])) ++talker;
  // The suffix has to be all that remains, so an unfinished ".opus.part" file does not pass as
  // ".opus" and is neither listed nor served.
  return talker >= 1 && talker < kRecordTalkerBytes && strcmp(p + talker, suffix) == 0;
}

bool IndexFileName(const char* name) {
  return Digits(name, 4) && name[4] == '-' && Digits(name + 5, 2) && name[7] == '-' &&
         Digits(name + 8, 2) && strcmp(name + 10, ".jsonl") == 0;
}

// [ms] UTC of a recording's or an index file's name.
int64_t NameTimeMs(const char* name) {
  // Reading the time from the name keeps order and age independent of file dates, which copying
  // can change. An index file yields midnight UTC of its day, its time fields staying zero. The
  // name must already have passed one of the two pattern checks.
  tm u{};
  int ms = 0;
  if (IndexFileName(name)) {
    sscanf(name, "%4d-%2d-%2d", &u.tm_year, &u.tm_mon, &u.tm_mday);
  } else {
    sscanf(name, "%4d%2d%2d-%2d%2d%2d.%3d", &u.tm_year, &u.tm_mon, &u.tm_mday, &u.tm_hour,
           &u.tm_min, &u.tm_sec, &ms);
  }
  u.tm_year -= 1900;
  u.tm_mon -= 1;
  return static_cast<int64_t>(timegm(&u)) * 1000 + ms;
}

void IndexLine(const RecordEntry& e, char* out, size_t size) {
  char start[48];
  IsoTime(e.startMs, start);
  // ParseIndexLine matches this text literally, so key order and spacing have to change in both
  // places. The strings go in unescaped, which works because talkers consist of NameChar
  // characters and file names add only dots.
  snprintf(out, size,
           "{\"channel\":%d,\"talker\":\"%s\",\"sender\":%u,\"start\":\"%s\",\"duration_ms\":%" PRId64
           ",\"file\":\"%s\",\"bytes\":%" PRId64 ",\"peak\":%d%s}\n",
           e.channel, e.talker, e.sender, start, e.durationMs, e.file, e.bytes, e.peak,
           e.repaired ? ",\"repaired\":true" : "");
}

bool ParseIndexLine(const char* line, RecordEntry& e) {
  char start[32];
  unsigned sender = 0;
  long long duration = 0, bytes = 0;
  e = RecordEntry{};
  // All 8 fields must convert, so a line cut off before its peak is skipped. The file name is
  // checked as well, since it is later looked up in the folder.
  if (sscanf(line,
             "{\"channel\":%d,\"talker\":\"%32[A-Za-z0-9_-]\",\"sender\":%u,\"start\":\"%31[^\"]\","
             "\"duration_ms\":%lld,\"file\":\"%95[^\"]\",\"bytes\":%lld,\"peak\":%d",
             &e.channel, e.talker, &sender, start, &duration, e.file, &bytes, &e.peak) != 8 ||
      !RecordingName(e.file, ".opus"))
    return false;
  e.sender = static_cast<uint16_t>(sender);
  // The start comes from the file name; the text in `start` is only read past.
  e.startMs = NameTimeMs(e.file);
  e.durationMs = duration;
  e.bytes = bytes;
  e.repaired = strstr(line, "\"repaired\":true") != nullptr;
  return true;
}

void AddRecent(const RecordEntry& e) {
  std::lock_guard<std::mutex> hold(gRecentLock);
  gRecent[gRecentCount % kRecent] = e;
  ++gRecentCount;
}

// The entry keeps its slot, because the ring's order depends on position; RecordRenderRecent
// passes over flagged ones.
void MarkRemoved(const char* file) {
  std::lock_guard<std::mutex> hold(gRecentLock);
  for (RecordEntry& e : gRecent)
    if (strcmp(e.file, file) == 0) e.removed = true;
}

void AppendIndex(const RecordEntry& e) {
  char name[48], line[512];
  // The start picks the day, so a transmission running over midnight UTC is listed under the day
  // it began.
  IndexName(e.startMs, name);
  IndexLine(e, line, sizeof line);
  const int fd = openat(gDir, name, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  const size_t n = strlen(line);
  const bool written = fd >= 0 && write(fd, line, n) == static_cast<ssize_t>(n);
  if (fd >= 0 && close(fd) != 0) gRecordCounts.indexFailed.fetch_add(1);
  if (!written) gRecordCounts.indexFailed.fetch_add(1);
}

// `bytes` is -1 for an index file, which is how RecordPrune tells the two kinds apart.
struct Found {
  std::string name;
  int64_t bytes;
};

// Recordings (and, with `indexes`, index files) of the folder, oldest first.
std::vector<Found> List(bool indexes) {
  std::vector<Found> found;
  // A fresh descriptor, because fdopendir takes it over and closedir closes it, while gDir has to
  // stay open.
  const int fd = openat(gDir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* dir = fd >= 0 ? fdopendir(fd) : nullptr;
  if (dir == nullptr) {
    if (fd >= 0) close(fd);
    return found;
  }
  while (const dirent* d = readdir(dir)) {
    const bool recording = RecordingName(d->d_name, ".opus");
    if (!recording && !(indexes && IndexFileName(d->d_name))) continue;
    struct stat st{};
    if (fstatat(gDir, d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    found.push_back(Found{d->d_name, recording ? static_cast<int64_t>(st.st_size) : -1});
  }
  closedir(dir);
  std::sort(found.begin(), found.end(),
            [](const Found& a, const Found& b) { return NameTimeMs(a.name.c_str()) < NameTimeMs(b.name.c_str()); });
  return found;
}

// The Ogg pages of a file: the length of its whole pages, the granule
// position of the last one and the pre-skip of its Opus head.
struct Pages {
  int64_t whole = 0;
  int count = 0;
  int64_t granule = 0;
  int preSkip = 0;
};

Pages ReadPages(int fd) {
  Pages p;
  uint8_t header[27 + 255];
  for (;;) {
    // Ends at the first page that is missing, cut or not Ogg; `p` then describes the whole pages
    // before it.
    if (pread(fd, header, 27, p.whole) != 27 || memcmp(header, "OggS", 4) != 0) return p;
    const int segments = header[26];
    if (pread(fd, header + 27, static_cast<size_t>(segments), p.whole + 27) != segments) return p;
    int64_t body = 0;
    // The segment table gives the body's length: sizes 255, 255 and 10 make 520 bytes, and the
    // page 27 + 3 + 520 = 550.
    for (int i = 0; i < segments; ++i) body += header[27 + i];
    struct stat st{};
    if (fstat(fd, &st) != 0 || p.whole + 27 + segments + body > st.st_size) return p;
    if (p.count == 0) {
      uint8_t head[19];
      if (pread(fd, head, sizeof head, p.whole + 27 + segments) == sizeof head &&
          memcmp(head, "OpusHead", 8) == 0)
        p.preSkip = head[10] | head[11] << 8;
    }
    int64_t granule = 0;
    // Stored little-endian from byte 6, so the highest byte is shifted in first.
    for (int i = 7; i >= 0; --i) granule = granule << 8 | header[6 + i];
    // -1 marks a page on which no packet ends; the last known position then stands.
    if (granule >= 0) p.granule = granule;
    p.whole += 27 + segments + body;
    ++p.count;
  }
}

// One unfinished recording: kept up to its last whole page when that holds audio.
bool RepairOne(const char* part) {
  const int fd = openat(gDir, part, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  const Pages p = ReadPages(fd);
  // The first two pages are taken up by the Opus head and tags, so audio needs a third page and a
  // position beyond the pre-skip.
  const bool audio = p.count > 2 && p.granule > p.preSkip;
  const bool cut = audio && ftruncate(fd, p.whole) == 0;
  close(fd);
  RecordEntry e{};
  const size_t length = strlen(part) - strlen(".part");
  if (!cut || length >= sizeof e.file) return false;
  memcpy(e.file, part, length);
  e.file[length] = '\0';
  // Renamed after the cut, so the final name does not appear on a file with a torn last page.
  if (renameat(gDir, part, gDir, e.file) != 0) return false;
  unsigned sender = 0;
  sscanf(e.file + 21, "%d-%32[A-Za-z0-9_-]", &e.channel, e.talker);
  // A name like "s12", as TalkerName makes when there is no other, gives the sender back as 12;
  // where no digits follow the 's' it stays 0.
  if (e.talker[0] == 's') sscanf(e.talker + 1, "%u", &sender);
  e.sender = static_cast<uint16_t>(sender);
  e.startMs = NameTimeMs(e.file);
  // Granule positions count 48 kHz samples: 96312 with a pre-skip of 312 is 96000 / 48 = 2000 ms.
  e.durationMs = (p.granule - p.preSkip) / 48;
  e.bytes = p.whole;
  e.peak = -1;
  e.repaired = true;
  AppendIndex(e);
  return true;
}

}  // namespace

void RecordCleanName(const char* in, char* out, int size) {
  int n = 0;
  // "Van 4/B" becomes "Van4B". A name without usable characters comes out empty, and TalkerName
  // then falls back to the sender id.
  for (const char* p = in; *p != '\0' && n < size - 1; ++p)
    if (NameChar(*p)) out[n++] = *p;
  out[n] = '\0';
}

void RecordFileName(RecordEntry& e) {
  const tm u = Utc(e.startMs);
  snprintf(e.file, sizeof e.file, "%04d%02d%02d-%02d%02d%02d.%03d-c%d-%s.opus", u.tm_year + 1900,
           u.tm_mon + 1, u.tm_mday, u.tm_hour, u.tm_min, u.tm_sec,
           static_cast<int>(e.startMs % 1000), e.channel, e.talker);
}

int RecordCreatePart(const RecordEntry& e) {
  char part[kRecordFileBytes + 8];
  snprintf(part, sizeof part, "%s.part", e.file);
  // The ".part" name keeps an unfinished file out of lists and requests until RecordComplete
  // renames it, and lets RecordRepair find it after a crash.
  return openat(gDir, part, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
}

void RecordRemovePart(const RecordEntry& e) {
  char part[kRecordFileBytes + 8];
  snprintf(part, sizeof part, "%s.part", e.file);
  unlinkat(gDir, part, 0);
}

void RecordComplete(const RecordEntry& e) {
  char part[kRecordFileBytes + 8];
  snprintf(part, sizeof part, "%s.part", e.file);
  // Finish has closed the file by now. The index line follows the rename, so none is written for a
  // file that did not get its final name.
  if (renameat(gDir, part, gDir, e.file) != 0) {
    gRecordCounts.diskFailed.fetch_add(1);
    gRecordCounts.lastError.store(errno);
    unlinkat(gDir, part, 0);
    return;
  }
  AppendIndex(e);
  AddRecent(e);
  gRecordCounts.recordings.fetch_add(1);
  gRecordCounts.files.fetch_add(1);
  const int64_t bytes = gRecordCounts.bytes.fetch_add(e.bytes) + e.bytes;
  if (gConfig.maxBytes > 0 && bytes > gConfig.maxBytes) RecordPrune(e.startMs + e.durationMs);
}

bool RecordOpenFolder(const RecordConfig& config) {
  gConfig = config;
  // The result is ignored because the folder may well exist already; the open below decides.
  mkdir(config.dir, 0755);
  if (gDir >= 0) close(gDir);
  gDir = open(config.dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (gDir < 0 || faccessat(gDir, ".", W_OK, AT_EACCESS) != 0) {
    fprintf(stderr, "pttrelay: cannot record in %s: %s\n", config.dir, strerror(errno));
    return false;
  }
  return true;
}

void RecordRepair(FILE* log) {
  const int fd = openat(gDir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* dir = fd >= 0 ? fdopendir(fd) : nullptr;
  if (dir == nullptr) {
    if (fd >= 0) close(fd);
    return;
  }
  // Names are collected first, since renaming and removing during readdir could make it miss or
  // repeat entries.
  std::vector<std::string> parts;
  while (const dirent* d = readdir(dir))
    if (RecordingName(d->d_name, ".opus.part")) parts.push_back(d->d_name);
  closedir(dir);
  for (const std::string& part : parts) {
    const bool kept = RepairOne(part.c_str());
    if (!kept) unlinkat(gDir, part.c_str(), 0);
    (kept ? gRecordCounts.repaired : gRecordCounts.discarded).fetch_add(1);
    fprintf(log, "record: unfinished %s %s\n", part.c_str(), kept ? "repaired" : "removed");
  }
}

void RecordPrune(int64_t nowMs) {
  const std::vector<Found> found = List(gConfig.keepDays > 0);
  int64_t total = 0, files = 0;
  for (const Found& f : found)
    if (f.bytes >= 0) {
      total += f.bytes;
      ++files;
    }
  // INT64_MIN makes no file old when there is no age limit.
  const int64_t oldest = gConfig.keepDays > 0 ? nowMs - gConfig.keepDays * kDayMs : INT64_MIN;
  for (const Found& f : found) {
    const bool recording = f.bytes >= 0;
    // An index goes with the day it covers: after its last recording's day.
    const int64_t endMs = NameTimeMs(f.name.c_str()) + (recording ? 0 : kDayMs);
    const bool old = endMs < oldest;
    // `total` shrinks as the loop goes from oldest to newest: with 4, 3 and 5 MB and a limit of 9
    // MB, only the first goes, leaving 8.
    const bool over = recording && gConfig.maxBytes > 0 && total > gConfig.maxBytes;
    if (!old && !over) continue;
    // A recording that could not be removed stays in the totals, so a size limit still exceeded
    // takes the next one instead.
    if (unlinkat(gDir, f.name.c_str(), 0) != 0 || !recording) continue;
    total -= f.bytes;
    --files;
    gRecordCounts.removed.fetch_add(1);
    MarkRemoved(f.name.c_str());
  }
  gRecordCounts.files.store(files);
  gRecordCounts.bytes.store(total);
}

void RecordLoadRecent(int64_t nowMs) {
  // Yesterday before today, so that the newest entries come last in the ring; reading both keeps
  // the list from starting over at midnight UTC.
  for (const int64_t day : {nowMs - kDayMs, nowMs}) {
    char name[48];
    IndexName(day, name);
    const int fd = openat(gDir, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    FILE* in = fd >= 0 ? fdopen(fd, "r") : nullptr;
    if (in == nullptr) {
      if (fd >= 0) close(fd);
      continue;
    }
    char line[512];
    RecordEntry e;
    while (fgets(line, sizeof line, in) != nullptr)
      if (ParseIndexLine(line, e)) {
        // Index lines outlive the recordings that retention removed.
        e.removed = faccessat(gDir, e.file, F_OK, 0) != 0;
        AddRecent(e);
      }
    fclose(in);
  }
}

bool RecordFileNameValid(const char* name) {
  return RecordingName(name, ".opus") || IndexFileName(name);
}

int RecordOpenFile(const char* name, int64_t* size) {
  // RecordOn comes first: once it is true, RecordStart has already opened gDir.
  if (!RecordOn() || !RecordFileNameValid(name)) return -1;
  const int fd = openat(gDir, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  struct stat st{};
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (fd >= 0) close(fd);
    return -1;
  }
  *size = st.st_size;
  return fd;
}

void RecordRenderRecent(std::string& out, int perChannel) {
  out = "{\"recorded\":[";
  bool any = false;
  for (int c = 0; c < kRelayMaxChannels; ++c)
    if (gRecordChannel[c]) {
      if (any) out += ',';
      out += std::to_string(c);
      any = true;
    }
  out += "],\"transmissions\":[";
  int shown[kRelayMaxChannels] = {};
  any = false;
  std::lock_guard<std::mutex> hold(gRecentLock);
  const uint64_t kept = std::min<uint64_t>(gRecentCount, kRecent);
  for (uint64_t i = 0; i < kept; ++i) {
    // Walks back from the newest: with gRecentCount at 514 the slots are 1, 0, 511 and so on.
    const RecordEntry& e = gRecent[(gRecentCount - 1 - i) % kRecent];
    // The order matters: the range test guards the index into `shown`, and the count rises only
    // for entries that get that far.
    if (e.removed || e.channel < 0 || e.channel >= kRelayMaxChannels ||
        shown[e.channel]++ >= perChannel)
      continue;
    char line[512];
    IndexLine(e, line, sizeof line);
    line[strlen(line) - 1] = '\0';  // the newline
    if (any) out += ',';
    out += line;
    any = true;
  }
  out += "]}\n";
}

void RecordRenderMetrics(std::string& out) {
  // Also keeps gConfig from being read here before RecordStart has filled it.
  if (!RecordOn()) return;
  const RecordCounts& c = gRecordCounts;
  struct Figure {
    const char* name;
    const char* type;
    const char* help;
    long long value;
  };
  const Figure figures[] = {
      {"pttrelay_record_transmissions_total", "counter", "Transmissions recorded",
       static_cast<long long>(c.recordings.load())},
      {"pttrelay_record_frames_total", "counter", "Voice datagrams recorded",
       static_cast<long long>(c.frames.load())},
      {"pttrelay_record_queue_dropped_total", "counter",
       "Voice datagrams not recorded: the recorder's queue was full",
       static_cast<long long>(c.queueDropped.load())},
      {"pttrelay_record_busy_dropped_total", "counter",
       "Voice datagrams not recorded: too many talkers at once",
       static_cast<long long>(c.busyDropped.load())},
      {"pttrelay_record_disk_failed_total", "counter",
       "Transmissions not recorded: a write failed (disk full, file size limit)",
       static_cast<long long>(c.diskFailed.load())},
      {"pttrelay_record_index_failed_total", "counter", "Index lines that could not be written",
       static_cast<long long>(c.indexFailed.load())},
      {"pttrelay_record_removed_total", "counter", "Recordings removed by retention",
       static_cast<long long>(c.removed.load())},
      {"pttrelay_record_repaired_total", "counter", "Unfinished recordings repaired at start",
       static_cast<long long>(c.repaired.load())},
      {"pttrelay_record_discarded_total", "counter", "Unfinished recordings removed at start",
       static_cast<long long>(c.discarded.load())},
      {"pttrelay_record_files", "gauge", "Recordings kept", static_cast<long long>(c.files.load())},
      {"pttrelay_record_bytes", "gauge", "Bytes of the recordings kept",
       static_cast<long long>(c.bytes.load())},
      {"pttrelay_record_keep_days", "gauge", "Days recordings are kept (0: no limit)",
       static_cast<long long>(gConfig.keepDays)},
      {"pttrelay_record_max_bytes", "gauge", "Bytes recordings may take (0: no limit)",
       static_cast<long long>(gConfig.maxBytes)},
  };
  char text[256];
  for (const Figure& f : figures) {
    snprintf(text, sizeof text, "# HELP %s %s\n# TYPE %s %s\n%s %lld\n", f.name, f.help, f.name,
             f.type, f.name, f.value);
    out += text;
  }
}
