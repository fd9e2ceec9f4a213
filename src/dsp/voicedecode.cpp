// Wire formats into 16 kHz samples.
#include "dsp/voicedecode.h"

#include "dsp/codecs.h"
#include "dsp/normalise.h"
#include "net/packet.h"

// `count` is in samples, not bytes: the 8-bit types read `count` bytes of payload, the default
// case twice that.
void DecodeVoiceSamples(uint8_t type, const uint8_t* payload, int count, Sample* out) {
  switch (type) {
    case PKT_16000_8:
    case PKT_WAV_8000_8:
      for (int i = 0; i < count; ++i) out[i] = lin8_decode(payload[i]);
      break;
    case PKT_WAV_16000_G711:
    case PKT_WAV_8000_G711:
      for (int i = 0; i < count; ++i) out[i] = ulaw_decode(payload[i]);
      break;
    default:
      // Every type not listed above lands here; sample 3 starts at byte 6.
      for (int i = 0; i < count; ++i) out[i] = static_cast<Sample>(ReadLe16(payload + 2 * i));
      break;
  }
}

void BringTo16k(const Sample s[kHalfFrameSamples], FirFilter& filter, Umnov& scale,
                Sample frame[kFrameSamples]) {
  float x[kFrameSamples];
  NormaliseDoubled(s, kHalfFrameSamples, x);
  // A loud frame that lowers `scale` leaves it lowered for the frames after it.
  filter_scale_block(filter, scale, x, kFrameSamples, frame);  // decimation 1: one output per input
}
