// Member keys: the folder per channel, the reload thread and the hand-over to the loop.
#include "keyed/members.h"

#include <dirent.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

// Loads the per-member keys into one sorted table and replaces that table while voice is being
// served. RelayReadMembers walks the channel folders through ReadChannel and sorts the result,
// which RelayFindMemberKey then searches in the same order. RelayMembersStart sets the first table
// and starts the reload thread, which builds a new table at a SIGHUP, publishes it in `incoming`
// and waits. RelayMembersSwap installs it, parks the old one in `retired` and clears `incoming`,
// and only then does the thread free the old table.
constexpr int kProblemLines = 10;  // a reload names at most this many files, then counts

// The sort and the binary search both depend on this one order: the channel decides first, so "z9"
// on channel 2 comes before "a1" on channel 3, and strcmp orders names within a channel.
bool KeyLess(const RelayMemberKey& a, const RelayMemberKey& b) {
  return a.channel != b.channel ? a.channel < b.channel : strcmp(a.name, b.name) < 0;
}

// The files of one channel's folder; false on a problem when `strict`.
bool ReadChannel(RelayMemberTable& table, const char* folder, int channel, FILE* err, bool strict,
                 int* problems) {
  DIR* d = opendir(folder);
  if (d == nullptr) return true;
  // Set before any file is read, so an empty folder also marks its channel as one with members. A
  // missing folder is no problem even when `strict`: the channel just stays unmarked.
  table.channel[channel] = true;
  bool ok = true;
  for (dirent* e = readdir(d); e != nullptr && ok; e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    RelayMemberKey k{};
    k.channel = static_cast<int16_t>(channel);
    char path[PATH_MAX];
    const bool fits = snprintf(path, sizeof path, "%s/%s", folder, e->d_name) <
                      static_cast<int>(sizeof path);
    const char* problem = !RelayMemberNameOfFile(e->d_name, k.name) || !fits
                              ? "is not named by a member name (1-16 letters, digits, - and _)"
                              : KeyFileProblem(path, k.key);
    if (problem == nullptr) {
      table.keys.push_back(k);
      sodium_memzero(k.key, sizeof k.key);
      continue;
    }
    if (++*problems <= kProblemLines) fprintf(err, "pttrelay: member file %s %s\n", path, problem);
    // A strict read ends through the loop condition rather than a return, so closedir still runs.
    ok = !strict;
  }
  closedir(d);
  return ok;
}

RelayMemberTable* current = nullptr;
// Handed from the reload thread to the loop: `incoming` is set by the thread
// and cleared by the loop once taken, which leaves the table it replaced in
// `retired` for the thread to free.
std::atomic<RelayMemberTable*> incoming{nullptr};
std::atomic<RelayMemberTable*> retired{nullptr};

// `dir` is kept as a pointer and read again at each reload, so the caller's string has to live
// until the thread is stopped.
struct Reloader {
  const char* dir = nullptr;
  int channels = 0;
  FILE* log = nullptr;
  std::thread thread;
  std::atomic<bool> stop{false};
  std::atomic<bool> on{false};
};
Reloader reloader;

void Reload() {
  // Without `strict` the read leaves bad files out and never returns nullptr, so the table is used
  // unchecked.
  RelayMemberTable* table = RelayReadMembers(reloader.dir, reloader.channels, reloader.log, false);
  fprintf(reloader.log, "members reloaded: %zu member keys\n", table->keys.size());
  fflush(reloader.log);
  incoming.store(table, std::memory_order_release);
  // Waiting here keeps one table at most in transit: a second SIGHUP stays pending until the loop
  // has taken this one. Once `incoming` is null, `retired` already holds the replaced table, which
  // no longer serves as `current` and can be freed.
  while (incoming.load(std::memory_order_acquire) != nullptr &&
         !reloader.stop.load(std::memory_order_relaxed))
    usleep(5000);
  delete retired.exchange(nullptr, std::memory_order_acq_rel);
}

void ReloadThread() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGHUP);
  while (!reloader.stop.load(std::memory_order_relaxed)) {
    if (sigwaitinfo(&set, nullptr) != SIGHUP) continue;
    // RelayMembersStop uses the same signal to wake the thread, so `stop` is checked again before
    // the folders are read.
    if (!reloader.stop.load(std::memory_order_relaxed)) Reload();
  }
}

}  // namespace

RelayMemberTable::~RelayMemberTable() {
  if (!keys.empty()) sodium_memzero(keys.data(), keys.size() * sizeof(RelayMemberKey));
}

bool RelayMemberFileName(const char* name, char file[kMemberNameBytes + 1]) {
  if (!ValidMemberName(name)) return false;
  size_t i = 0;
  for (; name[i] != '\0'; ++i) file[i] = name[i] == '/' ? '_' : name[i];
  file[i] = '\0';
  return true;
}

bool RelayMemberNameOfFile(const char* file, char name[kMemberNameBytes + 1]) {
  size_t i = 0;
  for (; file[i] != '\0'; ++i) {
    // The length is checked before the write, which leaves the last byte of `name` for the
    // terminator. Mapping '_' to '/' undoes RelayMemberFileName: "unit/7" is stored as "unit_7"
    // and read back as "unit/7".
    if (i >= kMemberNameBytes || file[i] == '/') return false;
    name[i] = file[i] == '_' ? '/' : file[i];
  }
  name[i] = '\0';
  return ValidMemberName(name);
}

