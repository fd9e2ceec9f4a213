// Command line of pttrelay: every option with its range and default.
#include "core/options.h"

#include <arpa/inet.h>

#include "web/http.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

// A whole decimal number in [low, high], else false.
bool ParseNumber(const char* text, long long low, long long high, long long* value) {
  // An empty text has to go here: strtoll would convert nothing and leave `end` on the terminator,
  // which the test below takes for a fully read number. Null is what the option loop passes when
  // an option is the last argument.
  if (text == nullptr || *text == '\0') return false;
  char* end = nullptr;
  // strtoll reports overflow through errno and does not reset it on success, so a value left by an
  // earlier call would make a good number look bad.
  errno = 0;
  const long long v = strtoll(text, &end, 10);
  // Text without digits leaves `end` at its start, so "abc" fails on *end just as "12x" does.
  // `*value` is written after all the tests, so a refused text leaves the caller's variable as it
  // was.
  if (errno != 0 || *end != '\0' || v < low || v > high) return false;
  *value = v;
  return true;
}

// A decimal number (fraction allowed) in [low, high], else false.
bool ParseDecimal(const char* text, double low, double high, double* value) {
  if (text == nullptr || *text == '\0') return false;
  char* end = nullptr;
  errno = 0;
  const double v = strtod(text, &end);
  // The range test is written as a negated "inside" because strtod also reads "nan": its
  // comparisons are false, so `v < low || v > high` would let it through. "inf" fails against the
  // upper bound.
  if (errno != 0 || *end != '\0' || !(v >= low && v <= high)) return false;
  *value = v;
  return true;
}

