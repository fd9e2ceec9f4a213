// Command line of pttrelay.
#pragma once
#include <cstdint>
#include <cstdio>

#include "core/relay.h"
#include "record/record.h"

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
  const char* members = nullptr;      // --members: a folder per channel of member keys
  const char* newMember = nullptr;    // --new-member: write a member's key and stop
  int memberChannel = 0;              // --member-channel: the channel of --new-member
  const char* priority = nullptr;     // --priority: NAME,NAME,... priority members
  const char* adminToken = nullptr;   // --admin-token: the token of admin requests
  const char* webMembers = nullptr;    // --web-members: credentials of web members
  const char* tlsCert = nullptr;       // --tls-cert: HTTPS certificate chain (PEM)
  const char* tlsKey = nullptr;        // --tls-key: its private key (PEM)
  int threads = 0;                    // --threads: worker threads; 0: one per core
  RecordConfig record;                // --record and its options
  const char* cluster = nullptr;      // --cluster: NATS URLs; nullptr: a relay of its own
  int clusterNode = -1;               // --cluster-node: 0-15, its range of sender ids
};

enum RelayParse { kParseRun, kParseHelp, kParseVersion, kParseError };

// A whole decimal number in [low, high], else false.
bool ParseNumber(const char* text, long long low, long long high, long long* value);
// A decimal number (fraction allowed) in [low, high], else false.
bool ParseDecimal(const char* text, double low, double high, double* value);

// Reads argv into `options`; errors are reported on `err` as one line.
RelayParse RelayParseOptions(int argc, char* const argv[], RelayOptions& options, FILE* err);
void RelayUsage(FILE* out);
