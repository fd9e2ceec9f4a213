// The recorder's queue and thread: frames from the loop, a transmission per
// talker decoded with the listeners' own decoders, encoded by libopusenc and
// written page by page; a transmission ends when its talker has been quiet for
// the status page's talk gap.
#include "record/record.h"

#include <fcntl.h>
#include <opusenc.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

#include "dsp/coefficients.h"
#include "dsp/opuscodec.h"
#include "dsp/voicedecode.h"
#include "net/packet.h"
#include "record/store.h"
#include "web/status.h"

bool gRecordChannel[kRelayMaxChannels];

namespace {

constexpr int kQueueFrames = 1024;  // ~20 s of one talker; a power of two
constexpr int kStreams = 16;        // transmissions recorded at once (Opus decoders)
constexpr int kPollMs = 20;         // [ms] the thread looks at an empty queue
constexpr int kBitrate = 24000;     // [bit/s]
constexpr int kComplexity = 5;
constexpr int kMuxingDelay = 9600;  // [48 kHz samples] a page at least every 200 ms
constexpr int kMaxConcealed = 5;    // Opus frames lost in a row that are concealed
constexpr int64_t kDropLineMs = 60000;
constexpr int64_t kPruneEveryMs = 3600000;

struct QueueSlot {
  std::atomic<uint64_t> seq;
  int64_t monoMs;
  uint16_t sender;
  uint8_t channel;
  int16_t length;
  uint8_t data[kMaxPacketLength];
};

// A bounded queue of many producers (the loop threads) and one consumer.
std::unique_ptr<QueueSlot[]> gQueue;
std::atomic<uint64_t> gTail{0};
uint64_t gHead = 0;  // the recorder's thread only

struct Stream {
  bool open, failed;
  int channel;
  uint16_t sender;
  int64_t lastMonoMs;
  RecordEntry entry;
  int64_t samples;
  bool haveSeq;
  uint16_t nextSeq;
  FirFilter filter;
  Umnov scale;
  OggOpusEnc* enc;
  int fd;
};
Stream gStreams[kStreams];

std::atomic<bool> gRunning{false};
std::thread gThread;
RecordNameFn gNames = nullptr;
FILE* gLog = nullptr;
int64_t gDropLineMs = -kDropLineMs;
uint64_t gDropsLogged = 0;

int64_t MonoMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int64_t RealMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool Pop(QueueSlot** slot) {
  QueueSlot& s = gQueue[gHead % kQueueFrames];
  if (s.seq.load(std::memory_order_acquire) != gHead + 1) return false;
  *slot = &s;
  return true;
}

void Release(QueueSlot& s) {
  s.seq.store(gHead + kQueueFrames, std::memory_order_release);
  ++gHead;
}

// Writes the pages libopusenc has ready; false once the disk refused one.
bool WritePages(Stream& s) {
  unsigned char* page = nullptr;
  opus_int32 length = 0;
  while (ope_encoder_get_page(s.enc, &page, &length, 0) != 0) {
    for (opus_int32 done = 0; done < length;) {
      const ssize_t n = write(s.fd, page + done, static_cast<size_t>(length - done));
      if (n <= 0) return false;
      done += static_cast<opus_int32>(n);
    }
    s.entry.bytes += length;
  }
  return true;
}

void Close(Stream& s) {
  if (s.enc != nullptr) ope_encoder_destroy(s.enc);
  s.enc = nullptr;
  if (s.fd >= 0) close(s.fd);
  s.fd = -1;
}

// A write failed: the transmission is not recorded; its further frames are taken and dropped.
void Fail(Stream& s, int error) {
  Close(s);
  RecordRemovePart(s.entry);
  s.failed = true;
  gRecordCounts.diskFailed.fetch_add(1, std::memory_order_relaxed);
  gRecordCounts.lastError.store(error, std::memory_order_relaxed);
}

void Finish(Stream& s) {
  s.open = false;
  if (s.failed) return;
  s.entry.durationMs = s.samples * 1000 / 16000;
  const bool drained = ope_encoder_drain(s.enc) == OPE_OK && WritePages(s);
  const int error = errno;
  ope_encoder_destroy(s.enc);
  s.enc = nullptr;
  const bool closed = close(s.fd) == 0;
  s.fd = -1;
  if (!drained || !closed) {
    RecordRemovePart(s.entry);
    gRecordCounts.diskFailed.fetch_add(1, std::memory_order_relaxed);
    gRecordCounts.lastError.store(drained ? errno : error, std::memory_order_relaxed);
    return;
  }
  RecordComplete(s.entry);
}

// The talker's name for files: the name hook's, else the sender id; only
// letters, digits, '_' and '-' are kept.
void TalkerName(int channel, uint16_t sender, char* out, int size) {
  char name[kRecordTalkerBytes] = "";
  if (gNames == nullptr || !gNames(channel, sender, name, sizeof name)) name[0] = '\0';
  RecordCleanName(name, out, size);
  if (out[0] == '\0') snprintf(out, static_cast<size_t>(size), "s%u", sender);
}

OggOpusEnc* NewEncoder(const RecordEntry& e) {
  OggOpusComments* comments = ope_comments_create();
  if (comments == nullptr) return nullptr;
  char channel[8];
  snprintf(channel, sizeof channel, "%d", e.channel);
  ope_comments_add(comments, "TITLE", e.file);
  ope_comments_add(comments, "CHANNEL", channel);
  ope_comments_add(comments, "TALKER", e.talker);
  int error = 0;
  OggOpusEnc* enc = ope_encoder_create_pull(comments, 16000, 1, 0, &error);
  ope_comments_destroy(comments);
  if (enc == nullptr) return nullptr;
  ope_encoder_ctl(enc, OPUS_SET_BITRATE(kBitrate));
  ope_encoder_ctl(enc, OPUS_SET_COMPLEXITY(kComplexity));
  ope_encoder_ctl(enc, OPUS_SET_SIGNAL(OPUS_SIGNAL_VOICE));
  ope_encoder_ctl(enc, OPE_SET_MUXING_DELAY(kMuxingDelay));
  return enc;
}

// A new transmission of `channel` and `sender` whose first frame arrived at
// `monoMs`; nullptr when every stream is busy.
Stream* Open(int channel, uint16_t sender, int64_t monoMs) {
  int k = 0;
  while (k < kStreams && gStreams[k].open) ++k;
  if (k == kStreams) return nullptr;
  Stream& s = gStreams[k];
  s.open = true;
  s.failed = false;
  s.channel = channel;
  s.sender = sender;
  s.lastMonoMs = monoMs;
  s.samples = 0;
  s.haveSeq = false;
  s.entry = RecordEntry{};
  s.entry.channel = channel;
  s.entry.sender = sender;
  s.entry.startMs = RealMs() - (MonoMs() - monoMs);
  TalkerName(channel, sender, s.entry.talker, sizeof s.entry.talker);
  RecordFileName(s.entry);
  OpusResetDecoder(k);
  filter_setup(s.filter, 1, coef_fil_16000_4_1);
  s.scale = Umnov{32767.0f, 32767};
  s.fd = RecordCreatePart(s.entry);
  s.enc = s.fd >= 0 ? NewEncoder(s.entry) : nullptr;
  if (s.enc == nullptr) Fail(s, errno);
  return &s;
}

Stream* Find(int channel, uint16_t sender) {
  for (Stream& s : gStreams)
    if (s.open && s.channel == channel && s.sender == sender) return &s;
  return nullptr;
}

void Encode(Stream& s, const Sample pcm[kFrameSamples]) {
  if (s.failed) return;
  for (int i = 0; i < kFrameSamples; ++i) {
    const int v = pcm[i] < 0 ? -pcm[i] : pcm[i];
    if (v > s.entry.peak) s.entry.peak = v;
  }
  s.samples += kFrameSamples;
  if (ope_encoder_write(s.enc, pcm, kFrameSamples) != OPE_OK || !WritePages(s)) Fail(s, errno);
}

// The Opus format by its sequence number: a few frames lost are concealed,
// one that comes late (after a later one) is left out.
void DecodeOpus(Stream& s, int k, const uint8_t* data, int length) {
  Sample pcm[kFrameSamples];
  const uint16_t seq = ReadLe16(data + kHeaderBytes);
  const uint16_t ahead = static_cast<uint16_t>(seq - s.nextSeq);
  if (s.haveSeq && ahead >= 0x8000) return;
  if (s.haveSeq && ahead <= kMaxConcealed)
    for (int i = 0; i < ahead; ++i) {
      OpusDecodeFrame(k, nullptr, 0, pcm);
      Encode(s, pcm);
    }
  s.haveSeq = true;
  s.nextSeq = static_cast<uint16_t>(seq + 1);
  const int payload = kHeaderBytes + kSequenceBytes;
  OpusDecodeFrame(k, data + payload, length - payload, pcm);
  Encode(s, pcm);
}

void Take(const QueueSlot& f) {
  Stream* s = Find(f.channel, f.sender);
  if (s == nullptr) s = Open(f.channel, f.sender, f.monoMs);
  if (s == nullptr) {
    gRecordCounts.busyDropped.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  s->lastMonoMs = f.monoMs;
  gRecordCounts.frames.fetch_add(1, std::memory_order_relaxed);
  if (s->failed) return;
  const uint8_t type = f.data[0];
  if (type == PKT_OPUS_16000) return DecodeOpus(*s, static_cast<int>(s - gStreams), f.data, f.length);
  Sample pcm[kFrameSamples];
  if (VoicePacketSamples(type) == kFrameSamples) {
    DecodeVoiceSamples(type, f.data + kHeaderBytes, kFrameSamples, pcm);
  } else {
    Sample half[kHalfFrameSamples];
    DecodeVoiceSamples(type, f.data + kHeaderBytes, kHalfFrameSamples, half);
    BringTo16k(half, s->filter, s->scale, pcm);
  }
  Encode(*s, pcm);
}

// Transmissions quiet for longer than the talk gap end (all of them at `all`).
void FinishQuiet(int64_t monoMs, bool all) {
  for (Stream& s : gStreams)
    if (s.open && (all || monoMs - s.lastMonoMs > kTalkGapMs)) Finish(s);
}

// At most one line a minute about what was not recorded.
void LogDrops(int64_t monoMs) {
  const RecordCounts& c = gRecordCounts;
  const uint64_t queue = c.queueDropped.load(std::memory_order_relaxed);
  const uint64_t busy = c.busyDropped.load(std::memory_order_relaxed);
  const uint64_t disk = c.diskFailed.load(std::memory_order_relaxed);
  if (queue + busy + disk == gDropsLogged || monoMs - gDropLineMs < kDropLineMs) return;
  gDropsLogged = queue + busy + disk;
  gDropLineMs = monoMs;
  if (gLog == nullptr) return;
  const int error = c.lastError.load(std::memory_order_relaxed);
  fprintf(gLog,
          "record: not recorded so far: %llu frames (queue full), %llu frames (talkers "
          "busy), %llu transmissions (disk%s%s)\n",
          static_cast<unsigned long long>(queue), static_cast<unsigned long long>(busy),
          static_cast<unsigned long long>(disk), error != 0 ? ": " : "",
          error != 0 ? strerror(error) : "");
  fflush(gLog);
}

void Run() {
  int64_t pruneMs = MonoMs() + kPruneEveryMs;
  for (;;) {
    const bool running = gRunning.load(std::memory_order_acquire);
    int taken = 0;
    QueueSlot* f = nullptr;
    while (taken < kQueueFrames && Pop(&f)) {
      Take(*f);
      Release(*f);
      ++taken;
    }
    const int64_t now = MonoMs();
    // With frames still waiting, a talker's next one may be among them.
    if (taken < kQueueFrames || !running) FinishQuiet(now, !running);
    LogDrops(now);
    if (now >= pruneMs) {
      RecordPrune(RealMs());
      pruneMs = now + kPruneEveryMs;
    }
    if (!running) return;
    if (taken == 0) std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
  }
}

}  // namespace

RecordCounts gRecordCounts;

void RecordPush(int channel, uint16_t sender, const uint8_t* data, int length, int64_t nowMs) {
  uint64_t pos = gTail.load(std::memory_order_relaxed);
  QueueSlot* s = nullptr;
  for (;;) {
    s = &gQueue[pos % kQueueFrames];
    const int64_t ahead =
        static_cast<int64_t>(s->seq.load(std::memory_order_acquire) - pos);
    if (ahead == 0) {
      if (gTail.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) break;
    } else if (ahead < 0) {
      gRecordCounts.queueDropped.fetch_add(1, std::memory_order_relaxed);
      return;
    } else {
      pos = gTail.load(std::memory_order_relaxed);
    }
  }
  s->monoMs = nowMs;
  s->sender = sender;
  s->channel = static_cast<uint8_t>(channel);
  s->length = static_cast<int16_t>(length);
  memcpy(s->data, data, static_cast<size_t>(length));
  s->seq.store(pos + 1, std::memory_order_release);
}

void RecordSetNames(RecordNameFn names) { gNames = names; }

bool RecordOn() { return gRunning.load(std::memory_order_acquire); }

bool RecordStart(const RecordConfig& config, int channels, bool (*keyed)(int), FILE* log) {
  gLog = log;
  if (!RecordOpenFolder(config)) return false;
  // Past a file size limit a write fails (EFBIG) instead of ending the relay.
  signal(SIGXFSZ, SIG_IGN);
  if (!OpusSetup(kBitrate / 1000, 0, kComplexity, kStreams)) return false;
  RecordRepair(log);
  RecordPrune(RealMs());
  RecordLoadRecent(RealMs());
  gQueue = std::make_unique<QueueSlot[]>(kQueueFrames);
  for (int i = 0; i < kQueueFrames; ++i) gQueue[i].seq.store(static_cast<uint64_t>(i));
  gTail.store(0);
  gHead = 0;
  for (Stream& s : gStreams) {
    s.open = false;
    s.enc = nullptr;
    s.fd = -1;
  }
  for (int c = 0; c < kRelayMaxChannels; ++c)
    gRecordChannel[c] = c < channels && (!config.anyNamed || config.channel[c]) &&
                        (keyed == nullptr || !keyed(c) || config.keyed[c]);
  gRunning.store(true, std::memory_order_release);
  gThread = std::thread(Run);
  return true;
}

void RecordStop() {
  if (!gThread.joinable()) return;
  gRunning.store(false, std::memory_order_release);
  gThread.join();
}
