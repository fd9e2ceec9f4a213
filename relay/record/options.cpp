// The recorder's options.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/options.h"
#include "record/record.h"

namespace {

// The bound keeps the day count well inside int, so the narrowing cast in RecordArgument loses
// nothing.
constexpr long long kMaxKeepDays = 36500;
// At 10^6 bytes each this limit is about 1.07e15 bytes, which a double holds exactly and int64_t
// holds with room to spare.
constexpr long long kMaxMegabytes = 1LL << 30;

// "9,12,40" into `set`, or "all".
bool ChannelList(const char* text, bool set[kRelayMaxChannels], bool allowAll) {
  if (text == nullptr || *text == '\0') return false;
  if (allowAll && strcmp(text, "all") == 0) {
    for (int c = 0; c < kRelayMaxChannels; ++c) set[c] = true;
    return true;
  }
  for (const char* p = text;;) {
    char* end = nullptr;
    errno = 0;
    const long c = strtol(p, &end, 10);
    // strtol leaves `end` at `p` when it finds no digits, so an empty item is refused: in "9,,12"
    // the second item starts at ",12", and in "9," it starts at the terminator. Items before the
    // bad one are already marked by then, so the caller must give up on the configuration.
    if (end == p || errno != 0 || c < 0 || c >= kRelayMaxChannels || (*end != ',' && *end != '\0'))
      return false;
    // Marks are only added, so an option given twice yields the union of both lists.
    set[c] = true;
    if (*end == '\0') return true;
    p = end + 1;
  }
}

}  // namespace

const char kRecordUsage[] =
    "Recorder (default: off; the files hold clear audio, keyed channels too):\n"
    "  --record DIR        each transmission an Ogg Opus file in DIR, a daily index\n"
    "                      DIR/YYYY-MM-DD.jsonl; played back on the status page\n"
    "  --record-channels LIST  only these channels, e.g. 9,12 (default: all)\n"
    "  --record-keyed LIST keyed channels recorded too: a list or all (default: none)\n"
    "  --record-keep DAYS  remove recordings older than DAYS days (default: keep)\n"
    "  --record-max-mb N   remove the oldest while all take more than N MB (10^6\n"
    "                      bytes; fractions allowed)\n";

int RecordArgument(const char* arg, const char* value, RecordConfig& config, FILE* err) {
  if (strncmp(arg, "--record", 8) != 0) return 0;
  long long n = 0;
  if (strcmp(arg, "--record") == 0) {
    if (value == nullptr || *value == '\0') {
      fprintf(err, "pttrelay: --record needs a folder\n");
      return -1;
    }
    // The pointer is kept, not the text, so `value` must outlive the configuration.
    config.dir = value;
  } else if (strcmp(arg, "--record-channels") == 0) {
    if (!ChannelList(value, config.channel, false)) {
      fprintf(err, "pttrelay: --record-channels needs channels 0-255, e.g. 9,12\n");
      return -1;
    }
    config.anyNamed = true;
  } else if (strcmp(arg, "--record-keyed") == 0) {
    if (!ChannelList(value, config.keyed, true)) {
      fprintf(err, "pttrelay: --record-keyed needs channels 0-255, e.g. 9,12, or all\n");
      return -1;
    }
  } else if (strcmp(arg, "--record-keep") == 0) {
    if (!ParseNumber(value, 1, kMaxKeepDays, &n)) {
      fprintf(err, "pttrelay: --record-keep needs days 1-%lld\n", kMaxKeepDays);
      return -1;
    }
    config.keepDays = static_cast<int>(n);
  } else if (strcmp(arg, "--record-max-mb") == 0) {
    double mb = 0;
    if (!ParseDecimal(value, 0.001, kMaxMegabytes, &mb)) {
      fprintf(err, "pttrelay: --record-max-mb needs a number 0.001-%lld\n", kMaxMegabytes);
      return -1;
    }
    // 2.5 becomes 2500000. The lower bound of 0.001 gives about 1000 bytes, so an accepted value
    // does not turn into 0, which means no limit.
    config.maxBytes = static_cast<int64_t>(mb * 1e6);
  } else {
    // Reached by words that merely share the prefix, such as --recorder.
    return 0;
  }
  config.optionGiven = true;
  return 1;
}

bool RecordConsistent(const RecordConfig& config, FILE* err) {
  if (config.dir != nullptr || !config.optionGiven) return true;
  fprintf(err, "pttrelay: the --record-* options need --record DIR\n");
  return false;
}
