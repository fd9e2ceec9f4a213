// Loading the phonebook, deriving the channel and switching between entries.
#include "directory/phonebook.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>

#include "config/settings.h"
#include "config/textfile.h"
#include "net/failover.h"
#include "net/packet.h"
#include "shared/clock.h"
#include "shared/escape.h"

#ifndef PTT_DEFAULT_SERVER
#define PTT_DEFAULT_SERVER "127.0.0.1"
#endif

PhoneEntry listtelefon[kMaxPhoneEntries + 1];
PhoneAlternates listalternates[kMaxPhoneEntries + 1];
int32_t KolListTelefon = 0;
Identity MySave{{0}, {0}};
std::atomic<uint32_t> IPservera{0};
std::atomic<uint16_t> PORT_prd{16000};
std::atomic<int32_t> kanal_PRD{0};
std::atomic<uint16_t> kanal_Secret{0};

namespace {

constexpr int kReadBuffer = 1024;  // one read takes at most 1022 characters
// A hundred entries with room to spare; the rest of a longer file is not read.
constexpr size_t kFileLimit = 65536;
constexpr uint16_t kDefaultPort = 16000;

// Whether entry 0 brings its own server. Its address may be written out as
// 0.0.0.0 (any source), which is stored as 0 like an address that is missing.
bool entryZeroHasServer = false;

// Copies [begin, end) into out, cut to capacity - 1 characters.
void CopyField(const char* begin, const char* end, char* out, size_t capacity) {
  size_t length = static_cast<size_t>(end - begin);
  if (length > capacity - 1) length = capacity - 1;
  memcpy(out, begin, length);
  out[length] = '\0';
}

bool ValidNumber(const char* number) {
  if (strlen(number) != 7 || number[0] < '1' || number[0] > '8') return false;
  for (int i = 1; i < 7; ++i)
    if (number[i] < '0' || number[i] > '9') return false;
  return true;
}

// An address that inet_addr turns into 255.255.255.255 only because it is
// not an address must not make the entry broadcast and hear anyone.
bool Converts(const char* ip) {
  struct in_addr address;
  return inet_aton(ip, &address) != 0;
}

// The server of a short-form entry: entry 0's, or the built-in one when entry 0 has none.
void FallbackServer(uint32_t& ip, uint16_t& port) {
  const PhoneEntry& zero = listtelefon[0];
  const bool own = entryZeroHasServer || zero.ip != 0;
  ip = own ? zero.ip : inet_addr(PTT_DEFAULT_SERVER);
  port = own || zero.port != 0 ? zero.port : kDefaultPort;
}

void Dotted(uint32_t ip, char (&text)[INET_ADDRSTRLEN]) {
  struct in_addr address;
  address.s_addr = ip;
  inet_ntop(AF_INET, &address, text, sizeof text);
}

// The line that names an address which did not convert and the server used instead.
void SayNoAddress(int lineNumber, const char* ip) {
  uint32_t server = 0;
  uint16_t port = 0;
  FallbackServer(server, port);
  char dotted[INET_ADDRSTRLEN];
  Dotted(server, dotted);
  char text[EscapedSize(kIpField)];
  printf("phonebook.txt line %d: \"%s\" is not an IPv4 address, the entry uses %s %s\n",
         lineNumber, Escaped(ip, text, sizeof text),
         entryZeroHasServer ? "the first entry's server" : "the default server", dotted);
}

// Returns whether the entry has a server of its own.
bool FillEntry(PhoneEntry& entry, int32_t form, const char* ip, const char* port,
               const char* number, const char* name) {
  snprintf(entry.name, sizeof entry.name, "%s", name);
  entry.pchannel = static_cast<uint8_t>(number[0] - '0');
  entry.mailIndex = AtoiRule(number + 1);
  const bool own = form == 4 && Converts(ip);
  entry.ip = own ? inet_addr(ip) : 0;
  entry.port = own ? static_cast<uint16_t>(AtoiRule(port)) : 0;
  return own;
}

void MakeEntryZeroCurrent() {
  uint32_t ip = 0;
  uint16_t port = 0;
  FallbackServer(ip, port);
  const PhoneEntry& e = listtelefon[0];
  IPservera = ip;
  PORT_prd = port;
  MySave.PChannel = e.pchannel;
  MySave.MailIndex = e.mailIndex;
  CalcKanal();
  FailoverSelect(0, MonotonicMs());
  PrintStatus();
}

// One "ADDRESS:PORT" of an alternates list, [begin, end); false when it is none.
bool ParseRelay(const char* begin, const char* end, uint32_t& ip, uint16_t& port) {
  char text[kIpField + kPortField];
  if (end - begin >= static_cast<long>(sizeof text)) return false;
  memcpy(text, begin, static_cast<size_t>(end - begin));
  text[end - begin] = '\0';
  char* colon = strchr(text, ':');
  if (colon == nullptr) return false;
  *colon = '\0';
  char* stop = nullptr;
  const long p = strtol(colon + 1, &stop, 10);
  in_addr a{};
  if (*stop != '\0' || p < 1 || p > 65535 || inet_aton(text, &a) == 0) return false;
  ip = a.s_addr;
  port = static_cast<uint16_t>(p);
  return true;
}

// A line that is no entry (its line end already cut), recorded up to kRejectedSeen.
void NoteRejected(PhonebookSeen& seen, int lineNumber, const char* line) {
  if (seen.rejectedCount < kRejectedSeen) {
    auto& r = seen.rejected[seen.rejectedCount];
    r.line = lineNumber;
    snprintf(r.text, sizeof r.text, "%.*s", kRejectedTextSize - 1, line);
  }
  ++seen.rejectedCount;
}

void NoteEntry(PhonebookSeen& seen, int lineNumber, int32_t form, const char* ip,
               const char* port) {
  if (KolListTelefon >= kMaxPhoneEntries) {
    if (seen.beyondLine == 0) seen.beyondLine = lineNumber;
    return;
  }
  PhoneEntrySeen& e = seen.entries[KolListTelefon];
  e.line = lineNumber;
  e.form = form;
  snprintf(e.ip, sizeof e.ip, "%s", ip);
  snprintf(e.port, sizeof e.port, "%s", port);
}

}  // namespace

