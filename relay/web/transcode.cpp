// Voice of the older formats, turned into the Opus format for web members: once
// per talker and channel, and only while a web member listens there. The pool
// of encoders is sized and set up once, before any voice flows.
#include <opus.h>

#include <cstring>
#include <mutex>
#include <vector>

#include "core/members.h"
#include "dsp/codecs.h"
#include "shared/frame.h"
#include "web/websocket.h"

namespace {

constexpr int kTranscoders = 8;         // talkers heard in the browser at once, over all channels
constexpr int64_t kIdleMs = 1000;       // [ms] an encoder silent this long serves another talker
constexpr int kBitrate = 24000;         // [bit/s] as the page's own
constexpr int kOpusBytes = 400;

struct Transcoder {
  int channel = -1;  // -1: free
  int speaker = kNoMember;
  int64_t lastMs = 0;
  uint16_t sequence = 0;
  OpusEncoder* encoder = nullptr;  // in gEncoders
};

std::mutex gLock;  // worker threads of different channels share the pool
Transcoder gTranscoders[kTranscoders];
std::vector<uint8_t> gEncoders;
bool gReady = false;

// The talker's encoder: its own, a free one or one idle for kIdleMs (reset); nullptr: none left.
Transcoder* TranscoderFor(int channel, int speaker, int64_t nowMs) {
  Transcoder* spare = nullptr;
  for (Transcoder& t : gTranscoders) {
    if (t.channel == channel && t.speaker == speaker) return &t;
    if (spare == nullptr && (t.channel < 0 || nowMs - t.lastMs > kIdleMs)) spare = &t;
  }
  if (spare == nullptr) return nullptr;
  opus_encoder_ctl(spare->encoder, OPUS_RESET_STATE);
  spare->channel = channel;
  spare->speaker = speaker;
  return spare;
}

// 20 ms of 16 kHz from a datagram of an older format: the 8 kHz ones by
// linear interpolation.
void Decode(const uint8_t* data, Sample out[kFrameSamples]) {
  const int type = data[0], count = VoicePacketSamples(type);
  const uint8_t* payload = data + kHeaderBytes;
  Sample s[kFrameSamples];
  for (int i = 0; i < count; ++i) {
    if (type == PKT_16000_8 || type == PKT_WAV_8000_8)
      s[i] = lin8_decode(payload[i]);
    else if (type == PKT_WAV_16000_G711 || type == PKT_WAV_8000_G711)
      s[i] = ulaw_decode(payload[i]);
    else
      s[i] = static_cast<Sample>(ReadLe16(payload + 2 * i));
  }
  if (count == kFrameSamples) return static_cast<void>(memcpy(out, s, sizeof s));
  for (int i = 0; i < count; ++i) {
    const int next = i + 1 < count ? s[i + 1] : s[i];
    out[2 * i] = s[i];
    out[2 * i + 1] = static_cast<Sample>((s[i] + next) / 2);
  }
}

// Sends the Opus datagram to the web members of the channel in the talker's group.
void SendToWebMembers(RelayState& state, int channel, int speaker, const uint8_t* out, int length) {
  const int group = state.members[static_cast<size_t>(speaker)].group;
  for (int i = state.channelHead[channel]; i != kNoMember;) {
    const RelayMember& m = state.members[static_cast<size_t>(i)];
    if (i != speaker && m.group == group && RelayWebEndpoint(channel, m.address, m.port) &&
        state.send(state.sendContext, channel, m.local, m.address, m.port, out, length))
      ++state.counters.relayed;
    i = m.next;
  }
}

}  // namespace

void RelayWebTranscodeInit() {
  if (gReady) return;
  const int size = opus_encoder_get_size(1);
  gEncoders.assign(static_cast<size_t>(size) * kTranscoders, 0);
  for (int k = 0; k < kTranscoders; ++k) {
    auto* e = reinterpret_cast<OpusEncoder*>(gEncoders.data() + static_cast<size_t>(size) * k);
    opus_encoder_init(e, 16000, 1, OPUS_APPLICATION_VOIP);
    opus_encoder_ctl(e, OPUS_SET_BITRATE(kBitrate));
    opus_encoder_ctl(e, OPUS_SET_INBAND_FEC(1));
    opus_encoder_ctl(e, OPUS_SET_PACKET_LOSS_PERC(10));
    opus_encoder_ctl(e, OPUS_SET_COMPLEXITY(5));
    gTranscoders[k] = Transcoder{};
    gTranscoders[k].encoder = e;
  }
  gReady = true;
}

void RelayWebTranscode(RelayState& state, int channel, int speaker, const uint8_t* data,
                       int length, int64_t nowMs) {
  if (!gReady || data[0] == PKT_OPUS_16000 || RelayWebListeners(channel) == 0 ||
      VoicePacketLength(data[0]) != length)
    return;
  Sample pcm[kFrameSamples];
  Decode(data, pcm);
  std::lock_guard<std::mutex> hold(gLock);
  Transcoder* t = TranscoderFor(channel, speaker, nowMs);
  if (t == nullptr) return;
  uint8_t out[kHeaderBytes + kSequenceBytes + kOpusBytes];
  const int bytes = opus_encode(t->encoder, pcm, kFrameSamples, out + kHeaderBytes + kSequenceBytes,
                                kOpusBytes);
  if (bytes <= 0) return;
  t->lastMs = nowMs;
  out[0] = PKT_OPUS_16000;
  out[1] = static_cast<uint8_t>(channel);
  WriteLe16(out + 2, RelaySenderId(speaker));
  WriteLe16(out + kHeaderBytes, t->sequence++);
  SendToWebMembers(state, channel, speaker, out, kHeaderBytes + kSequenceBytes + bytes);
}
