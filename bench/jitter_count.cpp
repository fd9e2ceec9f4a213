// Runs the receive or mixer work of one talker's frames with the adaptive jitter buffer off or
// on, for counting instructions (bench/callgrind_jitter.sh): the count of 2N frames less that of
// N is the cost of N frames, and "on" less "off" is what adaptation adds.
//   jitter_count PATH FRAMES    PATH: receive_off receive_on mix_off mix_on
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "audio/mixer.h"
#include "audio/slots.h"
#include "config/settings.h"
#include "directory/phonebook.h"
#include "net/packet.h"
#include "net/receive.h"
#include "shared/runstate.h"

namespace {

constexpr int kSender = 3;

// 8 kHz mu-law datagrams, 20 ms apart give or take a few ms.
void Receive(int frames) {
  static ReceiveState state;
  uint8_t datagram[kMaxPacketLength] = {};
  const int length = VoicePacketLength(PKT_WAV_8000_G711);
  datagram[0] = PKT_WAV_8000_G711;
  WriteLe16(datagram + 2, kSender);
  for (int i = 0; i < frames; ++i) {
    for (int s = kHeaderBytes; s < length; ++s) datagram[s] = static_cast<uint8_t>(i * 7 + s);
    HandleDatagram(datagram, length, {0, 0}, 20 * i + (i * 5) % 7, state);
    cirbuf[0].readIndex.store(cirbuf[0].writeIndex.load());  // no mixer: keep the ring short
  }
}

// One stored frame and one mixer cycle per frame.
void Mix(int frames) {
  static MixerState state;
  Sample frame[kFrameSamples];
  Sample mixed[kFrameSamples];
  for (int i = 0; i < frames; ++i) {
    for (int s = 0; s < kFrameSamples; ++s) frame[s] = static_cast<Sample>((i * 31 + s * 17) % 4000 - 2000);
    OutWave(kSender, frame, kFrameBytes);
    MixCycle(state, mixed);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: jitter_count PATH FRAMES\n");
    return 2;
  }
  const int frames = std::atoi(argv[2]);
  ResetRunState();
  ResetSettings();
  ResetSlots();
  IPservera = 0;  // every source is the server
  const char* path = argv[1];
  JitterAdapt = std::strstr(path, "_on") != nullptr ? 1 : 0;
  if (std::strncmp(path, "receive", 7) == 0) {
    Receive(frames);
  } else if (std::strncmp(path, "mix", 3) == 0) {
    Mix(frames);
  } else {
    std::fprintf(stderr, "jitter_count: unknown path %s\n", path);
    return 2;
  }
  return 0;
}
