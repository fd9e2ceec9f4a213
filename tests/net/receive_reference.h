// The frame a voice packet must give, rebuilt from the dsp functions alone.
#pragma once
#include <cstdint>
#include <vector>

#include "dsp/codecs.h"
#include "dsp/coefficients.h"
#include "dsp/fir.h"
#include "dsp/scale.h"
#include "net/packet.h"
#include "shared/frame.h"

// One sender's decoding: the 16 kHz types sample by sample; the 8 kHz types
// doubled and run through a 16 kHz low-pass filter of the slot's kind, which
// starts fresh and runs on from packet to packet, and a scale of limit 32767.
struct VoiceReference {
  VoiceReference() { filter_setup(filter, 1, coef_fil_16000_4_1); }

  static Sample Decode(const std::vector<uint8_t>& p, int i) {
    const uint8_t* payload = p.data() + kHeaderBytes;
    switch (p[0]) {
      case PKT_16000_8:
      case PKT_WAV_8000_8: return lin8_decode(payload[i]);
      case PKT_WAV_16000_G711:
      case PKT_WAV_8000_G711: return ulaw_decode(payload[i]);
      default: return static_cast<Sample>(ReadLe16(payload + 2 * i));
    }
  }

  std::vector<Sample> Frame(const std::vector<uint8_t>& p) {
    std::vector<Sample> out;
    const bool narrow = VoicePacketSamples(p[0]) == kHalfFrameSamples;
    for (int i = 0; i < kFrameSamples; ++i) {
      if (!narrow) {
        out.push_back(Decode(p, i));
        continue;
      }
      float y = 0.0f;
      filter_run(filter, y, normalise(Decode(p, i / 2)));
      out.push_back(ScaleOutput(scale, y));
    }
    return out;
  }

  FirFilter filter;
  Umnov scale{32767.0f, 32767};
};
