// Reads the options of one virtual sound device from its ALSA configuration node.
#include "vsound_options.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// Turns an ALSA configuration node into a VsoundOptions: the parser walks the node's keys,
// ParseKey picks the reader for each, and the reader checks type and range. Fields whose key is
// absent keep their defaults. The first bad value is reported on stderr and ends the parse, with
// the fields read before it left changed. Checks that relate two options run after the walk,
// because the keys may come in any order.
struct ErrorName {
  const char* name;
  int code;
};
constexpr ErrorName kErrorNames[] = {{"EIO", EIO},     {"ENODEV", ENODEV}, {"ESTRPIPE", ESTRPIPE},
                                     {"EBUSY", EBUSY}, {"EINVAL", EINVAL}, {"ENXIO", ENXIO}};

int Bad(const char* pcmName, const char* key, const char* what) {
  fprintf(stderr, "vsound %s: option %s: %s\n", pcmName, key, what);
  return -EINVAL;
}

int GetString(snd_config_t* n, const char* pcmName, const char* key, std::string* out) {
  const char* s = nullptr;
  if (snd_config_get_string(n, &s) < 0) return Bad(pcmName, key, "expected a string");
  *out = s;
  return 0;
}

int GetBool(snd_config_t* n, const char* pcmName, const char* key, bool* out) {
  int v = snd_config_get_bool(n);
  if (v < 0) return Bad(pcmName, key, "expected a boolean");
  *out = v != 0;
  return 0;
}

// Reads either integer type of the configuration into a long long, then applies the inclusive
// limits `lo` to `hi`. `out` is written only on success.
int GetInteger(snd_config_t* n, const char* pcmName, const char* key, long long lo, long long hi,
               long long* out) {
  long long v = 0;
  if (snd_config_get_integer64(n, &v) < 0) {
    // The 64-bit getter refuses a node of the plain integer type, so that type is tried before the
    // value is rejected.
    long w = 0;
    if (snd_config_get_integer(n, &w) < 0) return Bad(pcmName, key, "expected an integer");
    v = w;
  }
  if (v < lo || v > hi) return Bad(pcmName, key, "out of range");
  *out = v;
  return 0;
}

// The cast keeps the value only if `lo` and `hi` lie within T, so a key's limits must suit the
// type of its field: 1 << 22 fits an unsigned, while kFramesMax needs an int64_t.
template <typename T>
int GetNumber(snd_config_t* n, const char* pcmName, const char* key, long long lo, long long hi, T* out) {
  long long v = 0;
  int err = GetInteger(n, pcmName, key, lo, hi, &v);
  if (err == 0) *out = static_cast<T>(v);
  return err;
}

// A single integer or a compound/array of integers.
int GetList(snd_config_t* n, const char* pcmName, const char* key, long long lo, long long hi,
            std::vector<unsigned>* out) {
  // Drops the default first, so that a single channel count of 2 gives {2} and not {1, 2, 2}.
  out->clear();
  if (snd_config_get_type(n) != SND_CONFIG_TYPE_COMPOUND) {
    long long v = 0;
    int err = GetInteger(n, pcmName, key, lo, hi, &v);
    if (err == 0) out->push_back(static_cast<unsigned>(v));
    return err;
  }
  snd_config_iterator_t i, next;
  snd_config_for_each(i, next, n) {
    long long v = 0;
    int err = GetInteger(snd_config_iterator_entry(i), pcmName, key, lo, hi, &v);
    if (err < 0) return err;
    out->push_back(static_cast<unsigned>(v));
  }
  // An empty list must not pass: SetSizes dereferences the smallest and largest channel count, and
  // empty rates would mean the default range.
  if (out->empty()) return Bad(pcmName, key, "empty list");
  return 0;
}

int GetDirection(snd_config_t* n, const char* pcmName, VsoundOptions* o) {
  std::string d;
  if (int err = GetString(n, pcmName, "direction", &d); err < 0) return err;
  if (d != "capture" && d != "playback" && d != "both")
    return Bad(pcmName, "direction", "expected \"capture\", \"playback\" or \"both\"");
  // Each flag stays on unless the other direction was named: "capture" gives true here and false
  // below, "both" gives true twice.
  o->allowCapture = d != "playback";
  o->allowPlayback = d != "capture";
  return 0;
}

int GetErrorCode(snd_config_t* n, const char* pcmName, VsoundOptions* o) {
  std::string s;
  if (int err = GetString(n, pcmName, "error", &s); err < 0) return err;
  o->errorCode = ErrorCodeFromName(s);
  // Zero marks an unknown name and fails the parse, so a device that opens has a non-zero code to
  // return from the failed transfer.
  return o->errorCode ? 0 : Bad(pcmName, "error", "expected EIO, ENODEV, ESTRPIPE, EBUSY, EINVAL or ENXIO");
}

