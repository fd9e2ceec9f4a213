// The settings with their defaults and the positional init.ini reader.
#include "config/settings.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "config/textfile.h"
#include "net/keyed.h"
#include "radio/morse.h"

static_assert(kIdCallSize == kCallSignSize);

char deviceIn[kDeviceNameSize];
int32_t IN_RATE;
int32_t IN_CHANNELS;
char deviceOut[kDeviceNameSize];
int32_t OUT_RATE;
int32_t OUT_CHANNELS;
int32_t ConcealLoss;
int32_t JitterAdapt;
int32_t InBufferMs;
int32_t OutBufferMs;
uint16_t PORT_prm;
std::atomic<int32_t> RooT;
int32_t OpusBitrate;
int32_t OpusLoss;
int32_t OpusComplexity;
double MicUsildouble;
double maxMic;
int32_t onUsilMic;
int32_t VOX;
int32_t IN_POROG;
int32_t VoxHang;
int32_t Filter8000;
int32_t PauseAfterTransmission;
int32_t TransmitTimeout;
int32_t TransmitTimeoutReset;
int32_t pinPRD, buttonPRD, pinDINV;
int32_t pinPRM, buttonPRM, pinMINV;
char devicePRD[kDeviceNameSize];
char devicePRM[kDeviceNameSize];
char IdCall[kIdCallSize];
int32_t IdWpm;
double IdInterval;
int32_t CourtesyMs;
int32_t CourtesyDelayMs;
std::atomic<int32_t> VISIBLE_MAX;
char keyFile[kDeviceNameSize];
int32_t keyMode;
MonitorSetting MonitorList[kMaxMonitors];
int32_t MonitorListCount;
int32_t CurrentPriority;
int32_t MonitorHoldS;
char keyName[kKeyNameSize];