namespace {

// Bounds --jitter and both ends of --spike. The usage text spells out the same 2000, so the two
// have to change together.
constexpr int kMaxImpairDelayMs = 2000;

// One row per option whose value is a whole number. Both bounds are inclusive, and `store` runs
// after the range check, so the narrowing casts in the table rely on the row's bounds fitting the
// target field.
struct NumberOption {
  const char* name;
  long long low, high;
  void (*store)(RelayOptions& options, long long value);
};

// A new whole-number option needs a row here and its line in RelayUsage, where ranges are written
// by hand. The bound of 15 on --cluster-node goes with the 4096 sender ids per node: the highest
// is 15 * 4096 + 4095 = 65535, the largest 16-bit number.
constexpr NumberOption kNumbers[] = {
    {"--base-port", 0, 65535,
     [](RelayOptions& o, long long v) { o.basePort = static_cast<int>(v); }},
    {"--channels", 1, kRelayMaxChannels,
     [](RelayOptions& o, long long v) { o.config.channels = static_cast<int>(v); }},
    {"--expiry", 1, 86400000, [](RelayOptions& o, long long v) { o.config.expiryMs = v; }},
    {"--max-members", 1, 65535,
     [](RelayOptions& o, long long v) { o.config.maxMembers = static_cast<int>(v); }},
    {"--max-per-address", 1, 65535,
     [](RelayOptions& o, long long v) { o.config.maxPerAddress = static_cast<int>(v); }},
    {"--member-channel", 0, kRelayMaxChannels - 1,
     [](RelayOptions& o, long long v) { o.memberChannel = static_cast<int>(v); }},
    {"--threads", 1, kRelayMaxWorkers,
     [](RelayOptions& o, long long v) { o.threads = static_cast<int>(v); }},
    {"--cluster-node", 0, 15, [](RelayOptions& o, long long v) { o.clusterNode = static_cast<int>(v); }},
    {"--probe", 0, 86400000, [](RelayOptions& o, long long v) { o.config.probeIntervalMs = v; }},
    {"--jitter", 0, kMaxImpairDelayMs,
     [](RelayOptions& o, long long v) { o.config.impair.jitterMs = static_cast<int>(v); }},
    {"--seed", 0, 9223372036854775807LL,
     [](RelayOptions& o, long long v) { o.config.impair.seed = static_cast<uint64_t>(v); }},
};

// Like NumberOption, but the values go into ImpairConfig as they are, so a pointer to the field
// replaces a store function.
struct DecimalOption {
  const char* name;
  double low, high;
  double ImpairConfig::*field;
};

// --burst starts at 1, so a mean given on the command line can't be mistaken for the 0 or less
// that ImpairConsistent reads as "no bursts".
constexpr DecimalOption kDecimals[] = {
    {"--loss", 0, 100, &ImpairConfig::lossPct},
    {"--burst", 1, 1000, &ImpairConfig::burstMean},
    {"--reorder", 0, 100, &ImpairConfig::reorderPct},
    {"--duplicate", 0, 100, &ImpairConfig::duplicatePct},
};

// "PCT:MIN-MAX": PCT % of the datagrams held back MIN to MAX ms more.
bool ParseSpike(const char* text, ImpairConfig& impair) {
  // The text is cut at the colon and at the first dash after it: "5:100-300" gives "5", "100" and
  // "300". The first two are copied out because the parsers want a terminated string; the last
  // already ends with the argument.
  if (text == nullptr) return false;
  char pct[32];
  long long low = 0, high = 0;
  const char* colon = strchr(text, ':');
  // Searching from the colon keeps a minus sign in the percentage from being taken for the range's
  // dash.
  const char* dash = colon ? strchr(colon, '-') : nullptr;
  // The null tests come first, since the subtraction needs a valid colon. A percentage of 31
  // characters still fits with its terminator; 32 are refused.
  if (colon == nullptr || dash == nullptr || colon - text >= static_cast<long>(sizeof pct))
    return false;
  memcpy(pct, text, static_cast<size_t>(colon - text));
  pct[colon - text] = '\0';
  char range[32];
  if (dash - colon - 1 >= static_cast<long>(sizeof range)) return false;
  memcpy(range, colon + 1, static_cast<size_t>(dash - colon - 1));
  range[dash - colon - 1] = '\0';
  // The order matters: MIN is parsed before MAX because it serves as MAX's lower bound, which is
  // how "5:300-100" is refused. The percentage is stored before the range is checked, so after a
  // false return `impair` may already hold it; the option loop then stops with an error.
  if (!ParseDecimal(pct, 0, 100, &impair.spikePct) ||
      !ParseNumber(range, 0, kMaxImpairDelayMs, &low) ||
      !ParseNumber(dash + 1, low, kMaxImpairDelayMs, &high))
    return false;
  impair.spikeMinMs = static_cast<int>(low);
  impair.spikeMaxMs = static_cast<int>(high);
  return true;
}

// The impairment options (decimals and --spike); same returns as NumberArgument.
int ImpairArgument(const char* arg, const char* value, RelayOptions& options, FILE* err) {
  // --spike is handled apart from the table because its value is three numbers and not one.
  if (strcmp(arg, "--spike") == 0) {
    if (ParseSpike(value, options.config.impair)) return 1;
    fprintf(err, "pttrelay: --spike needs PCT:MIN-MAX, PCT in 0-100, 0 <= MIN <= MAX <= %d ms\n",
            kMaxImpairDelayMs);
    return -1;
  }
  for (const DecimalOption& option : kDecimals) {
    if (strcmp(arg, option.name) != 0) continue;
    // `option.field` picks the member of `impair` to fill; a missing value (null) is refused by
    // ParseDecimal and gets the same message as a bad one.
    if (!ParseDecimal(value, option.low, option.high, &(options.config.impair.*option.field))) {
      fprintf(err, "pttrelay: %s needs a number in %g-%g\n", arg, option.low, option.high);
      return -1;
    }
    return 1;
  }
  return 0;
}

// Loss in bursts needs a loss rate the two-state model can reach.
bool ImpairConsistent(const ImpairConfig& impair, FILE* err) {
  // Runs after the whole command line is read, so --burst and --loss may come in either order.
  // Without a mean burst length there is nothing to reconcile.
  if (impair.burstMean <= 0) return true;
  if (impair.lossPct <= 0) {
    fprintf(err, "pttrelay: --burst needs --loss\n");
    return false;
  }
  // The value is a probability of going from the good state to the bad one, so it cannot exceed 1.
  // The limit in the message follows from the mean: --burst 4 allows up to 100 * 4 / 5 = 80 %
  // loss, --burst 1 up to 50 %.
  if (ImpairGoodToBad(impair) <= 1) return true;
  fprintf(err, "pttrelay: --loss with --burst %g must be at most %g\n", impair.burstMean,
          100.0 * impair.burstMean / (impair.burstMean + 1));
  return false;
}

// Handles one option taking a number; returns 0 when `arg` is none of them,
// 1 when it was stored, -1 on an error already reported.
int NumberArgument(const char* arg, const char* value, RelayOptions& options, FILE* err) {
  for (const NumberOption& option : kNumbers) {
    if (strcmp(arg, option.name) != 0) continue;
    long long v = 0;
    // The message takes its bounds from the row, so it stays in step with the table.
    if (!ParseNumber(value, option.low, option.high, &v)) {
      fprintf(err, "pttrelay: %s needs a number in %lld-%lld\n", arg, option.low, option.high);
      return -1;
    }
    option.store(options, v);
    return 1;
  }
  return 0;
}

// The options naming a key file or directory: where their path goes, nullptr for others.
const char** KeyOption(const char* arg, RelayOptions& options) {
  // The caller stores the argument's pointer through the address returned here, without copying or
  // checking the text, so argv has to outlive the options. Some of these values are names, not
  // paths, such as those of --new-member and --priority.
  if (strcmp(arg, "--key-file") == 0) return &options.keyFile;
  if (strcmp(arg, "--channel-keys") == 0) return &options.channelKeys;
  if (strcmp(arg, "--new-key") == 0) return &options.newKey;
  if (strcmp(arg, "--members") == 0) return &options.members;
  if (strcmp(arg, "--new-member") == 0) return &options.newMember;
  if (strcmp(arg, "--priority") == 0) return &options.priority;
  if (strcmp(arg, "--admin-token") == 0) return &options.adminToken;
  // RelayParseOptions compares the returned address with this field to ask for URLs and not "a
  // path" when the value is missing.
  if (strcmp(arg, "--cluster") == 0) return &options.cluster;
  if (strcmp(arg, "--web-members") == 0) return &options.webMembers;
  if (strcmp(arg, "--tls-cert") == 0) return &options.tlsCert;
  if (strcmp(arg, "--tls-key") == 0) return &options.tlsKey;
  return nullptr;
}

}  // namespace

