// Puts everything the receive thread reads or writes back to program start, with the server on 127.0.0.1.
#pragma once
#include <arpa/inet.h>

#include "audio/slots.h"
#include "config/settings.h"
#include "directory/phonebook.h"
#include "net/socket.h"
#include "shared/runstate.h"

inline void ResetReceiveWorld() {
  ResetRunState();
  ResetSettings();
  ResetDirectory();
  ResetSlots();
  IPservera = inet_addr("127.0.0.1");
  srv_socket = -1;
}
