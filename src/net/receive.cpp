// Receive thread: length and channel filter, control and command packets, voice into the slots.
#include "net/receive.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "audio/chime.h"
#include "audio/slots.h"
#include "config/settings.h"
#include "directory/phonebook.h"
#include "dsp/voicedecode.h"
#include "net/failover.h"
#include "net/keyed_client.h"
#include "net/monitor.h"
#include "net/notices.h"
#include "net/packet.h"
#include "net/socket.h"
#include "shared/frame.h"
#include "shared/clock.h"
#include "shared/health.h"
#include "shared/runstate.h"

namespace {

// The talker last named by the relay, for the console's status line.
std::mutex talkerLock;
char talker[32];

constexpr int kErrorPauseMicroseconds = 100000;  // after a failing receive: no busy loop
constexpr int kCommandTextBytes = kCommandLength - kHeaderBytes;
constexpr uint32_t kAnyServer = 0x00000000;
constexpr uint32_t kBroadcastServer = 0xFFFFFFFF;

// Only the server may inject voice, commands, counts and probes. A server
// configured as 0.0.0.0 or as a broadcast address has no one address to
// compare with: then every source is heard.
bool FromServer(uint32_t source) {
  const uint32_t server = IPservera.load(std::memory_order_relaxed);
  return server == kAnyServer || server == kBroadcastServer || source == server;
}

// The first datagram from an address other than the server's gets one line
// (a relay with several addresses answering from another one than the
// phonebook names is the usual cause); a bounded number of addresses are
// remembered, so that a scan cannot fill the log.
void ReportForeignSource(const DatagramSource& source, ReceiveState& state) {
  switch (NoteForeignSource(state.foreign, source.address)) {
    case kForeignFirst: {
      char from[INET_ADDRSTRLEN];
      char server[INET_ADDRSTRLEN];
      const uint32_t serverAddress = IPservera.load(std::memory_order_relaxed);
      inet_ntop(AF_INET, &source.address, from, sizeof from);
      inet_ntop(AF_INET, &serverAddress, server, sizeof server);
      printf("datagrams from %s:%u ignored, the server is %s\n", from, source.port, server);
      break;
    }
    case kForeignNoRoom:
      printf("datagrams from more than %d addresses ignored, further ones not reported\n",
             kForeignSourcesKept);
      break;
    case kForeignSilent:
      break;
  }
}

// A flood of changing counts gives at most one line per interval; the last
// count is printed in the end all the same (FlushReceiveNotices).
void ReportCount(ReceiveState& state, int64_t nowMs) {
  if (!CountLineDue(state.countLine, state.memberCount, nowMs)) return;
  printf("Count %d   \n", state.memberCount);
  state.countLine = {state.memberCount, nowMs};
}

bool OnOurChannel(const uint8_t* data, int n) {
  const int32_t channel = kanal_PRD.load(std::memory_order_relaxed);
  const int32_t received = n > 1 ? data[1] : 0;  // the buffer past n reads as zero
  return channel == 0 || received == channel;
}

// Reception holds the own transmission back and restarts the pause after it.
void MarkReception() {
  Set(P_Prm, 1);
  if (PauseAfterTransmission != 0) Set(TicPause, 1);
}

void HandleControl(const uint8_t* data, int64_t nowMs, ReceiveState& state) {
  switch (data[0]) {
    case PKT_MEMBER_COUNT:
      state.memberCount = ReadLe16(data + 2);
      ReportCount(state, nowMs);
      break;
    case PKT_KEEPALIVE: {
      // A probe of the server: answered only inside a private group.
      const uint16_t secret = kanal_Secret.load(std::memory_order_relaxed);
      if (secret != 0) SendControl(PKT_PRIVATE_KEEPALIVE, secret);
      break;
    }
    default:
      break;
  }
}

// Whether a command text is `command`. The text ends at a zero byte or at
// the end of the packet.
bool CommandIs(const uint8_t* text, const char* command) {
  const char* received = reinterpret_cast<const char*>(text);
  const size_t length = strnlen(received, kCommandTextBytes);
  return strlen(command) == length && memcmp(command, received, length) == 0;
}

// The format a command text selects, 0 for none.
int32_t CommandFormat(const uint8_t* text) {
  static constexpr struct {
    const char* text;
    int32_t format;
  } kCommands[] = {
      {"WAV_8000_8", PKT_WAV_8000_8},
      {"WAV_8000_G711", PKT_WAV_8000_G711},
      {"WAV_16000_G711", PKT_WAV_16000_G711},
      {"WAV_8000_16", PKT_WAV_8000_16},
  };
  for (const auto& command : kCommands) {
    if (CommandIs(text, command.text)) return command.format;
  }
  return 0;
}

void HandleCommand(const uint8_t* data, int n) {
  if (n == kCommandLength) {
    // The bell is a signal to the listener, not audio on the channel: it
    // neither holds the own transmission back nor restarts the pause.
    if (CommandIs(data + kHeaderBytes, "BELL")) {
      RingBell();
      return;
    }
    // Only this thread writes RooT after start.
    const int32_t format = CommandFormat(data + kHeaderBytes);
    if (format != 0 && format != RooT.load(std::memory_order_relaxed)) {
      RooT.store(format, std::memory_order_relaxed);
      puts(FormatName(format));
    }
  }
  MarkReception();
}

// With JitterAdapt on, each stored frame also updates its sender's jitter
// estimate and the start threshold the estimate asks for.
void StoreFrame(uint16_t sender, const Sample frame[kFrameSamples], int64_t nowMs,
                ReceiveState& state) {
  if (OutWave(sender, frame, kFrameBytes) == 0 || JitterAdapt == 0) return;
  const int k = SenderSlot(sender);
  if (k < 0) return;
  NoteArrival(state.jitter[k], sender, nowMs);
  cirbuf[k].startThreshold.store(StartThresholdFor(state.jitter[k].jitter16),
                                 std::memory_order_relaxed);
}

// The Opus format: the packet goes into the sender's slot by its sequence
// number and is decoded when it is played. With JitterAdapt on, the start
// threshold also holds one frame more once a frame went missing, so that the
// packet behind a lost one is in when the lost one is due (its FEC).
void HandleOpus(const uint8_t* data, int n, uint16_t sender, int64_t nowMs, ReceiveState& state) {
  MarkReception();
  const int payload = kHeaderBytes + kSequenceBytes;
  const int moved = OutPacket(sender, ReadLe16(data + kHeaderBytes), data + payload, n - payload);
  if (moved <= 0 || JitterAdapt == 0) return;
  const int k = SenderSlot(sender);
  if (k < 0) return;
  NoteArrival(state.jitter[k], sender, nowMs, moved);
  const int32_t threshold = StartThresholdFor(state.jitter[k].jitter16) + cirbuf[k].lossSeen;
  cirbuf[k].startThreshold.store(threshold < kMaxStartThreshold ? threshold : kMaxStartThreshold,
                                 std::memory_order_relaxed);
}

// The 16 kHz types: reception is marked before decoding, also when no slot is free.
void HandleWideband(const uint8_t* data, uint16_t sender, int64_t nowMs, ReceiveState& state) {
  MarkReception();
  Sample frame[kFrameSamples];
  DecodeVoiceSamples(data[0], data + kHeaderBytes, kFrameSamples, frame);
  StoreFrame(sender, frame, nowMs, state);
}

Umnov& NarrowbandScale(uint8_t type, ReceiveState& state) {
  if (type == PKT_WAV_8000_16) return state.umnov25;
  if (type == PKT_WAV_8000_G711) return state.umnov26;
  return state.umnov27;
}

// The 8 kHz types: dropped before reception is marked when no slot is free.
void HandleNarrowband(const uint8_t* data, uint16_t sender, int64_t nowMs, ReceiveState& state) {
  const int k = Kto(sender);
  if (k < 0) return;
  MarkReception();
  Sample s[kHalfFrameSamples];
  DecodeVoiceSamples(data[0], data + kHeaderBytes, kHalfFrameSamples, s);
  Sample frame[kFrameSamples];
  BringTo16k(s, cirbuf[k].filter, NarrowbandScale(data[0], state), frame);
  StoreFrame(sender, frame, nowMs, state);
}

// A frame of `place` (0: the current entry, i + 1: monitor i) that a channel
// of higher priority is carrying voice over is dropped before it is decoded.
bool Played(int place, std::atomic<int64_t>& voiceMs, std::atomic<int64_t>& playedMs,
            int64_t nowMs) {
  voiceMs.store(nowMs, std::memory_order_relaxed);
  ChannelHeard heard[kHeardPlaces];
  SnapshotHeard(heard);
  if (GivesWay(place, heard, kHeardPlaces, nowMs)) return false;
  playedMs.store(nowMs, std::memory_order_relaxed);
  return true;
}

void HandleVoice(const uint8_t* data, int n, int64_t nowMs, ReceiveState& state) {
  const uint8_t type = data[0];
  if (!VoiceLengthFits(type, n)) return;  // also every type without a layout
  const uint16_t sender = ReadLe16(data + 2);
  if (type == PKT_OPUS_16000)
    HandleOpus(data, n, sender, nowMs, state);
  else if (VoicePacketSamples(type) == kFrameSamples)
    HandleWideband(data, sender, nowMs, state);
  else
    HandleNarrowband(data, sender, nowMs, state);
}

// A monitored channel's datagram: its voice as the current channel's, its
// counts and probes kept to itself, its commands not taken.
void HandleMonitored(int place, const uint8_t* data, int n, int64_t nowMs, ReceiveState& state) {
  if (n > kMaxPacketLength) n = kMaxPacketLength;
  if (n == kControlLength) return MonitorControl(place, data);
  if (data[0] == PKT_COMMAND || !VoiceLengthFits(data[0], n)) return;
  MonitoredChannel& m = monitors[place];
  if (Played(place + 1, m.voiceMs, m.playedMs, nowMs)) HandleVoice(data, n, nowMs, state);
}

// The relay names a member who starts talking: one line, sent once per talk.
void HandleTalker(const uint8_t* data) {
  char name[kMemberNameBytes + 1];
  const size_t length = strnlen(reinterpret_cast<const char*>(data + 4), kMemberNameBytes);
  memcpy(name, data + 4, length);
  name[length] = '\0';
  if (!ValidMemberName(name)) return;
  const unsigned sender = ReadLe16(data + 2);
  printf("TALK %u %s\n", sender, name);
  std::lock_guard<std::mutex> hold(talkerLock);
  snprintf(talker, sizeof talker, "%u %s", sender, name);
}

}  // namespace