namespace {

constexpr int kPositions = kSettingsLines;
constexpr int kLineBuffer = kSettingsLineSize;
// Ten lines of at most 126 characters fit many times over.
constexpr size_t kFileLimit = 4096;

struct FormatEntry {
  int32_t code;
  const char* name;
};
constexpr FormatEntry kFormats[] = {
    {19, "16000_8"},     {21, "WAV_16000_16"}, {22, "WAV_16000_G711"},
    {25, "WAV_8000_16"}, {26, "WAV_8000_G711"}, {27, "WAV_8000_8"},
    {28, "OPUS_16000"},
};

// The fields of the position being read that set their settings (bit n: field n + 1).
uint32_t takenFields = 0;

// A field that sets its setting: split as SettingsField does, and noted.
bool Field(const char* line, int index, char* out, size_t capacity) {
  if (!SettingsField(line, index, out, capacity)) return false;
  takenFields |= 1u << index;
  return true;
}

bool IntField(const char* line, int index, int32_t& value) {
  char text[kLineBuffer];
  if (!Field(line, index, text, sizeof text)) return false;
  value = AtoiRule(text);
  return true;
}

// An optional field beyond the file's first form: its name and unit as printed,
// the values it accepts and the default that stands for any other.
struct RangedSetting {
  int line;
  const char* name;
  const char* unit;
  int32_t min, max, fallback;
  const char* fallbackText = nullptr;  // printed instead of the fallback number
};

constexpr RangedSetting kVoxHangField{6, "hang", "ms", 0, kVoxHangMaxMs, 0};
constexpr RangedSetting kTimeoutField{8, "time-out", "s", 0, kTransmitTimeoutMaxS, 0};
constexpr RangedSetting kInBufferField{1, "buffer", "ms", kDeviceBufferMinMs, kDeviceBufferMaxMs, 0,
                                       "the default buffer"};
constexpr RangedSetting kOutBufferField{2, "buffer", "ms", kDeviceBufferMinMs, kDeviceBufferMaxMs, 0,
                                        "the default buffer"};
constexpr RangedSetting kResetField{8, "time-out reset", "s", kTimeoutResetMinS, kTimeoutResetMaxS,
                                    kTimeoutResetDefaultS};
constexpr RangedSetting kWpmField{10, "speed", "wpm", kMorseMinWpm, kMorseMaxWpm, kMorseDefaultWpm};
constexpr RangedSetting kCourtesyField{10, "courtesy tone", "ms", 0, kCourtesyMaxMs,
                                       kCourtesyDefaultMs};
constexpr RangedSetting kOpusBitrateField{4, "Opus bitrate", "kbit/s", kOpusBitrateMin,
                                          kOpusBitrateMax, kOpusBitrateDefault};
constexpr RangedSetting kOpusLossField{4, "Opus expected loss", "%", 0, kOpusLossMax,
                                       kOpusLossDefault};
constexpr RangedSetting kOpusComplexityField{4, "Opus complexity", "", 0, kOpusComplexityMax,
                                             kOpusComplexityDefault};
constexpr RangedSetting kCourtesyDelayField{10, "courtesy delay", "ms", 0, kCourtesyDelayMaxMs, 0};

// Like IntField, but the whole number is judged: one outside the range (a
// hang that never ends, a time-out that wraps to another) is refused.
bool RangedField(const char* line, int index, const RangedSetting& s, int32_t& value) {
  char text[kLineBuffer];
  if (!Field(line, index, text, sizeof text)) return false;
  const long long wanted = strtoll(text, nullptr, 10);
  if (wanted >= s.min && wanted <= s.max) {
    value = static_cast<int32_t>(wanted);
    return true;
  }
  const char* space = s.unit[0] != '\0' ? " " : "";  // a count has no unit
  if (s.fallbackText != nullptr) {
    printf("init.ini line %d: %s %lld%s%s refused (%d to %d%s%s), using %s\n", s.line, s.name,
           wanted, space, s.unit, s.min, s.max, space, s.unit, s.fallbackText);
  } else {
    printf("init.ini line %d: %s %lld%s%s refused (%d to %d%s%s), using %d%s%s\n", s.line, s.name,
           wanted, space, s.unit, s.min, s.max, space, s.unit, s.fallback, space, s.unit);
  }
  takenFields &= ~(1u << index);
  value = s.fallback;
  return true;
}

// "DEVICE;RATE;CHANNELS;": false when the line ends before its channel field.
bool DeviceLine(const char* line, char* device, int32_t& rate, int32_t& channels) {
  char text[kLineBuffer];
  if (!Field(line, 0, text, sizeof text)) return false;
  snprintf(device, kDeviceNameSize, "%s", text);
  return IntField(line, 1, rate) && IntField(line, 2, channels);
}

bool PinLine(const char* line, int32_t& pin, int32_t& button, int32_t& invert, char* device) {
  if (!IntField(line, 0, pin) || !IntField(line, 1, button) || !IntField(line, 2, invert)) return false;
  char text[kLineBuffer];
  if (!Field(line, 3, text, sizeof text)) return false;
  snprintf(device, kDeviceNameSize, "%s", text);
  return true;
}

// The identification interval in minutes; decimals allowed (0.1 is 6 s).
void IntervalField(const char* line, int index) {
  char text[kLineBuffer];
  if (!Field(line, index, text, sizeof text)) return;
  const double wanted = AtofRule(text);
  if (wanted >= kIdIntervalMin && wanted <= kIdIntervalMax) {
    IdInterval = wanted;
    return;
  }
  printf("init.ini line 10: interval %g min refused (%g to %g min), using %g min\n", wanted,
         kIdIntervalMin, kIdIntervalMax, kIdIntervalDefault);
  takenFields &= ~(1u << index);
}

// Line 10 fields 5 to 9: "CALL;WPM;INTERVAL;COURTESY;DELAY;". A field 5, even
// empty, turns the courtesy tone on at its default.
void GatewayFields(const char* line) {
  char text[kLineBuffer];
  if (!Field(line, 4, text, sizeof text)) return;
  CourtesyMs = kCourtesyDefaultMs;
  if (text[0] != '\0' && ValidCallSign(text)) {
    for (int i = 0; text[i] != '\0'; ++i)
      IdCall[i] = static_cast<char>(toupper(static_cast<unsigned char>(text[i])));
    IdCall[strlen(text)] = '\0';
  } else if (text[0] != '\0') {
    printf("init.ini line 10: call sign \"%s\" refused (1 to 10 letters, digits and /), no identification\n",
           text);
    takenFields &= ~(1u << 4);
  }
  if (!RangedField(line, 5, kWpmField, IdWpm)) return;
  IntervalField(line, 6);
  if (RangedField(line, 7, kCourtesyField, CourtesyMs))
    RangedField(line, 8, kCourtesyDelayField, CourtesyDelayMs);
}

// "PATH;MODE;NAME;": the key file, "authenticate" or "encrypt" (no mode field: encrypt)
// and the member name (no name field: none).
// Files written before keys existed may carry remarks after line 10; only an
// absolute path names a key file, anything else leaves the line unread.
void KeyLine(const char* line) {
  char text[kLineBuffer];
  if (!SettingsField(line, 0, text, sizeof text) || text[0] == '\0') return;
  if (text[0] != '/') {
    printf("init.ini line 11: no key file (its field 1 is not an absolute path), line ignored\n");
    return;
  }
  Field(line, 0, text, sizeof text);
  snprintf(keyFile, sizeof keyFile, "%s", text);
  if (!Field(line, 1, text, sizeof text)) return;
  if (strcmp(text, "authenticate") == 0)
    keyMode = 1;
  else if (strcmp(text, "encrypt") == 0)
    keyMode = 2;
  else
    printf("init.ini line 11: key mode %s refused (authenticate or encrypt), using encrypt\n", text);
  if (!Field(line, 2, text, sizeof text) || text[0] == '\0') return;
  if (ValidMemberName(text))
    memcpy(keyName, text, strlen(text) + 1);  // a member name fits
  else
    printf("init.ini line 11: member name %s refused (1-16 letters, digits, - and /), "
           "the hello names nobody\n", text);
}

constexpr RangedSetting kHoldField{12, "hold", "s", 0, kMonitorHoldMaxS, kMonitorHoldDefaultS};

bool PriorityOf(const char* text, int32_t& priority) {
  char* end = nullptr;
  const long wanted = strtol(text, &end, 10);
  if (end == text || *end != '\0' || wanted < kMonitorPriorityMin || wanted > kMonitorPriorityMax)
    return false;
  priority = static_cast<int32_t>(wanted);
  return true;
}

// One "ENTRY:PRIORITY" or "c:PRIORITY" field.
void MonitorField(const char* text, int index) {
  const char* colon = strchr(text, ':');
  int32_t priority = 0;
  char* end = nullptr;
  const long entry = strtol(text, &end, 10);
  const bool current = text[0] == 'c' && colon == text + 1;
  const bool numbered = end != text && end == colon && entry >= 0 && entry < 100;
  if (!PriorityOf(colon + 1, priority) || (!current && !numbered)) {
    printf("init.ini line 12: monitor \"%.20s\" refused (ENTRY:PRIORITY, entry 0 to 99, priority %d to %d)\n",
           text, kMonitorPriorityMin, kMonitorPriorityMax);
    return;
  }
  if (current) {
    CurrentPriority = priority;
  } else if (MonitorListCount < kMaxMonitors) {
    MonitorList[MonitorListCount++] = {static_cast<int32_t>(entry), priority};
  } else {
    printf("init.ini line 12: more than %d monitored channels, entry %ld ignored\n", kMaxMonitors, entry);
    return;
  }
  takenFields |= 1u << index;
}

// "2:1;5:3;c:2;20;": the monitored entries with their priorities, the current
// entry's priority and the hold, in any order.
// Files written before monitors existed may carry remarks on line 12: only a
// line whose first field is a monitor or a number is read.
bool MonitorLineStart(const char* text) {
  const size_t digits = strspn(text, "0123456789");
  if (text[0] == 'c' && text[1] == ':') return true;
  return digits > 0 && (text[digits] == ':' || text[digits] == '\0');
}

void MonitorLine(const char* line) {
  char text[kLineBuffer];
  if (!SettingsField(line, 0, text, sizeof text)) return;
  if (!MonitorLineStart(text)) {
    printf("init.ini line 12: no monitored channels (its field 1 is not ENTRY:PRIORITY), line ignored\n");
    return;
  }
  for (int index = 0; index < 31 && SettingsField(line, index, text, sizeof text); ++index) {
    if (text[0] == '\0') continue;
    if (strchr(text, ':') != nullptr)
      MonitorField(text, index);
    else
      RangedField(line, index, kHoldField, MonitorHoldS);
  }
}

void ApplyPosition(int position, const char* line) {
  int32_t value = 0;
  char text[kLineBuffer];
  switch (position) {
    case 1:
      if (DeviceLine(line, deviceIn, IN_RATE, IN_CHANNELS))
        RangedField(line, 3, kInBufferField, InBufferMs);
      break;
    case 2:
      DeviceLine(line, deviceOut, OUT_RATE, OUT_CHANNELS);
      if (IntField(line, 3, value)) ConcealLoss = value != 0;
      if (IntField(line, 4, value)) JitterAdapt = value != 0 ? 1 : 0;
      RangedField(line, 5, kOutBufferField, OutBufferMs);
      break;
    case 3:
      if (IntField(line, 0, value)) PORT_prm = static_cast<uint16_t>(value);
      break;
    case 4:
      if (IntField(line, 0, value)) RooT = IsFormatCode(value) ? value : 22;
      if (RangedField(line, 1, kOpusBitrateField, OpusBitrate) &&
          RangedField(line, 2, kOpusLossField, OpusLoss))
        RangedField(line, 3, kOpusComplexityField, OpusComplexity);
      break;
    case 5:
      if (Field(line, 0, text, sizeof text)) {
        MicUsildouble = AtofRule(text);
        maxMic = MicUsildouble;
        onUsilMic = (MicUsildouble == 0.0 || MicUsildouble == 1.0) ? 0 : 1;
      }
      break;
    case 6:
      if (IntField(line, 0, VOX) && IntField(line, 1, IN_POROG))
        RangedField(line, 2, kVoxHangField, VoxHang);
      break;
    case 7:
      if (line[0] == 'f' && Field(line, 0, text, sizeof text)) Filter8000 = AtoiRule(text + 1);
      break;
    case 8:
      if (IntField(line, 0, PauseAfterTransmission)) {
        printf("Pause after transmission = %d ms\n", PauseAfterTransmission);
        if (RangedField(line, 1, kTimeoutField, TransmitTimeout))
          RangedField(line, 2, kResetField, TransmitTimeoutReset);
      }
      break;
    case 9: PinLine(line, pinPRD, buttonPRD, pinDINV, devicePRD); break;
    case 10:
      if (PinLine(line, pinPRM, buttonPRM, pinMINV, devicePRM)) GatewayFields(line);
      break;
    case 11: KeyLine(line); break;
    case 12: MonitorLine(line); break;
  }
}

}  // namespace

