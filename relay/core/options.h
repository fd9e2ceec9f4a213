// Command line of pttrelay.
#pragma once
#include <cstdint>
#include <cstdio>

#include "core/relay.h"

struct RelayOptions {
  RelayConfig config;
  const char* bindText = "127.0.0.1";
  uint32_t bindAddress = 0;  // network byte order, set by the parser
  int basePort = 16000;      // 0: the system picks a free range
  const char* httpText = nullptr;  // --http ADDRESS:PORT; nullptr: no status page
  uint32_t httpAddress = 0;        // network byte order
  uint16_t httpPort = 0;           // 0: a free port
  const char* keyFile = nullptr;      // --key-file: the key of every channel
  const char* channelKeys = nullptr;  // --channel-keys: a directory of keys named by channel
  const char* newKey = nullptr;       // --new-key: write a fresh key there and stop
  const char* webMembers = nullptr;    // --web-members: credentials of web members
  const char* tlsCert = nullptr;       // --tls-cert: HTTPS certificate chain (PEM)
  const char* tlsKey = nullptr;        // --tls-key: its private key (PEM)
  int threads = 0;                    // --threads: worker threads; 0: one per core
};

enum RelayParse { kParseRun, kParseHelp, kParseVersion, kParseError };

// Reads argv into `options`; errors are reported on `err` as one line.
RelayParse RelayParseOptions(int argc, char* const argv[], RelayOptions& options, FILE* err);
void RelayUsage(FILE* out);
