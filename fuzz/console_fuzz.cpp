// Fuzz target: the console line handler, lines as the console reader cuts
// them from the input, over a phonebook of three entries. Packets it sends go
// to no socket.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "app/console.h"
#include "config/settings.h"
#include "directory/phonebook.h"
#include "dsp/filterbank.h"
#include "net/socket.h"
#include "quiet.h"
#include "text.h"
#include "shared/runstate.h"

namespace {

const char kPhonebook[] =
    "127.0.0.1:16000:1000001=This station\n"
    "2000016=Group two\n"
    "127.0.0.2:17000:3000002=Other relay\n";

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  QuietOutput();
  PrepareFilterBank();
  srv_socket = -1;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ResetRunState();
  ResetSettings();
  ResetDirectory();
  ReadAsFile(reinterpret_cast<const uint8_t*>(kPhonebook), strlen(kPhonebook), GetTelefonListFrom);
  ConsoleLineReader reader;
  for (size_t i = 0; i < size; ++i)
    if (reader.Feed(static_cast<char>(data[i])) &&
        HandleConsoleLine(reader.text(), reader.length()) == ConsoleAction::kExit)
      break;
  return 0;
}
