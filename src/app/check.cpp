// The settings check: one table row per init.ini field, then what follows
// from the settings (format, band filter, devices, phonebook entries, radio).
#include "app/check.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sodium.h>

#include "app/check_probe.h"
#include "config/settings.h"
#include "directory/phonebook.h"
#include "dsp/filterbank.h"
#include "net/keyed.h"
#include "radio/radio.h"
#include "shared/escape.h"

namespace {

// Raised only in WarnWith and reset at the start of RunCheck, whose return value and closing line
// depend on it. A warning printed by another route would leave the result at 0.
int warnings = 0;
// What ReadSettings recorded while filling the global settings: the path, each line's text and the
// bits of the fields it took. The rows need both, since a setting's value alone can't tell a
// default from the same value written in the file.
SettingsSeen settingsSeen;
// The same kind of record from GetTelefonList. Its entries[n] belongs to listtelefon[n].
PhonebookSeen phonebookSeen;

// Holds one warning without its "where" prefix, terminator included; longer text is cut by
// vsnprintf. CheckOptional builds its list in a buffer of this size too.
constexpr size_t kWarningSize = 512;
// An escaped device name plus room for the quotes, or a number with its unit.
constexpr size_t kValueSize = EscapedSize(kDeviceNameSize) + 32;

// Every warning ends up here, so printing and counting can't drift apart. `where` is printed as it
// stands and never used as a format, so it may hold a percent sign.
void WarnWith(const char* where, const char* format, va_list args) {
  char text[kWarningSize];
  vsnprintf(text, sizeof text, format, args);
  printf("warning: %s%s\n", where, text);
  ++warnings;
}

// For warnings that name their own line and field, or that belong to no row of the table. The
// attribute makes the compiler check the arguments against the format.
__attribute__((format(printf, 1, 2))) void Warn(const char* format, ...) {
  va_list args;
  va_start(args, format);
  WarnWith("", format, args);
  va_end(args);
}

// How a setting is printed, and what the text of its field must look like.
enum class Shown { kText, kInteger, kPort, kReal, kFormat, kBand };

// Declared ahead because Judge takes a CheckRow and CheckRow holds a Judge.
struct CheckRow;
// Warnings beyond the field's form (range, meaning, what the host says);
// `raw` is the field's text, nullptr when the line has no such field.
using Judge = void (*)(const CheckRow& row, const char* raw);

// One init.ini field: where it is, its name as README.md and pttclient(5)
// give it (with the setting's own name), the setting and how it is judged.
struct CheckRow {
  // Counted from 1, as the warnings print it; settingsSeen.lines is indexed by line - 1.
  int line;
  // Counted from 1 as well. Field 3 is index 2 for SettingsField and bit 2 of the line's `taken`
  // mask.
  int field;
  const char* name;
  // Also fixes the type behind `value`: kInteger and kBand mean int32_t, kPort uint16_t, kReal
  // double, kFormat std::atomic<int32_t>, kText a terminated char array. A row whose kind doesn't
  // match its variable compiles, because the pointer is void, and then reads the wrong bytes.
  Shown shown;
  // Points at the global setting itself, so a row shows whatever ReadSettings left there, default
  // or not.
  const void* value;
  const char* unit;  // after a number; "" for none
  // Read only by CheckOptional, to list the trailing fields that the file really sets.
  bool optional;     // a trailing field added to the file's first form
  Judge judge;       // nullptr: the form of the field is all there is to judge
};

// A warning on the field of `row`: "init.ini line 3 field 1 (port PORT_prm): " and the text.
__attribute__((format(printf, 2, 3))) void WarnAt(const CheckRow& row, const char* format, ...) {
  // Room for the fixed words, both numbers and the row's name. A name too long for it would be
  // cut, not overrun.
  char where[96];
  snprintf(where, sizeof where, "init.ini line %d field %d (%s): ", row.line, row.field, row.name);
  va_list args;
  va_start(args, format);
  WarnWith(where, format, args);
  va_end(args);
}

// Valid only for rows shown as kInteger or kBand; the others point at a different type.
int32_t IntValue(const CheckRow& row) { return *static_cast<const int32_t*>(row.value); }

// Shared by JudgeRate and CheckAudio, so that a rate outside the list is reported once, by the
// row, and not again by the device probe.
bool IsRate(int32_t rate) { return rate == 16000 || rate == 44100 || rate == 48000; }

// Judges the setting, not the text, so it also covers a value that was read from leading digits:
// "48000Hz" draws the form warning, and whatever value it gave is tested here.
void JudgeRate(const CheckRow& row, const char*) {
  if (!IsRate(IntValue(row)))
    WarnAt(row, "%d Hz is not 16000, 44100 or 48000: the device set-up refuses it", IntValue(row));
}

void JudgeChannels(const CheckRow& row, const char*) {
  if (IntValue(row) != 1 && IntValue(row) != 2)
    WarnAt(row, "%d channels is not 1 or 2", IntValue(row));
}

// Tries the port on this host at the moment of the check, so the answer depends on what is running
// now.
void JudgeReceivePort(const CheckRow& row, const char*) {
  // Port 0 must not reach the probe: binding it asks the system for any free port, which would say
  // nothing about the setting. A text of 0 or 65536 gives 0 in the low 16 bits, and JudgeForm has
  // warned by then.
  if (PORT_prm == 0) return;  // outside the range: said already
  const int err = ProbePortFree(PORT_prm);
  if (err == 0) return;
  WarnAt(row, "%u cannot be bound on this host (%s): the client would exit with status 1",
         static_cast<unsigned>(PORT_prm), strerror(err));
}

// Looks at the field's text and not at RooT, because the warning has to show the number that was
// written. With no such field there is nothing to judge.
void JudgeFormat(const CheckRow& row, const char* raw) {
  if (raw == nullptr || IsFormatCode(AtoiRule(raw))) return;
  WarnAt(row, "%d is no transmit format: 22 (WAV_16000_G711) is used", AtoiRule(raw));
}

// Two separate cases: a text without the leading f, and a number after it that names no filter.
// JudgeForm stays silent on the first, so it is reported only here.
void JudgeBand(const CheckRow& row, const char* raw) {
  if (raw != nullptr && raw[0] != 'f') {
    char shown[EscapedSize(kSettingsLineSize)];
    WarnAt(row, "\"%s\" does not start with f: the line is ignored",
           Escaped(raw, shown, sizeof shown));
    return;
  }
  // Also reached when the field is absent; Filter8000 then holds its default. BandFilterMessage
  // returns nullptr for a number without a filter, and CheckFormat relies on the same answer.
  if (BandFilterMessage(Filter8000) == nullptr)
    WarnAt(row, "f%d is no band filter (f40, f34, f27, f24): f40 is used", Filter8000);
}

void JudgeNotNegative(const CheckRow& row, const char*) {
  if (IntValue(row) < 0) WarnAt(row, "%d is negative", IntValue(row));
}

// Only VOX reads the threshold.
void JudgeThreshold(const CheckRow& row, const char*) {
  // With VOX off the threshold has no effect, so no value of it is worth a warning. The upper
  // limit, 32767, is the largest signed 16-bit sample.
  if (VOX != 0 && (IntValue(row) < 1 || IntValue(row) > 32767))
    WarnAt(row, "%d is outside 1 to 32767: %s", IntValue(row),
           IntValue(row) < 1 ? "every block counts as speech" : "no block counts as speech");
}

void JudgeRadioDevice(const CheckRow& row, const char*) {
  const char* device = static_cast<const char*>(row.value);
  if (device[0] == '\0') return;
  char path[kDeviceNameSize];
  // The setting may differ from the path that is opened, so the probe and the warning both use the
  // path worked out here.
  RadioDevicePath(device, path, sizeof path);
  const int err = ProbeCharacterDevice(path);
  // Three outcomes: 0 is good, kNotCharacterDevice has its own wording, and anything else is a
  // negated errno, hence strerror(-err) below. ProbePortFree, in contrast, gives a positive errno.
  if (err == 0) return;
  char shown[EscapedSize(kDeviceNameSize)];
  WarnAt(row, "\"%s\" %s%s", Escaped(path, shown, sizeof shown),
         err == kNotCharacterDevice ? "is not a character device" : "cannot be used: ",
         err == kNotCharacterDevice ? "" : strerror(-err));
}

// An empty name means no key file is set, which is no problem. Otherwise the file is loaded just
// to learn whether it can be used; the key itself isn't kept.
void JudgeKeyFile(const CheckRow& row, const char*) {
  const char* path = static_cast<const char*>(row.value);
  if (path[0] == '\0') return;
  uint8_t key[kKeyBytes];
  const char* problem = KeyFileProblem(path, key);
  // Wiped before the result is looked at, so that both ways out leave no key on the stack. A plain
  // memset of a buffer that is not read again could be dropped by the compiler; sodium_memzero
  // isn't.
  sodium_memzero(key, sizeof key);
  if (problem == nullptr) return;
  char shown[EscapedSize(kDeviceNameSize)];
  WarnAt(row, "key file %s %s", Escaped(path, shown, sizeof shown), problem);
}

// The gateway duties need a transmitter to key.
void JudgeDuties(const CheckRow& row, const char* raw) {
  if (raw != nullptr && (pinPRM <= 0 || devicePRM[0] == '\0'))
    WarnAt(row, "line 10 keys no transmitter (no device or no pin): no identification, no courtesy tone");
}

// Every field of init.ini; a new trailing field is one more row.
const CheckRow kRows[] = {
    {1, 1, "device deviceIn", Shown::kText, deviceIn, "", false, nullptr},
    {1, 2, "rate IN_RATE", Shown::kInteger, &IN_RATE, "Hz", false, JudgeRate},
    {1, 3, "channels IN_CHANNELS", Shown::kInteger, &IN_CHANNELS, "", false, JudgeChannels},
    {1, 4, "buffer InBufferMs", Shown::kInteger, &InBufferMs, "ms", true, nullptr},
    {2, 1, "device deviceOut", Shown::kText, deviceOut, "", false, nullptr},
    {2, 2, "rate OUT_RATE", Shown::kInteger, &OUT_RATE, "Hz", false, JudgeRate},
    {2, 3, "channels OUT_CHANNELS", Shown::kInteger, &OUT_CHANNELS, "", false, JudgeChannels},
    {2, 4, "conceal ConcealLoss", Shown::kInteger, &ConcealLoss, "", true, nullptr},
    {2, 5, "adapt JitterAdapt", Shown::kInteger, &JitterAdapt, "", true, nullptr},
    {2, 6, "buffer OutBufferMs", Shown::kInteger, &OutBufferMs, "ms", true, nullptr},
    {3, 1, "port PORT_prm", Shown::kPort, &PORT_prm, "", false, JudgeReceivePort},
    {4, 1, "code RooT", Shown::kFormat, &RooT, "", false, JudgeFormat},
    {4, 2, "bitrate OpusBitrate", Shown::kInteger, &OpusBitrate, "kbit/s", true, nullptr},
    {4, 3, "loss OpusLoss", Shown::kInteger, &OpusLoss, "%", true, nullptr},
    {4, 4, "complexity OpusComplexity", Shown::kInteger, &OpusComplexity, "", true, nullptr},
    {5, 1, "gain MicUsildouble", Shown::kReal, &MicUsildouble, "", false, nullptr},
    {6, 1, "vox VOX", Shown::kInteger, &VOX, "", false, nullptr},
    {6, 2, "threshold IN_POROG", Shown::kInteger, &IN_POROG, "", false, JudgeThreshold},
    {6, 3, "hang VoxHang", Shown::kInteger, &VoxHang, "ms", true, nullptr},
    {7, 1, "fNN Filter8000", Shown::kBand, &Filter8000, "", false, JudgeBand},
    {8, 1, "ms PauseAfterTransmission", Shown::kInteger, &PauseAfterTransmission, "ms", false,
     JudgeNotNegative},
    {8, 2, "timeout TransmitTimeout", Shown::kInteger, &TransmitTimeout, "s", true, nullptr},
    {8, 3, "reset TransmitTimeoutReset", Shown::kInteger, &TransmitTimeoutReset, "s", true,
     nullptr},
    {9, 1, "pin pinPRD", Shown::kInteger, &pinPRD, "", false, nullptr},
    {9, 2, "button buttonPRD", Shown::kInteger, &buttonPRD, "", false, nullptr},
    {9, 3, "invert pinDINV", Shown::kInteger, &pinDINV, "", false, nullptr},
    {9, 4, "device devicePRD", Shown::kText, devicePRD, "", true, JudgeRadioDevice},
    {10, 1, "pin pinPRM", Shown::kInteger, &pinPRM, "", false, nullptr},
    {10, 2, "button buttonPRM", Shown::kInteger, &buttonPRM, "", false, nullptr},
    {10, 3, "invert pinMINV", Shown::kInteger, &pinMINV, "", false, nullptr},
    {10, 4, "device devicePRM", Shown::kText, devicePRM, "", true, JudgeRadioDevice},
    {10, 5, "call IdCall", Shown::kText, IdCall, "", true, JudgeDuties},
    {10, 6, "wpm IdWpm", Shown::kInteger, &IdWpm, "wpm", true, nullptr},
    {10, 7, "interval IdInterval", Shown::kReal, &IdInterval, "min", true, nullptr},
    {10, 8, "courtesy CourtesyMs", Shown::kInteger, &CourtesyMs, "ms", true, nullptr},
    {10, 9, "delay CourtesyDelayMs", Shown::kInteger, &CourtesyDelayMs, "ms", true, nullptr},
    {11, 1, "keyfile keyFile", Shown::kText, keyFile, "", true, JudgeKeyFile},
    {11, 2, "mode keyMode", Shown::kInteger, &keyMode, "", true, nullptr},
    {11, 3, "name keyName", Shown::kText, keyName, "", true, nullptr},
};

// Writes the setting in the form its kind calls for. `out` is a reference to the whole array, so
// sizeof gives its full size and not that of a pointer.
void ShowValue(const CheckRow& row, char (&out)[kValueSize]) {
  const char* space = row.unit[0] != '\0' ? " " : "";
  switch (row.shown) {
    case Shown::kText: {
      const char* text = static_cast<const char*>(row.value);
      char shown[EscapedSize(kDeviceNameSize)];
      // Printed without quotes, so an empty setting can't be mistaken for a device called (none).
      if (text[0] == '\0') {
        snprintf(out, sizeof out, "(none)");
      } else {
        snprintf(out, sizeof out, "\"%s\"", Escaped(text, shown, sizeof shown));
      }
      break;
    }
    case Shown::kInteger:
      snprintf(out, sizeof out, "%d%s%s", IntValue(row), space, row.unit);
      break;
    case Shown::kPort:
      snprintf(out, sizeof out, "%u",
               static_cast<unsigned>(*static_cast<const uint16_t*>(row.value)));
      break;
    case Shown::kReal:
      snprintf(out, sizeof out, "%g%s%s", *static_cast<const double*>(row.value), space, row.unit);
      break;
    case Shown::kFormat: {
      // Loaded once, so the number and the name printed beside it belong to the same value.
      const int32_t code = static_cast<const std::atomic<int32_t>*>(row.value)->load();
      snprintf(out, sizeof out, "%d %s", code, FormatName(code));
      break;
    }
    case Shown::kBand: snprintf(out, sizeof out, "f%d", IntValue(row)); break;
  }
}

// A number as written: blanks, a sign, digits (a decimal number for a real), blanks.
bool WholeNumber(const char* text, bool real) {
  // The parser leaves `end` at the first character it could not use. "48000 " stops at the blank,
  // which is then skipped, and passes; "48000Hz" stops at the H and fails.
  char* end = nullptr;
  if (real) {
    strtod(text, &end);
  } else {
    strtoll(text, &end, 10);
  }
  // No digits were found at all, as with an empty text or "abc". Without this test an empty text
  // would pass, since `end` is already at the terminator.
  if (end == text) return false;
  while (*end == ' ' || *end == '\t') ++end;
  return *end == '\0';
}

// What the field's text says beyond its value: text where a number belongs,
// a port outside 1-65535, a value the reader refused.
void JudgeForm(const CheckRow& row, const char* raw, bool taken) {
  char shown[EscapedSize(kSettingsLineSize)];
  const bool numeric = row.shown != Shown::kText;
  // The f of a band belongs to its form and is stepped over: "f27" is tested as "27".
  const char* number = row.shown == Shown::kBand && raw[0] == 'f' ? raw + 1 : raw;
  if (row.shown == Shown::kBand && raw[0] != 'f') return;  // the band judge says it
  // Comes before the `taken` test and returns, so a text that is no number gets this one warning
  // and not a second about its range.
  if (numeric && !WholeNumber(number, row.shown == Shown::kReal)) {
    WarnAt(row, "\"%s\" is not a number: read as %s", Escaped(raw, shown, sizeof shown),
           row.shown == Shown::kReal ? "its leading number or 0" : "its leading digits or 0");
    return;
  }
  if (!taken) {
    WarnAt(row, "%s refused (out of range): the default stands", Escaped(raw, shown, sizeof shown));
    return;
  }
  if (row.shown == Shown::kPort) {
    // Parsed again in a wider type, because PORT_prm has already lost the upper bits. 70000 is
    // reported as giving 4464, which is 70000 - 65536.
    const long long port = strtoll(raw, nullptr, 10);
    if (port < 1 || port > 65535)
      WarnAt(row, "%lld is outside 1 to 65535: the low 16 bits give %u", port,
             static_cast<unsigned>(static_cast<uint16_t>(port)));
  }
}

// Prints the row first and its warnings after it. JudgeForm must run before the row's judge:
// JudgeReceivePort keeps quiet about port 0 on the strength of that.
void CheckRowOf(const CheckRow& row) {
  const SettingsLineSeen& line = settingsSeen.lines[row.line - 1];
  char raw[kSettingsLineSize];
  // Present and taken are different things: a field can stand in the file and still be refused, in
  // which case the row shows "default" and JudgeForm says why.
  const bool present = line.read && SettingsField(line.text, row.field - 1, raw, sizeof raw);
  const bool taken = (line.taken >> (row.field - 1) & 1u) != 0;
  char value[kValueSize];
  ShowValue(row, value);
  printf("line %-2d field %d  %-28s %-22s %s\n", row.line, row.field, row.name, value,
         taken ? "file" : "default");
  // `raw` is filled only when the field is present, so JudgeForm is skipped otherwise and the
  // judge gets nullptr.
  if (present) JudgeForm(row, raw, taken);
  if (row.judge != nullptr) row.judge(row, present ? raw : nullptr);
}

// Reports how the file was split into lines, before any field is judged, since a shifted line
// explains odd values in the rows that follow. `position` is the line as the reader counts it,
// `fileLine` the line in the file.
void CheckLines() {
  for (int position = 1; position <= kSettingsLines; ++position) {
    const SettingsLineSeen& line = settingsSeen.lines[position - 1];
    // The rest of a cut line is taken as the next line, which matters only while there is a next
    // line to read. The last one gets the shorter warning.
    if (line.cut && position < kSettingsLines)
      Warn(
          "init.ini line %d is longer than the 126 characters read: the rest of the file's line %d "
          "is read as line %d and every later line shifts by one",
          position, line.fileLine, position + 1);
    else if (line.cut)
      Warn("init.ini line %d is longer than the 126 characters read", position);
    if (line.unterminated)
      Warn("init.ini line %d has no line feed at the end: it is not read", position);
  }
}

// Runs through the table even when no file was found: the defaults can also fail on this host, for
// instance a receive port that is in use.
void CheckSettings() {
  if (settingsSeen.path[0] == '\0') {
    puts("init.ini: not found in ./ or /root/vemor/: every setting is its default");
  } else {
    printf("init.ini: %s\n", settingsSeen.path);
  }
  CheckLines();
  for (const CheckRow& row : kRows) CheckRowOf(row);
}

// ---- What follows from the settings ----------------------------------------

void CheckAudio(AudioDirection direction) {
  const bool capture = direction == AudioDirection::kCapture;
  const char* device = capture ? deviceIn : deviceOut;
  const int32_t rate = capture ? IN_RATE : OUT_RATE;
  const int32_t channels = capture ? IN_CHANNELS : OUT_CHANNELS;
  const int line = capture ? 1 : 2;
  const char* side = capture ? "In" : "Out";
  const char* sideUpper = capture ? "IN" : "OUT";
  char shown[EscapedSize(kDeviceNameSize)];
  Escaped(device, shown, sizeof shown);
  printf("%s \"%s\" %d Hz %d channel%s\n", capture ? "capture " : "playback", shown, rate, channels,
         channels == 1 ? "" : "s");
  const AudioProbe probe = ProbeAudioDevice(direction, device, rate, channels);
  // A device that didn't open can't answer for format, rate or channels, so the check of this side
  // ends here. -EBUSY is worded apart because the client then waits instead of trying other
  // devices.
  if (probe.openError < 0) {
    Warn("init.ini line %d field 1 (device device%s): \"%s\" cannot be opened (%s)%s", line, side,
         shown, snd_strerror(probe.openError),
         probe.openError == -EBUSY ? ": another program holds it, the client waits for it"
                                   : ": the client tries hw:2,0, hw:3,0, hw:4,0 and hw:0,0");
    return;
  }
  if (!probe.formatAccepted)
    Warn(
        "init.ini line %d field 1 (device device%s): \"%s\" takes no interleaved signed 16-bit "
        "samples",
        line, side, shown);
  // Only a rate that JudgeRate accepted is reported as refused by the device; for any other the
  // row has already warned. The channel test below follows the same rule with JudgeChannels.
  if (!probe.rateAccepted && IsRate(rate))
    Warn(
        "init.ini line %d field 2 (rate %s_RATE): \"%s\" refuses %d Hz: the client tries 48000, "
        "then "
        "44100",
        line, sideUpper, shown, rate);
  if (!probe.channelsAccepted && (channels == 1 || channels == 2))
    Warn(
        "init.ini line %d field 3 (channels %s_CHANNELS): \"%s\" refuses %d channels: the client "
        "tries %d",
        line, sideUpper, shown, channels, channels == 1 ? 2 : 1);
}

void CheckFormat() {
  const int32_t code = RooT;
  printf("transmit format %d %s\n", code, FormatName(code));
  // nullptr stands for an unknown filter number; the text of f40 is then printed, in line with
  // what JudgeBand says is used.
  const char* band = BandFilterMessage(Filter8000);
  const bool eightKhz = code == 25 || code == 26 || code == 27;
  printf("band filter %s%s\n", band != nullptr ? band : BandFilterMessage(40),
         eightKhz ? "" : " (not used: the format is not an 8 kHz one)");
}

// `ip` is in network order, as s_addr wants it. The array reference keeps sizeof text at
// INET_ADDRSTRLEN.
void Dotted(uint32_t ip, char (&text)[INET_ADDRSTRLEN]) {
  struct in_addr address;
  address.s_addr = ip;
  inet_ntop(AF_INET, &address, text, sizeof text);
}

// Checks the address and port as written in the phonebook, which the numbers in listtelefon no
// longer show. It stops at the first problem, so an entry draws at most one warning here.
void CheckEntryFields(const PhoneEntrySeen& seen) {
  if (seen.form != 4) return;
  char shown[EscapedSize(kIpField)];
  struct in_addr address;
  if (inet_aton(seen.ip, &address) == 0) {
    Warn("phonebook.txt line %d field 1 (address): \"%s\" is not an IPv4 address", seen.line,
         Escaped(seen.ip, shown, sizeof shown));
    return;
  }
  if (!WholeNumber(seen.port, false)) {
    Warn(
        "phonebook.txt line %d field 2 (port): \"%s\" is not a number: read as its leading "
        "digits or 0",
        seen.line, Escaped(seen.port, shown, sizeof shown));
    return;
  }
  const long long port = strtoll(seen.port, nullptr, 10);
  if (port < 1 || port > 65535)
    Warn(
        "phonebook.txt line %d field 2 (port): %lld is outside 1 to 65535: the low 16 bits give %u",
        seen.line, port, static_cast<unsigned>(static_cast<uint16_t>(port)));
}

// Shows an entry as it will be used. The number is put together again from its parts: channel 2
// with mail index 15 prints as 2000015.
void PrintEntry(int n) {
  const PhoneEntry& e = listtelefon[n];
  const PhoneEntrySeen& seen = phonebookSeen.entries[n];
  uint32_t ip = 0;
  uint16_t port = 0;
  // Fills in the server to use, which for an entry without an address of its own is not in `e`.
  // The remark after the port tells which case it was.
  EntryServer(n, ip, port);
  char dotted[INET_ADDRSTRLEN], name[EscapedSize(sizeof e.name)];
  Dotted(ip, dotted);
  // Added to the base port for the port that is sent to: base port 5000 with a kanal_PRD of 9
  // gives 5009. The sum is kept to 16 bits.
  const int32_t kanal = KanalOf(e.mailIndex, e.pchannel);
  printf(
      "entry %d line %d: %d%06d \"%s\" server %s base port %u%s kanal_PRD %d kanal_Secret %u "
      "sends to port %u\n",
      n, seen.line, e.pchannel, e.mailIndex, Escaped(e.name, name, sizeof name), dotted,
      static_cast<unsigned>(port),
      e.ip != 0 ? ""
      : n == 0  ? " (built-in)"
                : " (entry 0's)",
      kanal, static_cast<unsigned>(SecretOf(e.mailIndex)),
      static_cast<unsigned>(static_cast<uint16_t>(port + kanal)));
  CheckEntryFields(seen);
}

// A line that is no entry, unless it is blank or a remark starting with '#'.
void CheckRejected() {
  // The count can run past the array, which holds kRejectedSeen lines, so the loop is held to the
  // lines that were stored.
  const int recorded =
      phonebookSeen.rejectedCount < kRejectedSeen ? phonebookSeen.rejectedCount : kRejectedSeen;
  for (int i = 0; i < recorded; ++i) {
    const auto& r = phonebookSeen.rejected[i];
    const char* text = r.text + strspn(r.text, " \t");
    if (text[0] == '\0' || text[0] == '#') continue;
    char shown[EscapedSize(kRejectedTextSize)];
    Warn(
        "phonebook.txt line %d: \"%s\" is no entry (NUMBER=NAME or ADDRESS:PORT:NUMBER=NAME, "
        "NUMBER seven digits, the first 1 to 8): skipped",
        r.line, Escaped(r.text, shown, sizeof shown));
  }
  // Lines count from 1, so 0 here and in unreadLine means that there was no such line.
  if (phonebookSeen.beyondLine != 0)
    Warn("phonebook.txt line %d: more than %d entries: this line and later ones cannot be selected",
         phonebookSeen.beyondLine, kMaxPhoneEntries);
  if (phonebookSeen.unreadLine != 0)
    Warn("phonebook.txt line %d has no line feed at the end: it is not read",
         phonebookSeen.unreadLine);
}

void CheckPhonebook() {
  // Without a file there are no lines to report on, so the built-in server is described and the
  // rest is skipped.
  if (phonebookSeen.path[0] == '\0') {
    char dotted[INET_ADDRSTRLEN];
    Dotted(IPservera, dotted);
    printf(
        "phonebook.txt: not found in ./ or /root/vemor/: mail index 1 on channel 1 (kanal_PRD 9) "
        "at the built-in server %s base port %u\n",
        dotted, static_cast<unsigned>(PORT_prd.load()));
    return;
  }
  printf("phonebook.txt: %s, %d entries\n", phonebookSeen.path, KolListTelefon);
  for (int n = 0; n < KolListTelefon; ++n) PrintEntry(n);
  CheckRejected();
}

// init.ini line 12 against the phonebook just read.
void CheckMonitors() {
  if (MonitorListCount == 0) return;
  printf("monitored channels: hold %d s, the current entry at priority %d\n", MonitorHoldS,
         CurrentPriority);
  if (keyFile[0] != '\0')
    printf("monitored channels keyed with line 11's key, a session each\n");
  for (int i = 0; i < MonitorListCount; ++i) {
    const MonitorSetting& m = MonitorList[i];
    // Entries count from 0: with three in the phonebook, 0 to 2 are valid and 3 draws the warning.
    // The test must come before listtelefon is indexed.
    if (m.entry >= KolListTelefon) {
      Warn("init.ini line 12: no phonebook entry %d: not monitored", m.entry);
      continue;
    }
    const PhoneEntry& e = listtelefon[m.entry];
    printf("monitor entry %d priority %d kanal_PRD %d\n", m.entry, m.priority,
           KanalOf(e.mailIndex, e.pchannel));
  }
}

void CheckRadioPlan(const RadioPlan& plan) {
  constexpr const char* kSides[kRadioSides] = {"PRD", "PRM"};
  for (int side = 0; side < kRadioSides; ++side) {
    const RadioSideUse& use = plan.sides[side];
    if (!use.named) continue;
    const int line = side == kRadioPrd ? 9 : 10;
    printf("radio %s \"%s\" %s pin %d button %d active %s\n", kSides[side], plan.shown,
           plan.kind == RadioKind::kCm108 ? "CM108" : "GPIO", use.pin, use.button,
           use.invert != 0 ? "low" : "high");
    if (use.pinRefused)
      Warn("init.ini line %d field 1 (pin %s): %d is not a CM108 GPIO (1 to %d): not used", line,
           side == kRadioPrd ? "pinPRD" : "pinPRM", use.pin, kCm108Pins);
    if (use.buttonRefused)
      Warn("init.ini line %d field 2 (button %s): %d is not a CM108 button (1 to %d): not used",
           line, side == kRadioPrd ? "buttonPRD" : "buttonPRM", use.button, kCm108Buttons);
  }
}

void CheckRadio() {
  const RadioSideSettings sides[kRadioSides] = {{pinPRD, buttonPRD, pinDINV, devicePRD},
                                                {pinPRM, buttonPRM, pinMINV, devicePRM}};
  RadioPlan plans[kRadioSides];
  const int count = PlanRadio(sides, plans);
  if (count == 0) puts("radio none (lines 9 and 10 name no device)");
  for (int i = 0; i < count; ++i) CheckRadioPlan(plans[i]);
}

void CheckOptional() {
  char list[kWarningSize] = {};
  size_t used = 0;
  for (const CheckRow& row : kRows) {
    const bool taken = (settingsSeen.lines[row.line - 1].taken >> (row.field - 1) & 1u) != 0;
    // Once `used` has reached the size the list is full. Going on would make sizeof list - used
    // wrap around to a huge size.
    if (!row.optional || !taken || used >= sizeof list) continue;
    char value[kValueSize];
    ShowValue(row, value);
    // snprintf returns the length it wanted, not what it wrote. With 500 used, an item of 40 makes
    // 540: the list is cut at 511 characters, still terminated, and the test above stops further
    // items.
    used +=
        static_cast<size_t>(snprintf(list + used, sizeof list - used, "%sline %d field %d %s %s",
                                     used == 0 ? "" : "; ", row.line, row.field, row.name, value));
  }
  printf("optional fields in use: %s\n", used == 0 ? "none" : list);
}

}  // namespace

// Returns 0 without warnings and 1 with any, however many. Both files are read before anything is
// judged, because judges look at settings of other lines.
int RunCheck() {
  warnings = 0;
  puts("pttclient --check: init.ini and phonebook.txt read as at start");
  ReadSettings(&settingsSeen);
  GetTelefonList(&phonebookSeen);
  CheckSettings();
  CheckFormat();
  CheckAudio(AudioDirection::kCapture);
  CheckAudio(AudioDirection::kPlayback);
  CheckPhonebook();
  CheckMonitors();
  CheckRadio();
  CheckOptional();
  if (warnings == 0) {
    puts("no warnings");
  } else {
    printf("%d warning%s\n", warnings, warnings == 1 ? "" : "s");
  }
  return warnings == 0 ? 0 : 1;
}
