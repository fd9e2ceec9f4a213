// The status line the client prints for an identity and destination (without its line feed).
#pragma once
#include <cstdio>
#include <string>

inline std::string StatusLine(int mail, int channel, int kanal, int secret, int port, const char* ip) {
  char line[200];
  snprintf(line, sizeof line,
           "MailIndex = %d PChannel = %d   kanal_PRD = %d kanal_Secret = %d   port = %d   IP = %s",
           mail, channel, kanal, secret, port, ip);
  return line;
}
