// The relay's recorder on a spoken sentence, for counting instructions
// (bench/callgrind_record.sh) and the bytes its files take: FRAMES frames of
// the 16 kHz mono s16le FILE (from its start again at its end), sent in FORMAT
// (21, 26 or 28), handed over as the loop hands them and recorded into a
// temporary folder as one transmission; prints the file's bytes.
//   record_count FORMAT FRAMES FILE
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "core/loop.h"
#include "dsp/codecs.h"
#include "dsp/opuscodec.h"
#include "net/packet.h"
#include "record/record.h"
#include "record/store.h"

namespace {

std::vector<Sample> ReadSentence(const char* path) {
  std::vector<Sample> pcm;
  FILE* f = fopen(path, "rb");
  if (f == nullptr) return pcm;
  Sample buffer[kFrameSamples];
  while (fread(buffer, sizeof(Sample), kFrameSamples, f) == kFrameSamples)
    pcm.insert(pcm.end(), buffer, buffer + kFrameSamples);
  fclose(f);
  return pcm;
}

std::vector<uint8_t> Datagram(int format, const Sample* s, int seq) {
  std::vector<uint8_t> d(kHeaderBytes, 0);
  d[0] = static_cast<uint8_t>(format);
  if (format == PKT_WAV_16000_16) {
    for (int i = 0; i < kFrameSamples; ++i) {
      d.push_back(static_cast<uint8_t>(s[i] & 0xff));
      d.push_back(static_cast<uint8_t>((s[i] >> 8) & 0xff));
    }
  } else if (format == PKT_WAV_8000_G711) {
    for (int i = 0; i < kFrameSamples; i += 2) d.push_back(ulaw_encode(s[i]));
  } else {
    d.push_back(static_cast<uint8_t>(seq & 0xff));
    d.push_back(static_cast<uint8_t>(seq >> 8));
    uint8_t packet[kOpusMaxPacketBytes];
    const int n = OpusEncodeFrame(s, packet, sizeof packet);
    d.insert(d.end(), packet, packet + n);
  }
  return d;
}

long long FolderBytes(const std::string& dir) {
  long long bytes = 0;
  DIR* d = opendir(dir.c_str());
  while (const dirent* e = d != nullptr ? readdir(d) : nullptr) {
    const std::string name = e->d_name;
    struct stat st{};
    if (name.size() > 5 && name.compare(name.size() - 5, 5, ".opus") == 0 &&
        stat((dir + "/" + name).c_str(), &st) == 0)
      bytes += st.st_size;
    if (name != "." && name != "..") unlink((dir + "/" + name).c_str());
  }
  if (d != nullptr) closedir(d);
  rmdir(dir.c_str());
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: record_count FORMAT FRAMES FILE\n");
    return 2;
  }
  const int format = atoi(argv[1]), frames = atoi(argv[2]);
  const std::vector<Sample> pcm = ReadSentence(argv[3]);
  const int sentence = static_cast<int>(pcm.size()) / kFrameSamples;
  if (sentence == 0 || !OpusSetup(24, 0, 5, 1)) return 1;
  // The sentence's datagrams, made once before the recorder sets up its codecs and sent
  // over and over with their sequence numbers running on: the same work for any FRAMES
  // beyond the sentence, so that the count of 2N frames less that of N is the recorder's.
  std::vector<std::vector<uint8_t>> datagrams;
  for (int i = 0; i < sentence; ++i)
    datagrams.push_back(Datagram(format, pcm.data() + i * kFrameSamples, i));
  char dir[] = "/tmp/record_count.XXXXXX";
  if (mkdtemp(dir) == nullptr) return 1;
  RecordConfig config;
  config.dir = dir;
  if (!RecordStart(config, 1, nullptr, stderr)) return 1;
  uint8_t out[kMaxPacketLength];
  for (int i = 0; i < frames; ++i) {
    const std::vector<uint8_t>& d = datagrams[static_cast<size_t>(i % sentence)];
    std::copy(d.begin(), d.end(), out);
    if (format == PKT_OPUS_16000) WriteLe16(out + kHeaderBytes, static_cast<uint16_t>(i));
    RecordVoice(0, 1, out, static_cast<int>(d.size()), RelayNowMs());
    // The queue holds 1024: the recorder keeps up on a board, not always under callgrind.
    while (i + 1 - static_cast<int>(gRecordCounts.frames.load()) > 512)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  RecordStop();
  const long long bytes = FolderBytes(dir);
  printf("format %d: %d frames recorded into %lld bytes (%lld bytes a minute), %llu dropped\n",
         format, frames, bytes, bytes * 3000 / frames,
         static_cast<unsigned long long>(gRecordCounts.queueDropped.load() +
                                         gRecordCounts.busyDropped.load() +
                                         gRecordCounts.diskFailed.load()));
  return 0;
}
