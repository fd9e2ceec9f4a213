// Voice of the older formats, turned into the Opus format for web members: once
// per talker and channel, and only while a web member listens there. The pool
// of encoders is sized and set up once, before any voice flows.
#include <opus.h>

#include <cstring>
#include <mutex>
#include <vector>

#include "core/members.h"
#include "dsp/coefficients.h"
#include "dsp/voicedecode.h"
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
  FirFilter filter;                // the 8 kHz formats' low-pass, as the client's
  Umnov scale;
};

std::mutex gLock;  // worker threads of different channels share the pool
Transcoder gTranscoders[kTranscoders];
std::vector<uint8_t> gEncoders;
bool gReady = false;

void ResetFilter(Transcoder& t) {
  filter_setup(t.filter, 1, coef_fil_16000_4_1);
  t.scale = Umnov{32767.0f, 32767};
}

// The talker's encoder: its own, a free one or one idle for kIdleMs (reset); nullptr: none left.
Transcoder* TranscoderFor(int channel, int speaker, int64_t nowMs) {
  Transcoder* spare = nullptr;
  for (Transcoder& t : gTranscoders) {
    if (t.channel == channel && t.speaker == speaker) return &t;
    if (spare == nullptr && (t.channel < 0 || nowMs - t.lastMs > kIdleMs)) spare = &t;
  }
  if (spare == nullptr) return nullptr;
  opus_encoder_ctl(spare->encoder, OPUS_RESET_STATE);
  ResetFilter(*spare);
  spare->channel = channel;
  spare->speaker = speaker;
  return spare;
}

// 20 ms of 16 kHz from a datagram of an older format, as a client's receive
// thread makes it (the 8 kHz ones through the talker's own low-pass).
void Decode(const uint8_t* data, Transcoder& t, Sample out[kFrameSamples]) {
  const int type = data[0];
  if (VoicePacketSamples(type) == kFrameSamples)
    return DecodeVoiceSamples(type, data + kHeaderBytes, kFrameSamples, out);
  Sample half[kHalfFrameSamples];
  DecodeVoiceSamples(type, data + kHeaderBytes, kHalfFrameSamples, half);
  BringTo16k(half, t.filter, t.scale, out);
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
  std::lock_guard<std::mutex> hold(gLock);
  Transcoder* t = TranscoderFor(channel, speaker, nowMs);
  if (t == nullptr) return;
  Sample pcm[kFrameSamples];
  Decode(data, *t, pcm);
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
