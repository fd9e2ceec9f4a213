// Fuzz target: the phonebook reader on any text, from the identity of program
// start; the join it sends goes to no socket.
#include <cstdint>
#include <cstdio>

#include "directory/phonebook.h"
#include "net/socket.h"
#include "quiet.h"
#include "text.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  QuietOutput();
  srv_socket = -1;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ResetDirectory();
  ReadAsFile(data, size, GetTelefonListFrom);
  PrintStatus();
  return 0;
}
