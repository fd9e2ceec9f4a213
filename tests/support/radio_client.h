// A client under test with radio lines: its files and how it is started.
#pragma once
#include <cstdint>
#include <string>

#include "process.h"
#include "tempdir.h"

constexpr int kRadioClientKanal = 89;  // kanal_PRD of the client's subscriber 1000123

// init.ini with radio lines 9 and 10 and the receive port `clientPort`, and a
// phonebook whose server's channel port is `serverPort`.
void WriteRadioClientFiles(const TempDir& dir, uint16_t clientPort, uint16_t serverPort,
                           const std::string& line9, const std::string& line10);

// The client in `dir` with a virtual sound card (`card`: silence in, playback
// discarded) or with none, so that no sound device opens.
ProcessOptions RadioClientOptions(const TempDir& dir, bool card);
