// The Opus format's codec on a sentence, for counting instructions (bench/callgrind_opus.sh) and
// for the bytes it puts on the wire: encodes FRAMES frames of the 16 kHz mono s16le file (from
// its start again at its end), or encodes ten frames of its middle once and decodes them FRAMES times over;
// with OUT (encode), the sentence decoded once is written there, raw as FILE, to be compared.
//   opus_count encode|decode FRAMES BITRATE LOSS COMPLEXITY FILE [OUT]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "dsp/opuscodec.h"
#include "net/keyed.h"
#include "net/packet.h"

namespace {

constexpr int kIpUdpBytes = 28;  // IPv4 and UDP headers
constexpr int kFramesPerSecond = 50;
constexpr int kDecodedSet = 10;  // [frames] from the middle of the sentence, decoded over and over

std::vector<Sample> ReadSentence(const char* path) {
  std::vector<Sample> pcm;
  FILE* f = fopen(path, "rb");
  if (f == nullptr) return pcm;
  Sample buffer[kFrameSamples];
  size_t n;
  while ((n = fread(buffer, sizeof(Sample), kFrameSamples, f)) == kFrameSamples)
    pcm.insert(pcm.end(), buffer, buffer + n);
  fclose(f);
  return pcm;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7 && argc != 8) {
    fprintf(stderr, "usage: opus_count encode|decode FRAMES BITRATE LOSS COMPLEXITY FILE [OUT]\n");
    return 2;
  }
  const bool decode = strcmp(argv[1], "decode") == 0;
  const int frames = atoi(argv[2]);
  const std::vector<Sample> pcm = ReadSentence(argv[6]);
  const int sentence = static_cast<int>(pcm.size()) / kFrameSamples;
  if (sentence == 0 || !OpusSetup(atoi(argv[3]), atoi(argv[4]), atoi(argv[5]), 1)) return 1;
  // Decoding cycles over a few frames of speech: the same packets encoded in every run.
  const int encoded = decode ? (sentence < kDecodedSet ? sentence : kDecodedSet) : frames;
  const int first = decode ? (sentence - encoded) / 2 : 0;
  std::vector<std::vector<uint8_t>> packets;
  long bytes = 0;
  for (int i = 0; i < encoded; ++i) {
    uint8_t packet[kOpusMaxPacketBytes];
    const int n = OpusEncodeFrame(pcm.data() + ((first + i) % sentence) * kFrameSamples, packet, sizeof packet);
    packets.emplace_back(packet, packet + n);
    bytes += n;
  }
  Sample out[kFrameSamples];
  for (int i = 0; decode && i < frames; ++i) {
    const std::vector<uint8_t>& p = packets[static_cast<size_t>(i % encoded)];
    OpusDecodeFrame(0, p.data(), static_cast<int>(p.size()), out);
  }
  FILE* heard = argc == 8 ? fopen(argv[7], "wb") : nullptr;
  for (int i = 0; heard != nullptr && i < sentence && i < encoded; ++i) {
    const std::vector<uint8_t>& p = packets[static_cast<size_t>(i)];
    OpusDecodeFrame(0, p.data(), static_cast<int>(p.size()), out);
    fwrite(out, sizeof(Sample), kFrameSamples, heard);
  }
  if (heard != nullptr) fclose(heard);
  const double datagram = kHeaderBytes + kSequenceBytes + static_cast<double>(bytes) / encoded;
  printf("mean datagram %.1f bytes: %.1f kbit/s on the wire open, %.1f keyed\n", datagram,
         (datagram + kIpUdpBytes) * 8 * kFramesPerSecond / 1000.0,
         (datagram + kIpUdpBytes + kKeyedOverhead) * 8 * kFramesPerSecond / 1000.0);
  return 0;
}
