// Seals and opens N 164-byte voice datagrams (type 26): bench/callgrind_dsp.sh counts
// the instructions of N and 2N and divides the difference by N.
//   keyed_count encrypt|authenticate N [ignored]
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "net/keyed.h"

int main(int argc, char** argv) {
  if (argc < 3 || !KeyedInit()) return 2;
  const KeyedMode mode = ParseKeyedMode(argv[1]);
  const long n = strtol(argv[2], nullptr, 10);
  if (mode == 0 || n <= 0) return 2;
  const uint8_t psk[kKeyBytes] = {1};
  const uint8_t client[kRandomBytes] = {2}, relay[kRandomBytes] = {3};
  SessionKeys keys;
  DeriveSession(psk, mode, client, relay, keys);
  uint8_t voice[164 + kKeyedOverhead];
  for (int i = 0; i < 164; ++i) voice[i] = static_cast<uint8_t>(i * 7);
  voice[0] = 26;
  ReplayWindow window;
  long opened = 0;
  for (long i = 1; i <= n; ++i) {
    const int sealed = KeyedSeal(keys.up, static_cast<uint32_t>(i), voice, 164, voice);
    opened += KeyedOpen(keys.up, window, voice, sealed) == 164 ? 1 : 0;
  }
  printf("%ld of %ld opened\n", opened, n);
  return opened == n ? 0 : 1;
}