RelayMemberTable* RelayReadMembers(const char* dir, int channels, FILE* err, bool strict) {
  auto* table = new RelayMemberTable;
  int problems = 0;
  for (int c = 0; c < channels; ++c) {
    char folder[PATH_MAX];
    snprintf(folder, sizeof folder, "%s/%d", dir, c);
    if (ReadChannel(*table, folder, c, err, strict, &problems)) continue;
    delete table;
    return nullptr;
  }
  // With 13 bad files, 10 were named above and this line reports the other 3.
  if (problems > kProblemLines)
    fprintf(err, "pttrelay: %d more member files left out\n", problems - kProblemLines);
  std::sort(table->keys.begin(), table->keys.end(), KeyLess);
  return table;
}

const RelayMemberKey* RelayFindMemberKey(const RelayMemberTable& table, int channel,
                                         const char* name) {
  RelayMemberKey probe{};
  probe.channel = static_cast<int16_t>(channel);
  snprintf(probe.name, sizeof probe.name, "%s", name);
  const auto at = std::lower_bound(table.keys.begin(), table.keys.end(), probe, KeyLess);
  // lower_bound gives the first entry not below the probe, which may be another member's.
  // Comparing with the full `name` also rejects one that was cut to fit the probe.
  if (at == table.keys.end() || at->channel != channel || strcmp(at->name, name) != 0)
    return nullptr;
  return &*at;
}

const RelayMemberTable* RelayMembersCurrent() { return current; }

void RelayMembersSet(RelayMemberTable* table) {
  delete current;
  current = table;
}

bool RelayMembersStart(const char* dir, int channels, FILE* err, FILE* log) {
  RelayMemberTable* table = RelayReadMembers(dir, channels, err, true);
  if (table == nullptr) return false;
  if (std::none_of(table->channel, table->channel + channels, [](bool b) { return b; })) {
    fprintf(err, "pttrelay: --members %s holds no folder of channels 0-%d\n", dir, channels - 1);
    delete table;
    return false;
  }
  RelayMembersSet(table);
  // The thread takes SIGHUP alone and no other signal; every thread started later
  // inherits SIGHUP blocked.
  sigset_t all, hup, was;
  sigfillset(&all);
  sigemptyset(&hup);
  sigaddset(&hup, SIGHUP);
  // A new thread inherits its creator's mask, so everything is blocked before the thread is made
  // and the old mask is put back afterwards. sigwaitinfo needs SIGHUP blocked to receive it.
  pthread_sigmask(SIG_BLOCK, &all, &was);
  reloader.dir = dir;
  reloader.channels = channels;
  reloader.log = log;
  reloader.stop = false;
  reloader.thread = std::thread(ReloadThread);
  reloader.on = true;
  pthread_sigmask(SIG_SETMASK, &was, nullptr);
  pthread_sigmask(SIG_BLOCK, &hup, nullptr);
  atexit(RelayMembersStop);  // also on an early exit, the thread is ended before its object
  return true;
}

void RelayMembersStop() {
  if (!reloader.on) return;
  reloader.stop = true;
  // The signal is sent to this thread alone and stays pending if it is not waiting yet, so the
  // wake-up cannot be lost. A thread waiting in Reload sees `stop` instead.
  pthread_kill(reloader.thread.native_handle(), SIGHUP);
  reloader.thread.join();
  reloader.on = false;
  delete incoming.exchange(nullptr);
  delete retired.exchange(nullptr);
}

bool RelayMembersOn() { return reloader.on.load(std::memory_order_relaxed); }

void RelayMembersReload() {
  // Tested first because SIGHUP ends a process by default when nothing blocks or handles it.
  if (reloader.on) kill(getpid(), SIGHUP);
}

bool RelayMembersSwap() {
  RelayMemberTable* table = incoming.load(std::memory_order_acquire);
  if (table == nullptr) return false;
  // `retired` must be filled before `incoming` is cleared: the thread looks for the old table as
  // soon as it sees null, and would otherwise miss it.
  retired.store(current, std::memory_order_release);
  current = table;
  incoming.store(nullptr, std::memory_order_release);
  return true;
}

int RelayNewMember(const char* dir, int channel, const char* name, FILE* out, FILE* err) {
  char file[kMemberNameBytes + 1];
  if (!RelayMemberFileName(name, file)) {
    fprintf(err, "pttrelay: member name %s refused (1-16 letters, digits, - and /)\n", name);
    return 1;
  }
  char path[PATH_MAX];
  snprintf(path, sizeof path, "%s/%d", dir, channel);
  // An existing folder is the normal case from a channel's second member on.
  if (mkdir(path, 0700) != 0 && errno != EEXIST) {
    fprintf(err, "pttrelay: cannot create %s: %s\n", path, strerror(errno));
    return 1;
  }
  snprintf(path, sizeof path, "%s/%d/%s", dir, channel, file);
  const char* problem = KeyedInit() ? WriteNewKey(path) : "cannot be written: no libsodium";
  if (problem != nullptr) {
    fprintf(err, "pttrelay: member file %s %s\n", path, problem);
    return 1;
  }
  fprintf(out,
          "pttrelay: new member %s of channel %d, key in %s\n"
          "Copy that file to the member's board (mode 0600), e.g. as /etc/pttclient/%s.key,\n"
          "and make init.ini line 11:\n"
          "/etc/pttclient/%s.key;encrypt;%s;\n",
          name, channel, path, file, file, name);
  return 0;
}