void CutAlternates(char* name, PhoneAlternates& out) {
  out.count = 0;
  char* tab = strrchr(name, '\t');
  if (tab == nullptr) return;
  PhoneAlternates found{};
  for (const char* at = tab + 1;;) {
    const char* comma = strchr(at, ',');
    const char* end = comma != nullptr ? comma : at + strlen(at);
    if (found.count == kMaxAlternates ||
        !ParseRelay(at, end, found.relay[found.count].ip, found.relay[found.count].port))
      return;
    ++found.count;
    if (comma == nullptr) break;
    at = comma + 1;
  }
  out = found;
  *tab = '\0';
}

int32_t ReadLineIpPortTelefonName(char* line, char* ip, char* port, char* number, char* name) {
  line[strcspn(line, "\r\n")] = '\0';
  int32_t form = 0;
  if (char* colon1 = strchr(line, ':')) {
    CopyField(line, colon1, ip, kIpField);
    char* colon2 = strchr(colon1 + 1, ':');
    if (colon2 == nullptr) return 0;
    CopyField(colon1 + 1, colon2, port, kPortField);
    char* equals = strchr(colon2 + 1, '=');
    if (equals == nullptr) return 0;
    CopyField(colon2 + 1, equals, number, kNumberField);
    CopyField(equals + 1, equals + 1 + strlen(equals + 1), name, kNameField);
    form = 4;
  } else if (char* equals = strchr(line, '=')) {
    CopyField(line, equals, number, kNumberField);
    CopyField(equals + 1, equals + 1 + strlen(equals + 1), name, kNameField);
    form = 2;
  }
  return (form != 0 && ValidNumber(number)) ? form : 0;
}

int32_t KanalOf(int32_t mailIndex, int32_t pchannel) {
  return pchannel == 0 ? 0 : (mailIndex & 15) * 8 + pchannel;
}

uint16_t SecretOf(int32_t mailIndex) {
  return static_cast<uint16_t>(static_cast<uint32_t>(mailIndex) >> 4);
}

void CalcKanal() {
  const int32_t mail = MySave.MailIndex;
  kanal_PRD = KanalOf(mail, MySave.PChannel);
  kanal_Secret = SecretOf(mail);
}