// fputs and not fprintf, because the text has bare percent signs ("lose PCT % of the datagrams").
// Ranges and defaults are literals here, so a change to a table row or a default has to be
// repeated in this text.
void RelayUsage(FILE* out) {
  fputs(
      "Usage: pttrelay [OPTION]...\n"
      "UDP relay for push-to-talk clients: channel c listens on port BASE + c.\n"
      "\n"
      "  --bind ADDR         IPv4 address to listen on (default 127.0.0.1)\n"
      "  --base-port PORT    port of channel 0 (default 16000; 0: a free range\n"
      "                      chosen by the system, shown in the ready line)\n"
      "  --channels N        channels 0 .. N-1, N in 1-256 (default 256)\n"
      "  --expiry MS         drop a member after MS ms without keep-alive (default 5000)\n"
      "  --max-members N     members over all channels, 1-65535 (default 1024)\n"
      "  --max-per-address N members from one source address over all channels,\n"
      "                      1-65535 (default 16)\n"
      "  --probe MS          send a keep-alive probe to every member every MS ms\n"
      "                      (default 0: no probes)\n"
      "  --log-packets       log every relayed and every dropped datagram\n"
      "  --threads N         worker threads, 1-64; channel c is served by thread\n"
      "                      c mod N (default: one per core, at most one per channel)\n"
      "  --http ADDR:PORT    serve a read-only status page, JSON, events and metrics\n"
      "                      over HTTP at ADDR:PORT (default: off; PORT 0: a free\n"
      "                      one, shown in the http line); bind it to 127.0.0.1 or\n"
      "                      a management network only; /talk?channel=N is a\n"
      "                      push-to-talk page, a member over a WebSocket at /ws\n"
      "  --web-members FILE  web members of keyed channels: lines TOKEN CHANNEL NAME\n"
      "                      (default: keyed channels admit no web member)\n"
      "  --tls-cert FILE     serve --http over TLS with this certificate chain (PEM)\n"
      "  --tls-key FILE      and this key (PEM); both reread on SIGHUP\n"
      "\n"
      "Cluster (default: none):\n"
      "  --cluster URLS      one relay with the others on this NATS cluster:\n"
      "                      nats://HOST:PORT[,nats://HOST:PORT]...\n"
      "  --cluster-node N    this relay's node, 0-15, unique in the cluster: its\n"
      "                      sender ids are N*4096+1 .. N*4096+4095 (needs\n"
      "                      --max-members 4095 or fewer)\n"
      "\n"
      "Keyed channels (default: none; a key file is 32 bytes only its owner may read):\n"
      "  --key-file PATH     every channel keyed with the key in PATH\n"
      "  --channel-keys DIR  channel c keyed with the key in DIR/c, where it exists\n"
      "                      (over --key-file); other channels stay as they are;\n"
      "                      open channels then take at most half of --max-members\n"
      "  --new-key PATH      write a fresh key to PATH (a new file, mode 0600) and stop\n"
      "  --members DIR       a key per member: channel c with a folder DIR/c is keyed,\n"
      "                      its members are the files DIR/c/NAME ('/' in a name\n"
      "                      written '_'); SIGHUP or \"reload\" reads them again\n"
      "  --new-member NAME   write a fresh key to DIR/C/NAME of --members DIR, print\n"
      "                      the member's init.ini line 11 and stop\n"
      "  --member-channel C  the channel C of --new-member (default 0)\n"
      "  --priority NAMES    members (NAME,NAME,...) whose talk holds back the\n"
      "                      others' voice on their channel\n"
      "  --admin-token PATH  accept POST /api/admin/block, unblock and kick with\n"
      "                      the token in PATH (owner-only) as a Bearer header\n"
      "\n"
      "Impairment of the voice relayed to listeners (default: none):\n"
      "  --loss PCT          lose PCT % of the datagrams (0-100, fractions allowed)\n"
      "  --burst MEAN        lose them in bursts of MEAN datagrams on average (1-1000)\n"
      "  --jitter MS         hold each datagram back 0-MS ms, uniformly (0-2000)\n"
      "  --spike PCT:MIN-MAX hold PCT % of them back MIN-MAX ms more (ms up to 2000)\n"
      "  --reorder PCT       send PCT % of them after the listener's next one\n"
      "  --duplicate PCT     send PCT % of them twice\n"
      "  --seed N            seed of the random draws (default 1)\n"
      "\n",
      out);
  // Printed between two calls so that its options appear after the impairment ones and before
  // --help.
  fputs(kRecordUsage, out);
  fputs(
      "\n"
      "  --help              show this help\n"
      "  --version           show the version\n"
      "\n"
      "Standard input: \"CHANNEL TEXT\" sends TEXT (1-20 bytes, e.g. WAV_8000_8 or\n"
      "BELL) as a command packet to every member of CHANNEL; \"reload\" reads the\n"
      "members again (with --members); \"block NAME|ADDRESS MINUTES\", \"unblock\n"
      "NAME|ADDRESS\" and \"kick NAME|ADDRESS\" act on members; \"quit\" stops the\n"
      "relay. End of input does not stop it; SIGINT and SIGTERM do.\n",
      out);
}

