// Installer settings: built-in defaults, overwritten once from init.ini at start.
#pragma once
#include <atomic>
#include <cstdint>
#include <cstdio>

constexpr int kDeviceNameSize = 128;  // 127 characters and the terminator

extern char deviceIn[kDeviceNameSize];
extern int32_t IN_RATE;       // [Hz]
extern int32_t IN_CHANNELS;
extern char deviceOut[kDeviceNameSize];
extern int32_t OUT_RATE;      // [Hz]
extern int32_t OUT_CHANNELS;
extern int32_t ConcealLoss;  // loss concealment of the playing slots: nonzero on
// Playback line, field 5: nonzero adapts each sender's start threshold to the
// arrival jitter and trims a queue that a delay spike left too long; 0 keeps
// the fixed threshold of one frame.
extern int32_t JitterAdapt;
// Device buffers [ms], line 1 field 4 (capture) and line 2 field 6 (playback):
// the same time at every rate. 0: the buffer of the device set-up's own frame count.
extern int32_t InBufferMs;
extern int32_t OutBufferMs;
extern uint16_t PORT_prm;     // local UDP port
extern std::atomic<int32_t> RooT;  // transmit format; the receive thread changes it on command
// The Opus format (code 28), line 4 fields 2 to 4: bitrate [kbit/s], the loss
// the encoder's in-band FEC expects [%] (0: no FEC) and the encoder's
// complexity (0 to 10; 5 costs a board about half of what 10 does).
extern int32_t OpusBitrate;
extern int32_t OpusLoss;
extern int32_t OpusComplexity;
constexpr int32_t kOpusBitrateMin = 6, kOpusBitrateMax = 64, kOpusBitrateDefault = 24;
constexpr int32_t kOpusLossMax = 100, kOpusLossDefault = 10;
constexpr int32_t kOpusComplexityMax = 10, kOpusComplexityDefault = 5;
extern double MicUsildouble;  // microphone gain ceiling
extern double maxMic;         // current microphone gain (capture thread after start)
extern int32_t onUsilMic;     // gain control on
extern int32_t VOX;
extern int32_t IN_POROG;      // VOX threshold [16-bit sample units]
extern int32_t VoxHang;       // [ms] VOX keeps transmitting this long below the threshold; 0: per block
extern int32_t Filter8000;    // band filter of the 8 kHz formats: 24, 27, 34 or 40
extern int32_t PauseAfterTransmission;  // [ms]
extern int32_t TransmitTimeout;  // [s] longest transmission; 0: no limit
// [s] the radio key's time-out timer starts again only after the key has been
// off this long; after a time-out the key stays off until the remote audio has
// been quiet this long.
extern int32_t TransmitTimeoutReset;
// The accepted ranges of the optional trailing fields; a value outside is
// refused with a line and the default stands.
constexpr int32_t kVoxHangMaxMs = 10000;
constexpr int32_t kTransmitTimeoutMaxS = 3600;
constexpr int32_t kTimeoutResetMinS = 1;
constexpr int32_t kTimeoutResetMaxS = 60;
constexpr int32_t kTimeoutResetDefaultS = 3;
constexpr int32_t kDeviceBufferMinMs = 40;  // two blocks
constexpr int32_t kDeviceBufferMaxMs = 200;
// Radio lines: transmit side (line 9) and receive side (line 10). A side acts
// only when it names its device; a pin or button of 0 or less is not used.
extern int32_t pinPRD, buttonPRD, pinDINV;
extern int32_t pinPRM, buttonPRM, pinMINV;
extern char devicePRD[kDeviceNameSize];  // GPIO chip or CM108 HID device; empty: none
extern char devicePRM[kDeviceNameSize];
// Gateway duties, line 10 fields 5 to 9, for a transmitter keyed by line 10.
// They are off in a file whose line 10 has no field 5; with it, the fields
// not given take their defaults.
constexpr int kIdCallSize = 11;  // 10 characters and the terminator
extern char IdCall[kIdCallSize];  // call sign sent in Morse code; empty: no identification
extern int32_t IdWpm;             // [words a minute] PARIS timing
extern double IdInterval;         // [min] between identifications while transmissions go on
extern int32_t CourtesyMs;        // [ms] courtesy tone after each remote spurt; 0: none
extern int32_t CourtesyDelayMs;   // [ms] from the spurt's end to the courtesy tone
constexpr int32_t kCourtesyDefaultMs = 150;
constexpr int32_t kCourtesyMaxMs = 1000;
constexpr int32_t kCourtesyDelayMaxMs = 5000;
constexpr double kIdIntervalDefault = 10.0;
constexpr double kIdIntervalMin = 0.05;
constexpr double kIdIntervalMax = 60.0;
extern std::atomic<int32_t> VISIBLE_MAX;  // peak display, toggled by the console
// Keyed channels (line 11): the key file, empty for the open wire, and its
// mode, 1 "authenticate" or 2 "encrypt" (the default).
extern char keyFile[kDeviceNameSize];
extern int32_t keyMode;
// Monitored channels (line 12): "ENTRY:PRIORITY;" per phonebook entry, "c:PRIORITY;"
// for the current entry's priority, and a plain number, the hold [s] after a
// monitored channel's voice during which talk goes to it (0: never).
constexpr int kMaxMonitors = 8;
constexpr int32_t kMonitorPriorityMin = 1, kMonitorPriorityMax = 99;
constexpr int32_t kCurrentPriorityDefault = kMonitorPriorityMax + 1;  // above every monitor
constexpr int32_t kMonitorHoldDefaultS = 10, kMonitorHoldMaxS = 3600;
struct MonitorSetting {
  int32_t entry;
  int32_t priority;
};
extern MonitorSetting MonitorList[kMaxMonitors];
extern int32_t MonitorListCount;
extern int32_t CurrentPriority;
extern int32_t MonitorHoldS;