bool SettingsField(const char* line, int index, char* out, size_t capacity) {
  const char* start = line;
  for (int i = 0; i < index; ++i) {
    start = strchr(start, ';');
    if (start == nullptr) return false;
    ++start;
  }
  const char* end = strchr(start, ';');
  if (end == nullptr) return false;
  size_t length = static_cast<size_t>(end - start);
  if (length > capacity - 1) length = capacity - 1;
  memcpy(out, start, length);
  out[length] = '\0';
  return true;
}

bool IsFormatCode(int32_t code) { return FormatName(code) != nullptr; }

const char* FormatName(int32_t code) {
  for (const FormatEntry& f : kFormats)
    if (f.code == code) return f.name;
  return nullptr;
}

int32_t AtoiRule(const char* text) {
  // strtoll saturates instead of overflowing; the low 32 bits are what a
  // 32-bit atoi leaves on the boards we run on.
  return static_cast<int32_t>(static_cast<uint32_t>(strtoll(text, nullptr, 10)));
}

double AtofRule(const char* text) { return strtod(text, nullptr); }

void ReadSettingsFrom(FILE* file) { ReadSettingsFrom(file, nullptr); }

void ReadSettingsFrom(FILE* file, SettingsSeen* seen) {
  int fileLine = 1;  // a line longer than one read keeps its number for every piece
  for (int position = 1; position <= kPositions; ++position) {
    char line[kLineBuffer];
    memset(line, 0, sizeof line);
    // A read that reaches the end of the file is skipped: so is a last line
    // without its line feed.
    const bool got = fgets(line, kLineBuffer - 1, file) != nullptr;
    if (!got || feof(file)) {
      if (got && seen != nullptr) seen->lines[position - 1].unterminated = true;
      continue;
    }
    takenFields = 0;
    ApplyPosition(position, line);
    const bool ended = strchr(line, '\n') != nullptr;
    if (seen != nullptr) {
      SettingsLineSeen& s = seen->lines[position - 1];
      s.read = true;
      s.fileLine = fileLine;
      s.cut = !ended;
      memcpy(s.text, line, sizeof s.text);
      s.taken = takenFields;
    }
    if (ended) ++fileLine;
  }
}