void PrintStatus() {
  char dotted[INET_ADDRSTRLEN];
  Dotted(IPservera, dotted);
  printf("MailIndex = %d PChannel = %d   kanal_PRD = %d kanal_Secret = %d   port = %d   IP = %s\n",
         MySave.MailIndex.load(), MySave.PChannel.load(), kanal_PRD.load(),
         static_cast<int>(kanal_Secret.load()), static_cast<int>(PORT_prd.load()), dotted);
}

void GetTelefonListFrom(FILE* file) { GetTelefonListFrom(file, nullptr); }

void GetTelefonListFrom(FILE* file, PhonebookSeen* seen) {
  IPservera = inet_addr(PTT_DEFAULT_SERVER);
  MySave.MailIndex = 1;
  MySave.PChannel = 1;
  CalcKanal();
  PrintStatus();
  if (file == nullptr) return;

  KolListTelefon = 0;
  int lineNumber = 1;  // a line longer than one read keeps its number for every piece
  for (;;) {
    char line[kReadBuffer];
    // A read that reaches the end of the file is not used: neither is a last
    // line without its line feed.
    const bool got = fgets(line, kReadBuffer - 1, file) != nullptr;
    if (!got || feof(file)) {
      if (got && seen != nullptr && line[0] != '\0') seen->unreadLine = lineNumber;
      break;
    }
    const int thisLine = lineNumber;
    if (strchr(line, '\n') != nullptr) ++lineNumber;
    char ip[kIpField] = {}, port[kPortField] = {}, number[kNumberField] = {}, name[kNameField] = {};
    const int32_t form = ReadLineIpPortTelefonName(line, ip, port, number, name);
    if (form != 2 && form != 4) {
      if (seen != nullptr) NoteRejected(*seen, thisLine, line);
      continue;
    }
    if (seen != nullptr) NoteEntry(*seen, thisLine, form, ip, port);
    listalternates[KolListTelefon].count = 0;
    if (form == 4) CutAlternates(name, listalternates[KolListTelefon]);
    const bool own = FillEntry(listtelefon[KolListTelefon], form, ip, port, number, name);
    if (KolListTelefon == 0) entryZeroHasServer = own;
    if (form == 4 && !own && KolListTelefon < kMaxPhoneEntries)
      SayNoAddress(thisLine, ip);
    if (KolListTelefon < kMaxPhoneEntries) ++KolListTelefon;
  }
  if (KolListTelefon > 0) MakeEntryZeroCurrent();
}

void GetTelefonList() { GetTelefonList(nullptr); }

void GetTelefonList(PhonebookSeen* seen) {
  static char text[kFileLimit];
  const char* const places[] = {"./phonebook.txt", "/root/vemor/phonebook.txt"};
  FILE* file = nullptr;
  for (const char* path : places) {
    file = OpenTextFile(path, text, sizeof text);
    if (file == nullptr) continue;
    if (seen != nullptr) snprintf(seen->path, sizeof seen->path, "%s", path);
    break;
  }
  GetTelefonListFrom(file, seen);
  if (file != nullptr) fclose(file);
}

void EntryServer(int n, uint32_t& ip, uint16_t& port) {
  FallbackServer(ip, port);
  const PhoneEntry& entry = listtelefon[n];
  if (entry.ip != 0) ip = entry.ip;
  if (entry.port != 0) port = entry.port;
}

void SetNewServer(int n) {
  LeaveChannel();
  const PhoneEntry& entry = listtelefon[n];
  MySave.MailIndex = entry.mailIndex;
  MySave.PChannel = entry.pchannel;
  uint32_t ip = 0;
  uint16_t port = 0;
  EntryServer(n, ip, port);
  IPservera = ip;
  PORT_prd = port;
  CalcKanal();
  FailoverSelect(n, MonotonicMs());
  JoinChannel();
}

void ResetDirectory() {
  memset(listtelefon, 0, sizeof listtelefon);
  memset(listalternates, 0, sizeof listalternates);
  KolListTelefon = 0;
  entryZeroHasServer = false;
  MySave.MailIndex = 0;
  MySave.PChannel = 0;
  IPservera = 0;
  PORT_prd = 16000;
  kanal_PRD = 0;
  kanal_Secret = 0;
}