// Field 3: the member name the hello carries on a relay with a key per member;
// empty: the hello names nobody (the channel's key).
constexpr int kKeyNameSize = 17;  // 16 characters and the terminator
extern char keyName[kKeyNameSize];

// Whether `code` is a transmit format; the same numbers are the voice packet types.
bool IsFormatCode(int32_t code);
// The printed name of a format code, e.g. "WAV_8000_G711"; nullptr for other codes.
const char* FormatName(int32_t code);

constexpr int kSettingsLines = 12;     // positions read from init.ini
constexpr int kSettingsLineSize = 128;  // one read takes at most 126 characters
constexpr int kSettingsPathSize = 32;

// What the reader saw on one position, for `pttclient --check`: the check
// reports this record instead of reading the file a second time.
struct SettingsLineSeen {
  bool read = false;          // a line fed this position
  int fileLine = 0;           // the line of the file it came from (1-based)
  bool cut = false;           // the line went on beyond the characters read: the rest fed the next position
  bool unterminated = false;  // a last line without its line feed, not read
  char text[kSettingsLineSize] = {};  // as read
  uint32_t taken = 0;         // bit n: field n + 1 set its setting
};
struct SettingsSeen {
  char path[kSettingsPathSize] = {};  // the file read; empty: none was found
  SettingsLineSeen lines[kSettingsLines];
};

// Reads "./init.ini", else "/root/vemor/init.ini", over the current values.
void ReadSettings();
// The same, recording what it read into `seen`.
void ReadSettings(SettingsSeen* seen);
// The positional reader itself, on an open file.
void ReadSettingsFrom(FILE* file);
void ReadSettingsFrom(FILE* file, SettingsSeen* seen);
// Copies field `index` (0-based) of an init.ini line into `out`, as the reader
// splits it; false when the field's ';' is missing.
bool SettingsField(const char* line, int index, char* out, size_t capacity);
// Puts every setting back to its built-in default (tests only).
void ResetSettings();

// The conversions of the file: leading text as a C atoi/atof would read it,
// without undefined behaviour for numbers out of range (low 32 bits are kept).
int32_t AtoiRule(const char* text);
double AtofRule(const char* text);