// Goes through the arguments once, offering each to the handlers in turn, then checks the
// combinations that depend on several options. A repeated number option keeps its last value.
// After kParseError, `options` may be partly filled.
RelayParse RelayParseOptions(int argc, char* const argv[], RelayOptions& options, FILE* err) {
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    // Only a look ahead: a branch that uses the value steps `i` over it, while a flag such as
    // --log-packets leaves it to be read as the next option.
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    // Returns at once, so later arguments and the combination checks don't matter; an error in an
    // earlier argument is still reported first.
    if (strcmp(arg, "--help") == 0 || strcmp(arg, "-h") == 0) return kParseHelp;
    if (strcmp(arg, "--version") == 0) return kParseVersion;
    if (strcmp(arg, "--log-packets") == 0) {
      options.config.logPackets = true;
      continue;
    }
    if (strcmp(arg, "--bind") == 0) {
      in_addr a;
      // Accepts dotted addresses, not host names. The result is dropped here; the text is kept and
      // converted once after the loop.
      if (value == nullptr || inet_pton(AF_INET, value, &a) != 1) {
        fprintf(err, "pttrelay: --bind needs an IPv4 address\n");
        return kParseError;
      }
      options.bindText = value;
      ++i;
      continue;
    }
    if (strcmp(arg, "--http") == 0) {
      if (!RelayParseHttpAddress(value, &options.httpAddress, &options.httpPort)) {
        fprintf(err, "pttrelay: --http needs ADDRESS:PORT, an IPv4 address and a port 0-65535\n");
        return kParseError;
      }
      // Also serves as the sign that --http was given, which the TLS check below relies on.
      options.httpText = value;
      ++i;
      continue;
    }
    const char** path = KeyOption(arg, options);
    if (path != nullptr) {
      if (value == nullptr) {
        fprintf(err, "pttrelay: %s needs %s\n", arg,
                path == &options.cluster ? "nats://HOST:PORT[,...]" : "a path");
        return kParseError;
      }
      *path = value;
      ++i;
      continue;
    }
    // Negative means an error, positive that the option and its value were used, and 0 passes the
    // argument on to the handlers below.
    const int record = RecordArgument(arg, value, options.record, err);
    if (record < 0) return kParseError;
    if (record > 0) {
      ++i;
      continue;
    }
    int number = NumberArgument(arg, value, options, err);
    // Tried only on 0, so an error already reported by NumberArgument isn't followed by an
    // "unknown option" line.
    if (number == 0) number = ImpairArgument(arg, value, options, err);
    if (number < 0) return kParseError;
    if (number == 0) {
      fprintf(err, "pttrelay: unknown option %s (try --help)\n", arg);
      return kParseError;
    }
    ++i;
  }
  // Checks the last channel's port: with 256 channels the highest base is 65280, as 65280 + 255 =
  // 65535. Base 0 passes, leaving the range to the system.
  if (options.basePort + options.config.channels - 1 > 65535) {
    fprintf(err, "pttrelay: ports %d-%d do not fit below 65536\n", options.basePort,
            options.basePort + options.config.channels - 1);
    return kParseError;
  }
  if (!ImpairConsistent(options.config.impair, err) || !RecordConsistent(options.record, err))
    return kParseError;
  if (options.newMember != nullptr && options.members == nullptr) {
    fprintf(err, "pttrelay: --new-member needs --members DIR\n");
    return kParseError;
  }
  // Both or neither. Node 0 is a valid node, so a negative number stands for "not given".
  if ((options.cluster != nullptr) != (options.clusterNode >= 0)) {
    fprintf(err, "pttrelay: --cluster and --cluster-node go together\n");
    return kParseError;
  }
  // A node has sender ids N*4096+1 to N*4096+4095, so a 4096th member would run into the next
  // node's range.
  if (options.cluster != nullptr && options.config.maxMembers >= 4096) {
    fprintf(err, "pttrelay: --cluster needs --max-members 4095 or fewer\n");
    return kParseError;
  }
  // Once certificate and key are known to come together, testing the certificate alone is enough
  // to demand --http.
  if ((options.tlsCert == nullptr) != (options.tlsKey == nullptr) ||
      (options.tlsCert != nullptr && options.httpText == nullptr)) {
    fprintf(err, "pttrelay: --tls-cert and --tls-key go together, with --http\n");
    return kParseError;
  }
  // Done here so that the default address takes the same path as one from --bind, which was
  // checked in the loop. s_addr is in network order, as RelayOpenSockets expects.
  in_addr a;
  inet_pton(AF_INET, options.bindText, &a);
  options.bindAddress = a.s_addr;
  return kParseRun;
}
