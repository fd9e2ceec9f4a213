// A key per member: the relay's CPU per hello, the member look-up included, with 1,000 and
// 10,000 member files (a hello of a member, one naming nobody, one under a wrong key), and
// the reading of the members' folders that a reload does.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/relay.h"
#include "keyed/keyed.h"
#include "keyed/members.h"
#include "net/keyed.h"
#include "net/packet.h"

namespace {

constexpr int kChannel = 0;
constexpr int kHellos = 20000;  // distinct hellos, each from an endpoint of its own

bool Discard(void*, int, uint32_t, uint32_t, uint16_t, const uint8_t* data, int) {
  benchmark::DoNotOptimize(data);
  return true;
}

std::string MemberName(int i) { return "M" + std::to_string(i); }

// A folder of `count` members of kChannel, key i filled with the bytes of i.
std::string MakeMembers(int count) {
  char templ[] = "/tmp/members-bench-XXXXXX";
  const std::string dir = mkdtemp(templ);
  mkdir((dir + "/0").c_str(), 0700);
  for (int i = 0; i < count; ++i) {
    const std::string path = dir + "/0/" + MemberName(i);
    FILE* f = fopen(path.c_str(), "wb");
    uint8_t key[kKeyBytes];
    memset(key, i & 0xff, sizeof key);
    memcpy(key, &i, sizeof i);
    fwrite(key, 1, sizeof key, f);
    fclose(f);
    chmod(path.c_str(), 0600);
  }
  return dir;
}

void RemoveMembers(const std::string& dir, int count) {
  for (int i = 0; i < count; ++i) unlink((dir + "/0/" + MemberName(i)).c_str());
  rmdir((dir + "/0").c_str());
  rmdir(dir.c_str());
}

enum HelloKind { kMember, kNobody, kWrongKey };

// Hellos of random members of the `count`, each with a fresh random.
std::vector<std::vector<uint8_t>> Hellos(int count, HelloKind kind) {
  std::vector<std::vector<uint8_t>> hellos;
  const uint8_t header[4] = {PKT_KEEPALIVE, 0, 0, 0};
  for (int h = 0; h < kHellos; ++h) {
    int i = static_cast<int>(randombytes_uniform(static_cast<uint32_t>(count)));
    uint8_t key[kKeyBytes];
    memset(key, i & 0xff, sizeof key);
    memcpy(key, &i, sizeof i);
    if (kind == kWrongKey) key[31] ^= 1;
    uint8_t random[kRandomBytes];
    KeyedRandom(random, kRandomBytes);
    std::vector<uint8_t> hello(kMaxNamedHelloLength);
    const std::string name = kind == kNobody ? "X" + std::to_string(i) : MemberName(i);
    hello.resize(static_cast<size_t>(
        BuildNamedHello(key, header, kModeEncrypt, random, name.c_str(), hello.data())));
    hellos.push_back(hello);
  }
  return hellos;
}

void BM_Hello(benchmark::State& state, HelloKind kind) {
  const int count = static_cast<int>(state.range(0));
  KeyedInit();
  const std::string dir = MakeMembers(count);
  RelayKeyedReset();
  RelayMembersSet(RelayReadMembers(dir.c_str(), 1, stderr, true));
  RelayKeyMemberChannels(1);
  static RelayState relay;
  RelayConfig config;
  config.channels = 1;
  RelayInit(relay, config, Discard, nullptr, nullptr);
  RelayKeyedInit(relay, Discard, nullptr);
  std::vector<std::vector<uint8_t>> hellos = Hellos(count, kind);
  size_t next = 0;
  for (auto _ : state) {
    std::vector<uint8_t>& hello = hellos[next];
    RelayKeyedDatagram(relay, kChannel, 0, static_cast<uint32_t>(next + 1), 6000, hello.data(),
                       static_cast<int>(hello.size()), 1000);
    next = (next + 1) % hellos.size();
  }
  state.counters["answered"] = static_cast<double>(RelayKeyedCounts().hellos);
  RelayMembersSet(nullptr);
  RelayKeyedReset();
  RemoveMembers(dir, count);
}

void BM_ReadMembers(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  const std::string dir = MakeMembers(count);
  for (auto _ : state) delete RelayReadMembers(dir.c_str(), 1, stderr, false);
  RemoveMembers(dir, count);
}

}  // namespace

BENCHMARK_CAPTURE(BM_Hello, member, kMember)->Arg(1000)->Arg(10000)->Iterations(kHellos)
    ->MeasureProcessCPUTime();
BENCHMARK_CAPTURE(BM_Hello, nobody, kNobody)->Arg(1000)->Arg(10000)->Iterations(kHellos)
    ->MeasureProcessCPUTime();
BENCHMARK_CAPTURE(BM_Hello, wrong_key, kWrongKey)->Arg(1000)->Arg(10000)->Iterations(kHellos)
    ->MeasureProcessCPUTime();
BENCHMARK(BM_ReadMembers)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
