// Operator commands: a PKT_COMMAND with a text to every member of a channel.
#include <cstring>

#include "core/members.h"

int RelayCommand(RelayState& state, int channel, const char* text) {
  const size_t textLength = strlen(text);
  if (channel < 0 || channel >= state.config.channels) return -1;
  if (textLength == 0 || textLength > static_cast<size_t>(kCommandTextBytes)) return -1;
  // Bytes 4-23: the text, zero-padded; a 20-byte text ends with the packet.
  uint8_t packet[kCommandLength] = {};
  packet[0] = PKT_COMMAND;
  packet[1] = static_cast<uint8_t>(channel);
  memcpy(packet + kHeaderBytes, text, textLength);
  const int sent =
      RelaySendToChannel(state, channel, packet, kCommandLength, kNoMember, kAnyGroup);
  ++state.counters.commands;
  RelayLog(state, "command channel %d text \"%s\" members %d", channel, text, sent);
  return sent;
}
