// libopus at 16 kHz mono, VOIP application, constrained VBR, memory taken once at start.
#include "dsp/opuscodec.h"

#include <opus.h>

#include <cstdio>
#include <memory>

namespace {

// Keeps one encoder and up to sixteen decoders in file-level state that OpusSetup fills before the
// other functions are used. Frames then pass through by decoder index, and a decoder carries its
// history from one call to the next, so each slot's packets must arrive in stream order. Failed
// decodes fall back to concealment, then to silence.
constexpr int kRate = 16000;  // [Hz]
constexpr int kMaxDecoders = 16;

// These two own the bytes; the codec pointers below only point into them and are never destroyed
// separately.
std::unique_ptr<unsigned char[]> encoderMemory;
std::unique_ptr<unsigned char[]> decoderMemory;
OpusEncoder* encoder = nullptr;
OpusDecoder* decoders[kMaxDecoders] = {};
int decoderCount = 0;

bool Check(int result, const char* what) {
  if (result == OPUS_OK) return true;
  printf("Opus %s: %s\n", what, opus_strerror(result));
  return false;
}

bool SetUpEncoder(int bitrate, int lossPct, int complexity) {
  encoderMemory = std::make_unique<unsigned char[]>(static_cast<size_t>(opus_encoder_get_size(1)));
  encoder = reinterpret_cast<OpusEncoder*>(encoderMemory.get());
  if (!Check(opus_encoder_init(encoder, kRate, 1, OPUS_APPLICATION_VOIP), "encoder")) return false;
  // The library takes bit/s, so 24 becomes 24000.
  opus_encoder_ctl(encoder, OPUS_SET_BITRATE(bitrate * 1000));
  opus_encoder_ctl(encoder, OPUS_SET_VBR(1));
  opus_encoder_ctl(encoder, OPUS_SET_VBR_CONSTRAINT(1));
  opus_encoder_ctl(encoder, OPUS_SET_SIGNAL(OPUS_SIGNAL_VOICE));
  opus_encoder_ctl(encoder, OPUS_SET_COMPLEXITY(complexity));
  opus_encoder_ctl(encoder, OPUS_SET_INBAND_FEC(lossPct > 0 ? 1 : 0));
  opus_encoder_ctl(encoder, OPUS_SET_PACKET_LOSS_PERC(lossPct));
  opus_encoder_ctl(encoder, OPUS_SET_MAX_BANDWIDTH(OPUS_BANDWIDTH_WIDEBAND));
  return true;
}

}  // namespace

bool OpusSetup(int bitrate, int lossPct, int complexity, int count) {
  if (!SetUpEncoder(bitrate, lossPct, complexity)) return false;
  // A count above 16 is cut to 16; higher indices are then rejected by the range checks.
  decoderCount = count < kMaxDecoders ? count : kMaxDecoders;
  const size_t size = static_cast<size_t>(opus_decoder_get_size(1));
  decoderMemory = std::make_unique<unsigned char[]>(size * static_cast<size_t>(decoderCount));
  for (int k = 0; k < decoderCount; ++k) {
    // Decoder k begins k * size bytes into the shared block.
    decoders[k] = reinterpret_cast<OpusDecoder*>(decoderMemory.get() + size * static_cast<size_t>(k));
    if (!Check(opus_decoder_init(decoders[k], kRate, 1), "decoder")) return false;
  }
  return true;
}

int OpusEncodeFrame(const Sample pcm[kFrameSamples], uint8_t* out, int capacity) {
  if (encoder == nullptr) return 0;
  const opus_int32 n = opus_encode(encoder, pcm, kFrameSamples, out, capacity);
  // Negative library error codes become 0 here.
  return n > 0 ? static_cast<int>(n) : 0;
}

// Audio thread: no allocation, no locks.
bool OpusDecodeFrame(int k, const uint8_t* packet, int bytes, Sample out[kFrameSamples]) {
  if (k < 0 || k >= decoderCount) return false;
  if (packet == nullptr) bytes = 0;
  // The result is samples decoded or a negative error, so a 10 ms packet gives 160 and fails the
  // comparison with a full frame below.
  int n = opus_decode(decoders[k], bytes > 0 ? packet : nullptr, bytes, out, kFrameSamples, 0);
  // A packet that is no Opus or holds another duration is taken as lost.
  if (n != kFrameSamples && bytes > 0) n = opus_decode(decoders[k], nullptr, 0, out, kFrameSamples, 0);
  // Reached when concealment fails too, so `out` is completely written whenever true is returned.
  if (n != kFrameSamples)
    for (int i = 0; i < kFrameSamples; ++i) out[i] = 0;
  return true;
}

bool OpusDecodeFec(int k, const uint8_t* next, int bytes, Sample out[kFrameSamples]) {
  if (k < 0 || k >= decoderCount) return false;
  // The final 1 asks for the frame before `next`, so this must run before `next` itself is
  // decoded.
  const int n = opus_decode(decoders[k], next, bytes, out, kFrameSamples, 1);
  if (n == kFrameSamples) return true;
  return OpusDecodeFrame(k, nullptr, 0, out);
}

void OpusResetDecoder(int k) {
  if (k >= 0 && k < decoderCount) opus_decoder_ctl(decoders[k], OPUS_RESET_STATE);
}