int GetSpeed(snd_config_t* n, const char* pcmName, VsoundOptions* o) {
  double v = 0;
  // The negated range also refuses NaN, for which both comparisons are false. The lower limit
  // keeps the device clock above zero frames per second, by which NsUntil divides.
  if (snd_config_get_ireal(n, &v) < 0 || !(v >= 0.01 && v <= 1000))
    return Bad(pcmName, "speed", "expected a number from 0.01 to 1000");
  o->speed = v;
  return 0;
}

// As a frame position this is about 265 days at 48000 Hz. It also limits suspend_ms, where 2^40 ms
// times 1000000 is about 1.1e18 ns and still fits int64_t.
constexpr long long kFramesMax = 1LL << 40;

// One key of the node; -EINVAL for an unknown key.
int ParseKey(snd_config_t* n, const char* key, const char* pcmName, VsoundOptions* o) {
  auto is = [key](const char* k) { return std::strcmp(key, k) == 0; };
  if (is("id")) return GetString(n, pcmName, key, &o->id);
  if (is("direction")) return GetDirection(n, pcmName, o);
  if (is("capture_file")) return GetString(n, pcmName, key, &o->captureFile);
  if (is("playback_file")) return GetString(n, pcmName, key, &o->playbackFile);
  if (is("clock_file")) return GetString(n, pcmName, key, &o->clockFile);
  if (is("loop")) return GetBool(n, pcmName, key, &o->loop);
  if (is("rates")) return GetList(n, pcmName, key, 1000, 768000, &o->rates);
  if (is("channels")) return GetList(n, pcmName, key, 1, kMaxChannels, &o->channels);
  // The upper limit keeps the byte sizes in SetSizes within unsigned: 4194304 frames x 2 bytes x 8
  // channels is 67108864.
  if (is("buffer_min")) return GetNumber(n, pcmName, key, 16, 1 << 22, &o->bufferMin);
  if (is("buffer_max")) return GetNumber(n, pcmName, key, 16, 1 << 22, &o->bufferMax);
  if (is("period_size")) return GetNumber(n, pcmName, key, 8, 1 << 21, &o->periodSize);
  if (is("periods")) return GetNumber(n, pcmName, key, 2, 1024, &o->periods);
  if (is("speed")) return GetSpeed(n, pcmName, o);
  if (is("verbose")) return GetBool(n, pcmName, key, &o->verbose);
  if (is("no_overrun")) return GetBool(n, pcmName, key, &o->noOverrun);
  if (is("refuse_format")) return GetBool(n, pcmName, key, &o->refuseFormat);
  if (is("fail_hw_params")) return GetBool(n, pcmName, key, &o->failHwParams);
  if (is("fail_prepare")) return GetBool(n, pcmName, key, &o->failPrepare);
  if (is("xrun_at")) return GetNumber(n, pcmName, key, 0, kFramesMax, &o->xrunAt);
  if (is("error_at")) return GetNumber(n, pcmName, key, 0, kFramesMax, &o->errorAt);
  if (is("error")) return GetErrorCode(n, pcmName, o);
  if (is("error_sticky")) return GetBool(n, pcmName, key, &o->errorSticky);
  if (is("suspend_ms")) return GetNumber(n, pcmName, key, 0, kFramesMax, &o->suspendMs);
  if (is("suspend_sticky")) return GetBool(n, pcmName, key, &o->suspendSticky);
  if (is("present_file")) return GetString(n, pcmName, key, &o->presentFile);
  if (is("lock_file")) return GetString(n, pcmName, key, &o->lockFile);
  if (is("stall_at")) return GetNumber(n, pcmName, key, 0, kFramesMax, &o->stallAt);
  return Bad(pcmName, key, "unknown option");
}

}  // namespace

int ErrorCodeFromName(const std::string& name) {
  for (const ErrorName& e : kErrorNames)
    if (name == e.name) return e.code;
  return 0;
}

int ParseVsoundOptions(snd_config_t* conf, const char* pcmName, VsoundOptions* options) {
  snd_config_iterator_t i, next;
  snd_config_for_each(i, next, conf) {
    snd_config_t* n = snd_config_iterator_entry(i);
    const char* key = nullptr;
    if (snd_config_get_id(n, &key) < 0) continue;
    // These keys can stand in an ALSA PCM definition without being device options; ParseKey would
    // refuse them as unknown.
    if (!std::strcmp(key, "comment") || !std::strcmp(key, "type") || !std::strcmp(key, "hint")) continue;
    if (int err = ParseKey(n, key, pcmName, options); err < 0) return err;
  }
  // Defaults take part as well: buffer_max 32 alone is refused, because buffer_min is still 64.
  if (options->bufferMin > options->bufferMax) return Bad(pcmName, "buffer_min", "above buffer_max");
  // The period constraint is in bytes: exact in frames only for one frame size.
  if (options->periodSize && options->channels.size() != 1)
    return Bad(pcmName, "period_size", "needs exactly one channel count");
  // Done last, so an id given as an empty string is replaced just like an absent one.
  if (options->id.empty()) options->id = pcmName ? pcmName : "vsound";
  return 0;
}