void LastTalker(char* out, size_t size) {
  std::lock_guard<std::mutex> hold(talkerLock);
  snprintf(out, size, "%s", talker);
}

void HandleDatagram(const uint8_t* data, int n, DatagramSource source, int64_t nowMs,
                    ReceiveState& state) {
  if (n <= 0) return;
  FailoverHeard(source.address, source.port, nowMs);
  // The channel byte of the header stays in the clear on a keyed channel: it
  // picks the session that opens the datagram.
  const int32_t channel = n > 1 ? data[1] : 0;
  const int place =
      MonitorOf(source.address, channel, FromServer(source.address) && OnOurChannel(data, n));
  if (place < 0 && !FromServer(source.address)) {
    ReportForeignSource(source, state);
    return;
  }
  uint8_t opened[kMaxKeyedLength];
  if (KeyedClient()) {
    // Nothing the key does not vouch for goes further, the relay's address notwithstanding.
    if (n > kMaxKeyedLength) return;
    memcpy(opened, data, static_cast<size_t>(n));
    n = KeyedClientOpenAt(place + 1, opened, n);
    if (n < 0) return;
    data = opened;
  }
  if (place >= 0) return HandleMonitored(place, data, n, nowMs, state);
  if (n > kMaxPacketLength) n = kMaxPacketLength;  // the receive buffer cuts longer ones
  if (!OnOurChannel(data, n)) return;
  if (n == kControlLength) {
    HandleControl(data, nowMs, state);
    return;
  }
  if (data[0] == PKT_COMMAND) {
    HandleCommand(data, n);
    return;
  }
  if (data[0] == kTalkerType && n == kTalkerLength && KeyedClient()) {
    HandleTalker(data);
    return;
  }
  if (!VoiceLengthFits(data[0], n)) return;
  if (Played(0, currentVoiceMs, currentPlayedMs, nowMs)) HandleVoice(data, n, nowMs, state);
}

void FlushReceiveNotices(ReceiveState& state, int64_t nowMs) { ReportCount(state, nowMs); }

void* prmudp(void* arg) {
  const int socket = *static_cast<int*>(arg);
  // Without traffic the loop still goes round a few times a second: it beats
  // for the supervisor and prints a held-back count.
  SetReceiveTimeout(socket, kReceiveTimeoutMs);
  ReceiveState state;
  uint8_t buffer[kMaxKeyedLength];
  while (Get(STOP) == 0) {
    Beat(kReceiveLoop);
    memset(buffer, 0, sizeof buffer);
    DatagramSource source = {0, 0};
    const int n = ReceiveDatagram(buffer, sizeof buffer, socket, &source.address, &source.port);
    // Only a failing socket pauses: junk datagrams must not stall reception,
    // and a timeout is no failure.
    if (n < 0 && n != kReceiveTimedOut) {
      usleep(kErrorPauseMicroseconds);
      continue;
    }
    const int64_t now = MonotonicMs();
    if (n >= 0) HandleDatagram(buffer, n, source, now, state);
    FlushReceiveNotices(state, now);
  }
  return arg;
}
