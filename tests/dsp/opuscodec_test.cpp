// The Opus format's codec through the real libopus: a round trip keeps the signal, and a frame
// lost alone comes back closer to the original from the next packet's FEC than from PLC alone.
#include "dsp/opuscodec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "net/packet.h"
#include "voiced.h"

namespace {

constexpr int kFrames = 150;  // 3 s

using Packet = std::vector<uint8_t>;

std::vector<Packet> Encode(const std::vector<int16_t>& pcm) {
  std::vector<Packet> packets;
  for (int f = 0; f < kFrames; ++f) {
    Packet p(kOpusMaxPacketBytes);
    const int n = OpusEncodeFrame(pcm.data() + f * kFrameSamples, p.data(), kOpusMaxPacketBytes);
    EXPECT_GT(n, 0);
    p.resize(static_cast<size_t>(n));
    packets.push_back(p);
  }
  return packets;
}

double Energy(const int16_t* a, const int16_t* b, int count) {
  double e = 0.0;
  for (int i = 0; i < count; ++i) {
    const double d = static_cast<double>(a[i]) - (b != nullptr ? b[i] : 0);
    e += d * d;
  }
  return e;
}

// Frames decoded by decoder 0 from set-up on, frame `lost` missing: PLC, or the FEC of the next.
std::vector<int16_t> Decode(const std::vector<Packet>& packets, int lost, bool fec) {
  OpusResetDecoder(0);
  std::vector<int16_t> out(static_cast<size_t>(kFrames) * kFrameSamples);
  for (int f = 0; f < kFrames; ++f) {
    int16_t* frame = out.data() + f * kFrameSamples;
    const Packet& p = packets[static_cast<size_t>(f)];
    if (f != lost) {
      OpusDecodeFrame(0, p.data(), static_cast<int>(p.size()), frame);
    } else if (fec) {
      const Packet& next = packets[static_cast<size_t>(f + 1)];
      OpusDecodeFec(0, next.data(), static_cast<int>(next.size()), frame);
    } else {
      OpusDecodeFrame(0, nullptr, 0, frame);
    }
  }
  return out;
}

}  // namespace

TEST(OpusCodec, ARoundTripAtTwentyFourKbitsKeepsTheSignal) {
  ASSERT_TRUE(OpusSetup(24, 10, 5, 1));
  const std::vector<int16_t> sent = VoicedSignal(kFrames);
  const std::vector<Packet> packets = Encode(sent);
  size_t bytes = 0;
  for (const Packet& p : packets) bytes += p.size();
  const double kbits = bytes * 8.0 / (kFrames * 0.020) / 1000.0;
  EXPECT_GT(kbits, 12.0);
  EXPECT_LT(kbits, 32.0);  // constrained VBR around 24 kbit/s
  const std::vector<int16_t> heard = Decode(packets, -1, false);
  // The codec delays the signal: find the lag (at most 10 ms) with the best match.
  double best = 1e300;
  for (int lag = 0; lag <= 160; ++lag) {
    const int count = static_cast<int>(sent.size()) - lag - 320;
    best = std::min(best, Energy(heard.data() + lag + 320, sent.data() + 320, count));
  }
  const int count = static_cast<int>(sent.size());
  const double energy = Energy(sent.data(), nullptr, count);
  const double snr = 10.0 * std::log10(energy / best);
  const double level = 10.0 * std::log10(Energy(heard.data(), nullptr, count) / energy);
  printf("round trip: %.1f kbit/s, SNR %.1f dB at the best lag, level %+.2f dB\n", kbits, snr, level);
  // A speech codec keeps the spectrum, not the waveform: noise ~1/3 of the signal is usual.
  EXPECT_GT(snr, 3.0);
  EXPECT_LT(std::fabs(level), 3.0);
}

// Over many lone losses, each in a run of its own, the frames the FEC gives
// are nearer the clean decode than the PLC's.
TEST(OpusCodec, AFrameLostAloneComesBackCloserFromFecThanFromPlc) {
  ASSERT_TRUE(OpusSetup(24, 10, 5, 1));
  const std::vector<Packet> packets = Encode(VoicedSignal(kFrames));
  const std::vector<int16_t> clean = Decode(packets, -1, false);
  double plcError = 0.0, fecError = 0.0;
  int fecBetter = 0, losses = 0;
  for (int lost = 10; lost < kFrames - 2; lost += 7) {
    const std::vector<int16_t> plc = Decode(packets, lost, false);
    const std::vector<int16_t> fec = Decode(packets, lost, true);
    const int from = lost * kFrameSamples;
    const double p = Energy(plc.data() + from, clean.data() + from, kFrameSamples);
    const double f = Energy(fec.data() + from, clean.data() + from, kFrameSamples);
    plcError += p;
    fecError += f;
    fecBetter += f < p ? 1 : 0;
    ++losses;
  }
  printf("lone losses: %d, FEC nearer in %d; error energy FEC / PLC = %.3f\n", losses, fecBetter,
         fecError / plcError);
  EXPECT_LT(fecError, 0.5 * plcError);
  EXPECT_GT(fecBetter, losses * 3 / 4);
}

TEST(OpusCodec, GarbageAndMissingDecodersAreConcealedNotFatal) {
  ASSERT_TRUE(OpusSetup(24, 10, 5, 2));
  int16_t out[kFrameSamples];
  const uint8_t garbage[] = {0xff, 0xff, 0xff, 0xff, 0x01};
  EXPECT_TRUE(OpusDecodeFrame(1, garbage, sizeof garbage, out));
  EXPECT_TRUE(OpusDecodeFec(1, garbage, sizeof garbage, out));
  EXPECT_FALSE(OpusDecodeFrame(2, garbage, sizeof garbage, out)) << "only two decoders";
  EXPECT_FALSE(OpusDecodeFrame(-1, nullptr, 0, out));
}
