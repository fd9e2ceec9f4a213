// Spells out a constexpr-computed table as the initialiser list of a plain C array.
#pragma once

// PTT_TABLE_N(t, i) expands to t[i], t[i + 1], ... t[i + N - 1]: the constant
// tables keep their plain array types while their values come from the rules
// computed at compile time.
#define PTT_TABLE_4(t, i) t[(i)], t[(i) + 1], t[(i) + 2], t[(i) + 3]
#define PTT_TABLE_16(t, i) \
  PTT_TABLE_4(t, i), PTT_TABLE_4(t, (i) + 4), PTT_TABLE_4(t, (i) + 8), PTT_TABLE_4(t, (i) + 12)
#define PTT_TABLE_64(t, i) \
  PTT_TABLE_16(t, i), PTT_TABLE_16(t, (i) + 16), PTT_TABLE_16(t, (i) + 32), PTT_TABLE_16(t, (i) + 48)
#define PTT_TABLE_256(t, i) \
  PTT_TABLE_64(t, i), PTT_TABLE_64(t, (i) + 64), PTT_TABLE_64(t, (i) + 128), PTT_TABLE_64(t, (i) + 192)
#define PTT_TABLE_1024(t, i)                                                     \
  PTT_TABLE_256(t, i), PTT_TABLE_256(t, (i) + 256), PTT_TABLE_256(t, (i) + 512), \
      PTT_TABLE_256(t, (i) + 768)
#define PTT_TABLE_4096(t, i)                                                         \
  PTT_TABLE_1024(t, i), PTT_TABLE_1024(t, (i) + 1024), PTT_TABLE_1024(t, (i) + 2048), \
      PTT_TABLE_1024(t, (i) + 3072)
#define PTT_TABLE_16384(t, i)                                                        \
  PTT_TABLE_4096(t, i), PTT_TABLE_4096(t, (i) + 4096), PTT_TABLE_4096(t, (i) + 8192), \
      PTT_TABLE_4096(t, (i) + 12288)
#define PTT_TABLE_65536(t, i)                                                            \
  PTT_TABLE_16384(t, i), PTT_TABLE_16384(t, (i) + 16384), PTT_TABLE_16384(t, (i) + 32768), \
      PTT_TABLE_16384(t, (i) + 49152)
// 960 = 3 * 256 + 3 * 64: the slots of a 20 ms block at 48 kHz.
#define PTT_TABLE_960(t)                                                              \
  PTT_TABLE_256(t, 0), PTT_TABLE_256(t, 256), PTT_TABLE_256(t, 512), PTT_TABLE_64(t, 768), \
      PTT_TABLE_64(t, 832), PTT_TABLE_64(t, 896)
// 882 = 3 * 256 + 64 + 3 * 16 + 2: the samples of a 20 ms block at 44.1 kHz.
#define PTT_TABLE_882(t)                                                                  \
  PTT_TABLE_256(t, 0), PTT_TABLE_256(t, 256), PTT_TABLE_256(t, 512), PTT_TABLE_64(t, 768), \
      PTT_TABLE_16(t, 832), PTT_TABLE_16(t, 848), PTT_TABLE_16(t, 864), t[880], t[881]