void ReadSettings() { ReadSettings(nullptr); }

void ReadSettings(SettingsSeen* seen) {
  static char text[kFileLimit];
  const char* const places[] = {"./init.ini", "/root/vemor/init.ini"};
  for (const char* path : places) {
    FILE* file = OpenTextFile(path, text, sizeof text);
    if (file == nullptr) continue;
    if (seen != nullptr) snprintf(seen->path, sizeof seen->path, "%s", path);
    ReadSettingsFrom(file, seen);
    fclose(file);
    return;
  }
}

void ResetSettings() {
  snprintf(deviceIn, sizeof deviceIn, "hw:1,0");
  IN_RATE = 16000;
  IN_CHANNELS = 1;
  snprintf(deviceOut, sizeof deviceOut, "hw:1,0");
  OUT_RATE = 16000;
  OUT_CHANNELS = 1;
  ConcealLoss = 0;
  JitterAdapt = 0;
  InBufferMs = 0;
  OutBufferMs = 0;
  PORT_prm = 6927;
  RooT = 26;
  OpusBitrate = kOpusBitrateDefault;
  OpusLoss = kOpusLossDefault;
  OpusComplexity = kOpusComplexityDefault;
  MicUsildouble = 0.0;
  maxMic = 0.0;
  onUsilMic = 0;
  VOX = 0;
  IN_POROG = 500;
  VoxHang = 0;
  Filter8000 = 40;
  PauseAfterTransmission = 0;
  TransmitTimeout = 0;
  TransmitTimeoutReset = kTimeoutResetDefaultS;
  pinPRD = 0, buttonPRD = 7, pinDINV = 0;
  pinPRM = 0, buttonPRM = 8, pinMINV = 0;
  devicePRD[0] = '\0';
  devicePRM[0] = '\0';
  IdCall[0] = '\0';
  IdWpm = kMorseDefaultWpm;
  IdInterval = kIdIntervalDefault;
  CourtesyMs = 0;
  CourtesyDelayMs = 0;
  VISIBLE_MAX = 0;
  keyFile[0] = '\0';
  keyMode = 2;
  memset(MonitorList, 0, sizeof MonitorList);
  MonitorListCount = 0;
  CurrentPriority = kCurrentPriorityDefault;
  MonitorHoldS = kMonitorHoldDefaultS;
  keyName[0] = '\0';
}

namespace {
// The built-in defaults hold from program start.
const bool kDefaultsSet = (ResetSettings(), true);
}  // namespace
