// The phonebook, the own identity and the destination of everything sent.
#pragma once
#include <atomic>
#include <cstdint>
#include <cstdio>

#pragma pack(push, 1)
struct PhoneEntry {
  uint32_t ip;        // server address, network byte order; 0: none
  uint16_t port;      // server base port; 0: none
  uint8_t pchannel;   // channel digit 1 .. 8
  int32_t mailIndex;  // the other six digits of the subscriber number
  char name[128];
};
#pragma pack(pop)

constexpr int kMaxPhoneEntries = 100;
// Slot 100 is a spare that every valid line after the 100th is parsed into.
extern PhoneEntry listtelefon[kMaxPhoneEntries + 1];
extern int32_t KolListTelefon;

// A long-form line may end with its entry's alternate relays: a tab, then
// ADDRESS:PORT[,ADDRESS:PORT]... (up to kMaxAlternates). A tail that is no such list stays
// part of the name.
constexpr int kMaxAlternates = 3;
struct PhoneAlternates {
  int count;
  struct {
    uint32_t ip;    // network byte order
    uint16_t port;  // base port
  } relay[kMaxAlternates];
};
extern PhoneAlternates listalternates[kMaxPhoneEntries + 1];
// Cuts the alternates off a long-form name field into `out` (count 0: none).
void CutAlternates(char* name, PhoneAlternates& out);

struct Identity {
  std::atomic<int32_t> MailIndex;
  std::atomic<int32_t> PChannel;  // 0: on no channel
};
extern Identity MySave;

// The destination; the console writes these, every sending thread reads them.
extern std::atomic<uint32_t> IPservera;  // network byte order
extern std::atomic<uint16_t> PORT_prd;   // server base port, host order
extern std::atomic<int32_t> kanal_PRD;   // channel number; 0 when PChannel is 0
extern std::atomic<uint16_t> kanal_Secret;  // private-group id

// Field buffer sizes of ReadLineIpPortTelefonName.
constexpr int kIpField = 24, kPortField = 16, kNumberField = 16, kNameField = 256;

// Splits one phonebook line (changed in place) into its fields.
// Returns 4 for a valid long form, 2 for a valid short form, 0 otherwise.
int32_t ReadLineIpPortTelefonName(char* line, char* ip, char* port, char* number, char* name);

// What the phonebook reader saw, for `pttclient --check`.
struct PhoneEntrySeen {
  int line = 0;         // line of the file (1-based)
  int32_t form = 0;     // 4: long form, 2: short form
  char ip[kIpField] = {};      // the address and port texts as written
  char port[kPortField] = {};
};
constexpr int kRejectedSeen = 16;  // rejected lines recorded; the rest only counted
constexpr int kRejectedTextSize = 48;
struct PhonebookSeen {
  char path[40] = {};  // the file read; empty: none was found
  PhoneEntrySeen entries[kMaxPhoneEntries];
  int rejectedCount = 0;  // lines that are no entry, remarks and blank lines included
  struct {
    int line;
    char text[kRejectedTextSize];  // the start of the line, without its line end
  } rejected[kRejectedSeen] = {};
  int beyondLine = 0;      // first valid line after the 100th entry; 0: none
  int unreadLine = 0;      // a last line without its line feed, not read; 0: none
};

// Sets the built-in identity, then loads the phonebook and makes entry 0 current.
void GetTelefonList();
// The same, recording what it read into `seen`.
void GetTelefonList(PhonebookSeen* seen);
// The same on an open file (nullptr: no phonebook).
void GetTelefonListFrom(FILE* file);
void GetTelefonListFrom(FILE* file, PhonebookSeen* seen);
// The server of entry n as a selection makes it current: its own address
// and port, each else entry 0's (else the built-in server's).
void EntryServer(int n, uint32_t& ip, uint16_t& port);
// The channel number and private-group id of a subscriber.
int32_t KanalOf(int32_t mailIndex, int32_t pchannel);
uint16_t SecretOf(int32_t mailIndex);
// Makes entry n current, sending the leave and join packets.
void SetNewServer(int n);
void CalcKanal();
void PrintStatus();

// Puts the phonebook and identity back to program start (tests only).
void ResetDirectory();
