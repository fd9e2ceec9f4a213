// The virtual sound card through libasound: pacing, capture and playback files,
// underruns, negotiation options, injected faults and hw:CARD,DEV names.
#include <alsa/asoundlib.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tempdir.h"
#include "vsound_clock.h"
#include "vsound_config.h"
#include "wav.h"

namespace {

using Samples = std::vector<int16_t>;
using Clock = std::chrono::steady_clock;

// [frames] Buffer for devices run at 8 times real time: 85 ms at 48 kHz, where
// 640 frames would be 1.7 ms, an overrun waiting for the first busy moment.
constexpr snd_pcm_uframes_t kFastBuffer = 32768;

// The set-up steps of the client's audio device, in its order.
enum class Step { Ok, Open, Access, Format, Rate, Channels, Buffer, Install, Prepare };

struct Pcm {
  snd_pcm_t* pcm = nullptr;
  unsigned rate = 0;
  unsigned channels = 0;
  snd_pcm_uframes_t period = 0;
  Pcm() = default;
  Pcm(const Pcm&) = delete;
  Pcm& operator=(const Pcm&) = delete;
  ~Pcm() {
    if (pcm) snd_pcm_close(pcm);
  }
};

// Interleaved S16_LE, rate near `rate`, exactly `channels` and `buffer` frames,
// install and prepare on an open PCM. Returns the first step that failed.
Step SetUpPcm(unsigned rate, unsigned channels, snd_pcm_uframes_t buffer, Pcm* p) {
  snd_pcm_hw_params_t* hw = nullptr;
  snd_pcm_hw_params_malloc(&hw);
  snd_pcm_hw_params_any(p->pcm, hw);
  Step failed = Step::Ok;
  if (snd_pcm_hw_params_set_access(p->pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED) < 0) failed = Step::Access;
  else if (snd_pcm_hw_params_set_format(p->pcm, hw, SND_PCM_FORMAT_S16_LE) < 0) failed = Step::Format;
  else if (snd_pcm_hw_params_set_rate_near(p->pcm, hw, &rate, nullptr) < 0) failed = Step::Rate;
  else if (snd_pcm_hw_params_set_channels(p->pcm, hw, channels) < 0) failed = Step::Channels;
  else if (snd_pcm_hw_params_set_buffer_size(p->pcm, hw, buffer) < 0) failed = Step::Buffer;
  else if (snd_pcm_hw_params(p->pcm, hw) < 0) failed = Step::Install;
  snd_pcm_hw_params_get_period_size(hw, &p->period, nullptr);
  snd_pcm_hw_params_free(hw);
  p->rate = rate;
  p->channels = channels;
  if (failed == Step::Ok && snd_pcm_prepare(p->pcm) < 0) failed = Step::Prepare;
  return failed;
}

// Blocking open, then the set-up above.
Step OpenPcm(const std::string& name, snd_pcm_stream_t stream, unsigned rate, unsigned channels,
             snd_pcm_uframes_t buffer, Pcm* p) {
  if (snd_pcm_open(&p->pcm, name.c_str(), stream, 0) < 0) {
    p->pcm = nullptr;
    return Step::Open;
  }
  return SetUpPcm(rate, channels, buffer, p);
}

// A signal without zeros, different in every sample, so that silence and
// misplaced frames show.
Samples Ramp(size_t count, int seed) {
  Samples s(count);
  for (size_t i = 0; i < count; ++i) s[i] = static_cast<int16_t>(1000 + (i * 37 + seed * 101) % 20000);
  return s;
}

void WriteFile(const std::string& path, const Samples& s, unsigned wavRate = 0, unsigned wavChannels = 0) {
  std::ofstream out(path, std::ios::binary);
  if (wavRate) {
    uint8_t header[kWavHeaderBytes];
    FormatWavHeader(wavRate, wavChannels, s.size() * 2, header);
    out.write(reinterpret_cast<const char*>(header), sizeof header);
  }
  out.write(reinterpret_cast<const char*>(s.data()), static_cast<std::streamsize>(s.size() * 2));
}

Samples ReadSamples(const std::string& path, size_t skipBytes = 0) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.size() < skipBytes) return {};
  Samples s((bytes.size() - skipBytes) / 2);
  std::memcpy(s.data(), bytes.data() + skipBytes, s.size() * 2);
  return s;
}

Samples ReadBlocks(snd_pcm_t* pcm, int blocks, snd_pcm_uframes_t frames, unsigned channels) {
  Samples all;
  Samples block(frames * channels);
  for (int i = 0; i < blocks; ++i) {
    EXPECT_EQ(snd_pcm_readi(pcm, block.data(), frames), static_cast<snd_pcm_sframes_t>(frames)) << "block " << i;
    all.insert(all.end(), block.begin(), block.end());
  }
  return all;
}

void WriteBlocks(snd_pcm_t* pcm, const Samples& s, snd_pcm_uframes_t frames, unsigned channels) {
  for (size_t at = 0; at < s.size(); at += frames * channels)
    EXPECT_EQ(snd_pcm_writei(pcm, &s[at], frames), static_cast<snd_pcm_sframes_t>(frames)) << "at " << at;
}

double SecondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// One read or write of `frames` frames, by the direction of the stream.
snd_pcm_sframes_t Transfer(snd_pcm_t* pcm, snd_pcm_stream_t stream, Samples* block, snd_pcm_uframes_t frames) {
  return stream == SND_PCM_STREAM_CAPTURE ? snd_pcm_readi(pcm, block->data(), frames)
                                          : snd_pcm_writei(pcm, block->data(), frames);
}

const char* StreamLabel(snd_pcm_stream_t stream) { return stream == SND_PCM_STREAM_CAPTURE ? "capture" : "playback"; }

class VsoundTest : public ::testing::Test {
 protected:
  // Writes a configuration with `devices` and makes this process use it.
  void Use(const std::vector<VsoundDevice>& devices) { UseVsoundConfig(WriteVsoundConfig(dir.path(), devices)); }

  VsoundDevice Device(const std::string& name, double speed = 1.0) {
    VsoundDevice d;
    d.name = name;
    d.speed = speed;
    return d;
  }

  // A capture device "vcap" that plays `file`, written raw.
  VsoundDevice RawCapture(const Samples& file, double speed) {
    WriteFile(dir.File("in.raw"), file);
    VsoundDevice d = Device("vcap", speed);
    d.captureFile = dir.File("in.raw");
    return d;
  }

  TempDir dir;
};

struct PacingCase {
  const char* label;
  snd_pcm_stream_t stream;
  unsigned rate, channels;
  snd_pcm_uframes_t buffer, frames;
  double speed;
};

class VsoundPacing : public VsoundTest, public ::testing::WithParamInterface<PacingCase> {};

// Blocking transfers of 20 ms blocks take 20 ms each (divided by the speed).
// Playback returns early by the buffer it fills first. The buffers are large
// so that a busy machine cannot make the test overrun; the pace does not
// depend on them.
TEST_P(VsoundPacing, BlocksTakeTheirDeviceTime) {
  const PacingCase& c = GetParam();
  Use({Device("vdev", c.speed)});
  Pcm p;
  ASSERT_EQ(OpenPcm("vdev", c.stream, c.rate, c.channels, c.buffer, &p), Step::Ok);
  constexpr int kBlocks = 25;
  Samples block = Ramp(c.frames * c.channels, 1);
  bool capture = c.stream == SND_PCM_STREAM_CAPTURE;
  Clock::time_point start = Clock::now();
  for (int i = 0; i < kBlocks; ++i) {
    snd_pcm_sframes_t n = capture ? snd_pcm_readi(p.pcm, block.data(), c.frames)
                                  : snd_pcm_writei(p.pcm, block.data(), c.frames);
    ASSERT_EQ(n, static_cast<snd_pcm_sframes_t>(c.frames));
  }
  double took = SecondsSince(start);
  double frames = kBlocks * c.frames - (capture ? 0.0 : c.buffer);
  double expected = frames / c.rate / c.speed;
  printf("[ figures  ] %s: %d blocks of %lu frames took %.4f s, device time %.4f s\n", c.label, kBlocks,
         static_cast<unsigned long>(c.frames), took, expected);
  EXPECT_GE(took, expected - 0.002);
  EXPECT_LE(took, expected * 2 + 0.3);  // a busy machine may be slow, never fast
}

INSTANTIATE_TEST_SUITE_P(
    Streams, VsoundPacing,
    ::testing::Values(PacingCase{"capture_16k_mono", SND_PCM_STREAM_CAPTURE, 16000, 1, 4096, 320, 1.0},
                      PacingCase{"capture_48k_stereo", SND_PCM_STREAM_CAPTURE, 48000, 2, 4096, 960, 1.0},
                      PacingCase{"capture_44k1_speed4", SND_PCM_STREAM_CAPTURE, 44100, 1, 8192, 882, 4.0},
                      PacingCase{"playback_16k_mono", SND_PCM_STREAM_PLAYBACK, 16000, 1, 4096, 320, 1.0},
                      PacingCase{"playback_48k_stereo", SND_PCM_STREAM_PLAYBACK, 48000, 2, 4096, 960, 1.0}),
    [](const ::testing::TestParamInfo<PacingCase>& info) { return std::string(info.param.label); });

TEST_F(VsoundTest, CaptureDeliversTheRawFileThenSilence) {
  Samples file = Ramp(2000, 2);  // 6.25 blocks of 320 frames
  Use({RawCapture(file, 8)});
  Pcm p;
  ASSERT_EQ(OpenPcm("vcap", SND_PCM_STREAM_CAPTURE, 16000, 1, kFastBuffer, &p), Step::Ok);
  Samples got = ReadBlocks(p.pcm, 8, 320, 1);
  ASSERT_EQ(got.size(), 2560u);
  EXPECT_EQ(Samples(got.begin(), got.begin() + 2000), file);
  EXPECT_EQ(Samples(got.begin() + 2000, got.end()), Samples(560, 0));
}

TEST_F(VsoundTest, CaptureLoopsTheFileWhenAsked) {
  Samples file = Ramp(500, 3);
  VsoundDevice d = RawCapture(file, 8);
  d.loop = true;
  Use({d});
  Pcm p;
  ASSERT_EQ(OpenPcm("vcap", SND_PCM_STREAM_CAPTURE, 16000, 1, kFastBuffer, &p), Step::Ok);
  Samples got = ReadBlocks(p.pcm, 5, 320, 1);
  for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], file[i % 500]) << i;
}

TEST_F(VsoundTest, CaptureDeliversAWavFileOfTheStreamsFormat) {
  Samples file = Ramp(960 * 2 * 3, 4);  // 3 blocks of 48 kHz stereo
  WriteFile(dir.File("in.wav"), file, 48000, 2);
  VsoundDevice d = Device("vcap", 8);
  d.captureFile = dir.File("in.wav");
  Use({d});
  Pcm p;
  ASSERT_EQ(OpenPcm("vcap", SND_PCM_STREAM_CAPTURE, 48000, 2, kFastBuffer, &p), Step::Ok);
  EXPECT_EQ(ReadBlocks(p.pcm, 3, 960, 2), file);
}

TEST_F(VsoundTest, CaptureWavOfAnotherFormatFailsTheInstall) {
  WriteFile(dir.File("in.wav"), Ramp(1000, 5), 16000, 1);
  VsoundDevice d = Device("vcap");
  d.captureFile = dir.File("in.wav");
  Use({d});
  Pcm stereo, faster;
  EXPECT_EQ(OpenPcm("vcap", SND_PCM_STREAM_CAPTURE, 16000, 2, 640, &stereo), Step::Install);
  EXPECT_EQ(OpenPcm("vcap", SND_PCM_STREAM_CAPTURE, 48000, 1, 640, &faster), Step::Install);
}

TEST_F(VsoundTest, CaptureOfAMissingFileFailsTheOpen) {
  VsoundDevice d = Device("vcap");
  d.captureFile = dir.File("absent.raw");
  Use({d});
  Pcm p;
  EXPECT_EQ(OpenPcm("vcap", SND_PCM_STREAM_CAPTURE, 16000, 1, 640, &p), Step::Open);
}

TEST_F(VsoundTest, CaptureOverrunsWhenTheApplicationIsLate) {
  Use({Device("vcap", 4)});
  Pcm p;
  ASSERT_EQ(OpenPcm("vcap", SND_PCM_STREAM_CAPTURE, 16000, 1, 640, &p), Step::Ok);
  Samples block(320);
  ASSERT_EQ(snd_pcm_readi(p.pcm, block.data(), 320), 320);
  std::this_thread::sleep_for(std::chrono::milliseconds(40));  // 640 frames at speed 4 is 10 ms
  EXPECT_EQ(snd_pcm_readi(p.pcm, block.data(), 320), -EPIPE);
  EXPECT_EQ(snd_pcm_recover(p.pcm, -EPIPE, 1), 0);
  EXPECT_EQ(snd_pcm_readi(p.pcm, block.data(), 320), 320);
}

TEST_F(VsoundTest, CaptureWithoutOverrunsHandsALateReaderEveryFrame) {
  Samples file = Ramp(16000, 12);
  VsoundDevice d = RawCapture(file, 4);
  d.noOverrun = true;
  Use({d});
  Pcm p;
  ASSERT_EQ(OpenPcm("vcap", SND_PCM_STREAM_CAPTURE, 16000, 1, 640, &p), Step::Ok);
  Samples got = ReadBlocks(p.pcm, 1, 320, 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(40));  // four buffers late
  Samples late = ReadBlocks(p.pcm, 9, 320, 1);
  got.insert(got.end(), late.begin(), late.end());
  EXPECT_EQ(got, Samples(file.begin(), file.begin() + 3200));
}

struct RecordCase {
  const char* file;
  unsigned rate, channels;
  size_t header;
};

class VsoundRecording : public VsoundTest, public ::testing::WithParamInterface<RecordCase> {};

TEST_P(VsoundRecording, PlaybackFileHoldsWhatWasWritten) {
  const RecordCase& c = GetParam();
  const snd_pcm_uframes_t frames = c.rate / 50;
  VsoundDevice d = Device("vplay", 8);
  d.playbackFile = dir.File(c.file);
  Use({d});
  Samples written = Ramp(frames * c.channels * 12, 6);
  {
    Pcm p;
    ASSERT_EQ(OpenPcm("vplay", SND_PCM_STREAM_PLAYBACK, c.rate, c.channels, kFastBuffer, &p), Step::Ok);
    WriteBlocks(p.pcm, written, frames, c.channels);
    EXPECT_EQ(snd_pcm_drain(p.pcm), 0);
  }
  EXPECT_EQ(ReadSamples(dir.File(c.file), c.header), written);
  if (c.header) {
    std::ifstream in(dir.File(c.file), std::ios::binary);
    uint8_t head[kWavHeaderBytes] = {};
    in.read(reinterpret_cast<char*>(head), sizeof head);
    uint8_t want[kWavHeaderBytes];
    FormatWavHeader(c.rate, c.channels, written.size() * 2, want);
    EXPECT_EQ(0, std::memcmp(head, want, sizeof want));
  }
}

INSTANTIATE_TEST_SUITE_P(Files, VsoundRecording,
                         ::testing::Values(RecordCase{"out.raw", 16000, 1, 0},
                                           RecordCase{"out.wav", 48000, 2, kWavHeaderBytes},
                                           RecordCase{"out.wav", 44100, 1, kWavHeaderBytes}));

// An underrun: the device plays what it had, then silence until the stream is
// started again; the file shows both where they were played.
TEST_F(VsoundTest, PlaybackUnderrunIsSilenceInTheFile) {
  constexpr unsigned kRate = 16000;
  VsoundDevice d = Device("vplay");
  d.playbackFile = dir.File("out.raw");
  Use({d});
  Samples first = Ramp(5 * 320, 7), second = Ramp(5 * 320, 8);
  double restartAt = 0;  // [s] after the first write
  {
    Pcm p;
    ASSERT_EQ(OpenPcm("vplay", SND_PCM_STREAM_PLAYBACK, kRate, 1, 1280, &p), Step::Ok);
    Clock::time_point start = Clock::now();
    WriteBlocks(p.pcm, first, 320, 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));  // 100 ms of sound were queued
    Samples lost(320, 1);
    EXPECT_EQ(snd_pcm_writei(p.pcm, lost.data(), 320), -EPIPE);
    EXPECT_EQ(snd_pcm_recover(p.pcm, -EPIPE, 1), 0);
    restartAt = SecondsSince(start);
    WriteBlocks(p.pcm, second, 320, 1);
    EXPECT_EQ(snd_pcm_drain(p.pcm), 0);
  }
  Samples file = ReadSamples(dir.File("out.raw"));
  ASSERT_GT(file.size(), first.size() + second.size());
  const size_t restart = file.size() - second.size();  // [frames] where the second run began
  EXPECT_EQ(Samples(file.begin(), file.begin() + 1600), first);
  EXPECT_EQ(Samples(file.begin() + 1600, file.begin() + restart), Samples(restart - 1600, 0));
  EXPECT_EQ(Samples(file.begin() + restart, file.end()), second);
  double restartInFile = static_cast<double>(restart) / kRate;
  printf("[ figures  ] restart measured at %.4f s, in the file at %.4f s\n", restartAt, restartInFile);
  EXPECT_NEAR(restartInFile, restartAt, 0.1);
}

// Two runs with an underrun between them: the clock file has a line per
// start, taken while the write that started the run was under way, at the
// frame where the run begins in the recording.
TEST_F(VsoundTest, ClockFileTellsWhenEachRunBegan) {
  constexpr unsigned kRate = 16000;
  VsoundDevice d = Device("vplay");
  d.playbackFile = dir.File("out.raw");
  d.clockFile = dir.File("clock.txt");
  Use({d});
  const Samples first = Ramp(4 * 320, 3), second = Ramp(4 * 320, 4);
  int64_t before[2] = {}, after[2] = {};
  {
    Pcm p;
    ASSERT_EQ(OpenPcm("vplay", SND_PCM_STREAM_PLAYBACK, kRate, 1, 1280, &p), Step::Ok);
    before[0] = MonotonicNs();
    WriteBlocks(p.pcm, Samples(first.begin(), first.begin() + 320), 320, 1);
    after[0] = MonotonicNs();
    WriteBlocks(p.pcm, Samples(first.begin() + 320, first.end()), 320, 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));  // 80 ms of sound were queued
    Samples lost(320, 1);
    EXPECT_EQ(snd_pcm_writei(p.pcm, lost.data(), 320), -EPIPE);
    EXPECT_EQ(snd_pcm_recover(p.pcm, -EPIPE, 1), 0);
    before[1] = MonotonicNs();
    WriteBlocks(p.pcm, Samples(second.begin(), second.begin() + 320), 320, 1);
    after[1] = MonotonicNs();
    WriteBlocks(p.pcm, Samples(second.begin() + 320, second.end()), 320, 1);
    EXPECT_EQ(snd_pcm_drain(p.pcm), 0);
  }
  std::ifstream clock(dir.File("clock.txt"));
  long long ns[2] = {}, frame[2] = {};
  ASSERT_TRUE(clock >> ns[0] >> frame[0] >> ns[1] >> frame[1]);
  long long extra = 0;
  EXPECT_FALSE(clock >> extra) << "a third start";
  const Samples file = ReadSamples(dir.File("out.raw"));
  ASSERT_EQ(file.size(), static_cast<size_t>(frame[1]) + second.size());
  EXPECT_EQ(frame[0], 0);
  EXPECT_EQ(Samples(file.begin(), file.begin() + static_cast<long>(first.size())), first);
  EXPECT_EQ(Samples(file.begin() + frame[1], file.end()), second);
  for (int run = 0; run < 2; ++run) {
    EXPECT_LE(before[run], ns[run]) << "run " << run;
    EXPECT_GE(after[run], ns[run]) << "run " << run;
  }
  // The second run's place in the recording is its start's distance from the first.
  EXPECT_EQ(frame[1], (ns[1] - ns[0]) * kRate / 1000000000);
}

struct NegotiationCase {
  const char* label;
  VsoundDevice device;
  unsigned rate, channels;
  snd_pcm_uframes_t buffer;
  Step want;
  unsigned wantRate;              // 0: not checked
  snd_pcm_uframes_t wantPeriod;  // 0: not checked
};

VsoundDevice With(void (*change)(VsoundDevice&)) {
  VsoundDevice d;
  d.name = "vdev";
  change(d);
  return d;
}

class VsoundNegotiation : public VsoundTest, public ::testing::WithParamInterface<NegotiationCase> {};

TEST_P(VsoundNegotiation, SetUpStopsWhereTheDeviceRefuses) {
  const NegotiationCase& c = GetParam();
  Use({c.device});
  Pcm p;
  EXPECT_EQ(OpenPcm("vdev", SND_PCM_STREAM_CAPTURE, c.rate, c.channels, c.buffer, &p), c.want);
  if (c.wantRate) {
    EXPECT_EQ(p.rate, c.wantRate);
  }
  if (c.wantPeriod) {
    EXPECT_EQ(p.period, c.wantPeriod);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Options, VsoundNegotiation,
    ::testing::Values(
        NegotiationCase{"any_rate", With([](VsoundDevice&) {}), 16000, 1, 640, Step::Ok, 16000, 160},
        NegotiationCase{"only_44100_48000", With([](VsoundDevice& d) { d.rates = {44100, 48000}; }), 16000, 1,
                        640, Step::Ok, 44100, 0},
        NegotiationCase{"only_48000", With([](VsoundDevice& d) { d.rates = {48000}; }), 44100, 1, 640, Step::Ok,
                        48000, 0},
        NegotiationCase{"only_stereo", With([](VsoundDevice& d) { d.channels = {2}; }), 16000, 1, 640,
                        Step::Channels, 0, 0},
        NegotiationCase{"stereo_on_stereo", With([](VsoundDevice& d) { d.channels = {2}; }), 16000, 2, 640,
                        Step::Ok, 0, 0},
        NegotiationCase{"buffer_too_large", With([](VsoundDevice& d) { d.bufferMax = 512; }), 16000, 2, 640,
                        Step::Buffer, 0, 0},
        NegotiationCase{"buffer_too_small", With([](VsoundDevice& d) { d.bufferMin = 1024; }), 16000, 1, 640,
                        Step::Buffer, 0, 0},
        // The byte limits admit 640 mono frames under a 512-frame maximum with
        // stereo allowed; the install then refuses them.
        NegotiationCase{"buffer_frames_checked_at_install", With([](VsoundDevice& d) { d.bufferMax = 512; }),
                        16000, 1, 640, Step::Install, 0, 0},
        NegotiationCase{"buffer_exact_single_channel",
                        With([](VsoundDevice& d) {
                          d.channels = {1};
                          d.bufferMax = 512;
                        }),
                        16000, 1, 640, Step::Buffer, 0, 0},
        NegotiationCase{"period_size",
                        With([](VsoundDevice& d) {
                          d.channels = {1};
                          d.periodSize = 320;
                        }),
                        16000, 1, 640, Step::Ok, 0, 320},
        NegotiationCase{"refuse_format", With([](VsoundDevice& d) { d.refuseFormat = true; }), 16000, 1, 640,
                        Step::Format, 0, 0},
        NegotiationCase{"fail_hw_params", With([](VsoundDevice& d) { d.failHwParams = true; }), 16000, 1, 640,
                        Step::Install, 0, 0},
        NegotiationCase{"fail_prepare", With([](VsoundDevice& d) { d.failPrepare = true; }), 16000, 1, 640,
                        Step::Prepare, 0, 0},
        NegotiationCase{"playback_only", With([](VsoundDevice& d) { d.direction = VsoundDirection::Playback; }),
                        16000, 1, 640, Step::Open, 0, 0}),
    [](const ::testing::TestParamInfo<NegotiationCase>& info) { return std::string(info.param.label); });

// What the application sees around an injected fault at the fourth block.
struct FaultCase {
  const char* label;
  snd_pcm_stream_t stream;
  void (*set)(VsoundDevice&);
  int failure;         // result of the fourth transfer
  int recovered;       // snd_pcm_recover of that result
  int prepared;        // snd_pcm_prepare afterwards
  bool transfersAgain;  // a transfer after the prepare succeeds
};

class VsoundFault : public VsoundTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(VsoundFault, FourthTransferFailsAsConfigured) {
  const FaultCase& c = GetParam();
  VsoundDevice d = Device("vdev", 8);
  c.set(d);
  Use({d});
  Pcm p;
  ASSERT_EQ(OpenPcm("vdev", c.stream, 16000, 1, kFastBuffer, &p), Step::Ok);
  Samples block = Ramp(320, 9);
  auto transfer = [&] {
    return c.stream == SND_PCM_STREAM_CAPTURE ? snd_pcm_readi(p.pcm, block.data(), 320)
                                              : snd_pcm_writei(p.pcm, block.data(), 320);
  };
  for (int i = 0; i < 3; ++i) ASSERT_EQ(transfer(), 320) << i;
  snd_pcm_sframes_t failure = transfer();
  EXPECT_EQ(failure, c.failure);
  EXPECT_EQ(snd_pcm_recover(p.pcm, static_cast<int>(failure), 1), c.recovered);
  if (c.recovered == 0) {
    EXPECT_EQ(transfer(), 320) << "after snd_pcm_recover alone";
  }
  EXPECT_EQ(snd_pcm_prepare(p.pcm), c.prepared);
  EXPECT_EQ(transfer() == 320, c.transfersAgain);
}

void XrunAt960(VsoundDevice& d) { d.xrunAt = 960; }
void ErrorAt960(VsoundDevice& d) { d.errorAt = 960; }
void SuspendAt960(VsoundDevice& d) {
  d.errorAt = 960;
  d.error = "ESTRPIPE";
}
void BrokenAt960(VsoundDevice& d) {
  d.errorAt = 960;
  d.errorSticky = true;
}
void GoneAt960(VsoundDevice& d) {
  d.errorAt = 960;
  d.error = "ENODEV";
  d.errorSticky = true;
}

INSTANTIATE_TEST_SUITE_P(
    Faults, VsoundFault,
    ::testing::Values(
        FaultCase{"capture_xrun", SND_PCM_STREAM_CAPTURE, XrunAt960, -EPIPE, 0, 0, true},
        FaultCase{"playback_xrun", SND_PCM_STREAM_PLAYBACK, XrunAt960, -EPIPE, 0, 0, true},
        FaultCase{"capture_eio_once", SND_PCM_STREAM_CAPTURE, ErrorAt960, -EIO, -EIO, 0, true},
        FaultCase{"playback_eio_once", SND_PCM_STREAM_PLAYBACK, ErrorAt960, -EIO, -EIO, 0, true},
        FaultCase{"capture_suspend", SND_PCM_STREAM_CAPTURE, SuspendAt960, -ESTRPIPE, 0, 0, true},
        FaultCase{"playback_suspend", SND_PCM_STREAM_PLAYBACK, SuspendAt960, -ESTRPIPE, 0, 0, true},
        FaultCase{"capture_eio_sticky", SND_PCM_STREAM_CAPTURE, BrokenAt960, -EIO, -EIO, -EIO, false},
        FaultCase{"playback_eio_sticky", SND_PCM_STREAM_PLAYBACK, BrokenAt960, -EIO, -EIO, -EIO, false},
        FaultCase{"capture_gone", SND_PCM_STREAM_CAPTURE, GoneAt960, -ENODEV, -ENODEV, -ENODEV, false},
        FaultCase{"playback_gone", SND_PCM_STREAM_PLAYBACK, GoneAt960, -ENODEV, -ENODEV, -ENODEV, false}),
    [](const ::testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.label); });

// hw:CARD,DEV names: each card its own set-up, an undefined card fails to open.
TEST_F(VsoundTest, HwNamesOpenTheirOwnDevices) {
  WriteFile(dir.File("one.raw"), Ramp(320, 10));
  WriteFile(dir.File("two.raw"), Ramp(960, 11));
  VsoundDevice one = Device("hw:1,0", 8), two = Device("hw:2,0", 8);
  one.captureFile = dir.File("one.raw");
  two.captureFile = dir.File("two.raw");
  two.rates = {48000};
  Use({one, two});
  Pcm p1, p2, p3, p4;
  ASSERT_EQ(OpenPcm("hw:1,0", SND_PCM_STREAM_CAPTURE, 16000, 1, kFastBuffer, &p1), Step::Ok);
  EXPECT_EQ(ReadBlocks(p1.pcm, 1, 320, 1), Ramp(320, 10));
  ASSERT_EQ(OpenPcm("hw:2,0", SND_PCM_STREAM_CAPTURE, 16000, 1, kFastBuffer, &p2), Step::Ok);
  EXPECT_EQ(p2.rate, 48000u);
  EXPECT_EQ(ReadBlocks(p2.pcm, 1, 960, 1), Ramp(960, 11));
  EXPECT_EQ(OpenPcm("hw:3,0", SND_PCM_STREAM_CAPTURE, 16000, 1, 640, &p3), Step::Open);
  EXPECT_EQ(OpenPcm("hw:1,1", SND_PCM_STREAM_CAPTURE, 16000, 1, 640, &p4), Step::Open);
}

// libasound re-reads ALSA_CONFIG_PATH when it names another file: each test
// configuration gets a new name.
TEST_F(VsoundTest, AnotherConfigurationReplacesTheFirstInOneProcess) {
  Use({Device("vone")});
  Pcm a;
  EXPECT_EQ(OpenPcm("vone", SND_PCM_STREAM_CAPTURE, 16000, 1, 640, &a), Step::Ok);
  Use({Device("vtwo")});
  Pcm b, c;
  EXPECT_EQ(OpenPcm("vtwo", SND_PCM_STREAM_CAPTURE, 16000, 1, 640, &b), Step::Ok);
  EXPECT_EQ(OpenPcm("vone", SND_PCM_STREAM_CAPTURE, 16000, 1, 640, &c), Step::Open);
}

// A card that comes and goes with its present_file. Absent, it fails to open
// as a missing card does; removed under an open stream, the stream is
// unplugged until it is closed, even when the file comes back; a new open
// finds the card again.
class VsoundPlug : public VsoundTest, public ::testing::WithParamInterface<snd_pcm_stream_t> {};

TEST_P(VsoundPlug, CardComesAndGoesWithItsFile) {
  const snd_pcm_stream_t stream = GetParam();
  VsoundDevice d = Device("hw:1,0", 8);
  d.presentFile = dir.File("card");
  Use({d});
  snd_pcm_t* absent = nullptr;
  EXPECT_EQ(snd_pcm_open(&absent, "hw:1,0", stream, 0), -ENODEV);
  dir.Write("card", "");
  Samples block = Ramp(320, 13);
  {
    Pcm p;
    ASSERT_EQ(OpenPcm("hw:1,0", stream, 16000, 1, kFastBuffer, &p), Step::Ok);
    ASSERT_EQ(Transfer(p.pcm, stream, &block, 320), 320);
    ASSERT_EQ(unlink(dir.File("card").c_str()), 0);
    EXPECT_EQ(Transfer(p.pcm, stream, &block, 320), -ENODEV);
    EXPECT_EQ(snd_pcm_state(p.pcm), SND_PCM_STATE_DISCONNECTED);
    dir.Write("card", "");
    EXPECT_EQ(Transfer(p.pcm, stream, &block, 320), -ENODEV);
    EXPECT_EQ(snd_pcm_recover(p.pcm, -ENODEV, 1), -ENODEV);
    EXPECT_EQ(snd_pcm_prepare(p.pcm), -ENODEV);
    EXPECT_EQ(snd_pcm_state(p.pcm), SND_PCM_STATE_DISCONNECTED);
  }
  Pcm again;
  ASSERT_EQ(OpenPcm("hw:1,0", stream, 16000, 1, kFastBuffer, &again), Step::Ok);
  EXPECT_EQ(Transfer(again.pcm, stream, &block, 320), 320);
}

INSTANTIATE_TEST_SUITE_P(Streams, VsoundPlug, ::testing::Values(SND_PCM_STREAM_CAPTURE, SND_PCM_STREAM_PLAYBACK),
                         [](const ::testing::TestParamInfo<snd_pcm_stream_t>& info) {
                           return std::string(StreamLabel(info.param));
                         });

TEST_F(VsoundTest, CardUnpluggedBeforeTheInstallFailsIt) {
  VsoundDevice d = Device("vdev");
  d.presentFile = dir.File("card");
  dir.Write("card", "");
  Use({d});
  Pcm p;
  ASSERT_EQ(snd_pcm_open(&p.pcm, "vdev", SND_PCM_STREAM_CAPTURE, 0), 0);
  ASSERT_EQ(unlink(dir.File("card").c_str()), 0);
  EXPECT_EQ(snd_pcm_set_params(p.pcm, SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED, 1, 16000, 1, 40000),
            -ENODEV);
}

// A card that another program holds (lock_file): a non-blocking open of the
// same direction fails with -EBUSY while the holder lives, the other direction
// is free, a blocking open waits for the holder's close, and the card is free
// again once the holding process has died.
class VsoundBusy : public VsoundTest, public ::testing::WithParamInterface<snd_pcm_stream_t> {};

TEST_P(VsoundBusy, HeldStreamIsBusyUntilItsHolderCloses) {
  const snd_pcm_stream_t stream = GetParam();
  const snd_pcm_stream_t other = stream == SND_PCM_STREAM_CAPTURE ? SND_PCM_STREAM_PLAYBACK : SND_PCM_STREAM_CAPTURE;
  VsoundDevice d = Device("hw:1,0");
  d.lockFile = dir.File("card.lock");
  Use({d});

  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t holder = fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    snd_pcm_t* held = nullptr;
    const char opened = snd_pcm_open(&held, "hw:1,0", stream, SND_PCM_NONBLOCK) == 0 ? 'y' : 'n';
    if (write(ready[1], &opened, 1) != 1) _exit(1);
    pause();
    _exit(0);
  }
  char opened = 0;
  ASSERT_EQ(read(ready[0], &opened, 1), 1);
  close(ready[0]);
  close(ready[1]);
  ASSERT_EQ(opened, 'y');
  snd_pcm_t* pcm = nullptr;
  EXPECT_EQ(snd_pcm_open(&pcm, "hw:1,0", stream, SND_PCM_NONBLOCK), -EBUSY);
  {
    Pcm free;
    EXPECT_EQ(snd_pcm_open(&free.pcm, "hw:1,0", other, SND_PCM_NONBLOCK), 0);
  }
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);

  Pcm mine;
  ASSERT_EQ(snd_pcm_open(&mine.pcm, "hw:1,0", stream, SND_PCM_NONBLOCK), 0);
  std::atomic<bool> done{false};
  int waited = 1;
  std::thread blocking([&] {
    snd_pcm_t* second = nullptr;
    waited = snd_pcm_open(&second, "hw:1,0", stream, 0);
    done = true;
    if (waited == 0) snd_pcm_close(second);
  });
  usleep(300000);
  EXPECT_FALSE(done) << "a blocking open of a held stream waits";
  snd_pcm_close(mine.pcm);
  mine.pcm = nullptr;
  blocking.join();
  EXPECT_EQ(waited, 0);
}

INSTANTIATE_TEST_SUITE_P(Streams, VsoundBusy, ::testing::Values(SND_PCM_STREAM_CAPTURE, SND_PCM_STREAM_PLAYBACK),
                         [](const ::testing::TestParamInfo<snd_pcm_stream_t>& info) {
                           return std::string(StreamLabel(info.param));
                         });

struct SuspendCase {
  const char* label;
  snd_pcm_stream_t stream;
  long long ms;
  bool sticky;
  bool repairByPrepare;  // else by snd_pcm_recover
};

class VsoundSuspend : public VsoundTest, public ::testing::WithParamInterface<SuspendCase> {};

// A suspend that holds: transfers fail with -ESTRPIPE, snd_pcm_resume and
// snd_pcm_recover return 0 and leave the stream suspended (libasound's ioplug
// reports every resume as done), snd_pcm_prepare fails with -EBUSY. After
// suspend_ms a prepare or a recovery repairs it; a sticky one holds on.
TEST_P(VsoundSuspend, NothingRepairsTheStreamWhileTheSuspendHolds) {
  const SuspendCase& c = GetParam();
  VsoundDevice d = Device("vdev", 8);
  d.errorAt = 960;
  d.error = "ESTRPIPE";
  d.suspendMs = c.ms;
  d.suspendSticky = c.sticky;
  Use({d});
  Pcm p;
  ASSERT_EQ(OpenPcm("vdev", c.stream, 16000, 1, kFastBuffer, &p), Step::Ok);
  Samples block = Ramp(320, 14);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Transfer(p.pcm, c.stream, &block, 320), 320) << i;
  const Clock::time_point before = Clock::now();
  ASSERT_EQ(Transfer(p.pcm, c.stream, &block, 320), -ESTRPIPE);
  const Clock::time_point after = Clock::now();
  const std::chrono::milliseconds holds(c.ms);
  // A client that retries. The results count only while the suspend surely
  // holds, so that a slow machine cannot fail the test.
  for (int i = 0; i < 5; ++i) {
    int resumed = snd_pcm_resume(p.pcm);
    int recovered = snd_pcm_recover(p.pcm, -ESTRPIPE, 1);
    snd_pcm_sframes_t transferred = Transfer(p.pcm, c.stream, &block, 320);
    int prepared = snd_pcm_prepare(p.pcm);
    snd_pcm_state_t state = snd_pcm_state(p.pcm);
    if (!c.sticky && Clock::now() >= before + holds) break;
    EXPECT_EQ(resumed, 0) << i;
    EXPECT_EQ(recovered, 0) << i;
    EXPECT_EQ(transferred, -ESTRPIPE) << i;
    EXPECT_EQ(prepared, -EBUSY) << i;
    EXPECT_EQ(state, SND_PCM_STATE_SUSPENDED) << i;
  }
  std::this_thread::sleep_until(after + holds + std::chrono::milliseconds(10));
  if (c.sticky) {
    EXPECT_EQ(snd_pcm_recover(p.pcm, -ESTRPIPE, 1), 0);
    EXPECT_EQ(snd_pcm_prepare(p.pcm), -EBUSY);
    EXPECT_EQ(Transfer(p.pcm, c.stream, &block, 320), -ESTRPIPE);
    return;
  }
  EXPECT_EQ(c.repairByPrepare ? snd_pcm_prepare(p.pcm) : snd_pcm_recover(p.pcm, -ESTRPIPE, 1), 0);
  EXPECT_EQ(Transfer(p.pcm, c.stream, &block, 320), 320);
}

INSTANTIATE_TEST_SUITE_P(
    Holds, VsoundSuspend,
    ::testing::Values(SuspendCase{"capture_500ms_recover", SND_PCM_STREAM_CAPTURE, 500, false, false},
                      SuspendCase{"playback_500ms_prepare", SND_PCM_STREAM_PLAYBACK, 500, false, true},
                      SuspendCase{"capture_sticky", SND_PCM_STREAM_CAPTURE, 300, true, false},
                      SuspendCase{"playback_sticky", SND_PCM_STREAM_PLAYBACK, 300, true, false}),
    [](const ::testing::TestParamInfo<SuspendCase>& info) { return std::string(info.param.label); });

struct StallCase {
  const char* label;
  snd_pcm_stream_t stream;
  long long stallAt;   // [frames]
  int mostTransfers;   // blocks of 320 frames the device can take in all
};

// 1280-frame buffers: a capture device without overruns stalls with at most
// a buffer ready beyond the stall; playback stalls from its first write and
// takes one buffer.
class VsoundStall : public VsoundTest, public ::testing::WithParamInterface<StallCase> {
 protected:
  void SetUp() override {
    VsoundDevice d = Device("vdev", 8);
    d.stallAt = GetParam().stallAt;
    d.noOverrun = true;
    Use({d});
  }
};

// Non-blocking: once what the device moved before the stall is used up,
// transfers return -EAGAIN and the poll descriptor stays quiet.
TEST_P(VsoundStall, PointerStopsForEver) {
  const StallCase& c = GetParam();
  Pcm p;
  ASSERT_EQ(OpenPcm("vdev", c.stream, 16000, 1, 1280, &p), Step::Ok);
  Samples block = Ramp(320, 15);
  int transfers = 0;
  for (; transfers * 320 < c.stallAt; ++transfers) ASSERT_EQ(Transfer(p.pcm, c.stream, &block, 320), 320);
  ASSERT_EQ(snd_pcm_nonblock(p.pcm, 1), 0);
  snd_pcm_sframes_t n = 0;
  while (transfers <= c.mostTransfers && (n = Transfer(p.pcm, c.stream, &block, 320)) == 320) ++transfers;
  EXPECT_EQ(n, -EAGAIN);
  EXPECT_LE(transfers, c.mostTransfers);
  snd_pcm_sframes_t avail = snd_pcm_avail(p.pcm);
  pollfd fds[4];
  int count = snd_pcm_poll_descriptors(p.pcm, fds, 4);
  ASSERT_GT(count, 0);
  EXPECT_EQ(poll(fds, count, 300), 0);
  EXPECT_EQ(snd_pcm_avail(p.pcm), avail);
  EXPECT_EQ(Transfer(p.pcm, c.stream, &block, 320), -EAGAIN);
  EXPECT_EQ(snd_pcm_state(p.pcm), SND_PCM_STATE_RUNNING);
}

// [s] CPU time a process has used, from /proc.
double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));  // from field 3, the state
  std::string field;
  unsigned long long ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i)
    if (i >= 14) ticks += std::stoull(field);  // utime, stime
  return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The child: blocking transfers for ever, one byte to `out` after each.
[[noreturn]] void TransferForEver(snd_pcm_stream_t stream, int out) {
  Pcm p;
  if (OpenPcm("vdev", stream, 16000, 1, 1280, &p) != Step::Ok) _exit(2);
  Samples block = Ramp(320, 16);
  for (;;) {
    char done = Transfer(p.pcm, stream, &block, 320) == 320 ? 't' : 'e';
    if (write(out, &done, 1) != 1 || done == 'e') _exit(3);
  }
}

struct KilledAtEnd {
  pid_t pid;
  ~KilledAtEnd() {
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
};

// Blocking: the transfer after the stall never returns, the process waits
// without using the CPU, and SIGKILL ends it.
TEST_P(VsoundStall, BlockingTransferNeverReturnsAndTheProcessCanBeKilled) {
  const StallCase& c = GetParam();
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  fflush(nullptr);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(pipeFds[0]);
    TransferForEver(c.stream, pipeFds[1]);
  }
  close(pipeFds[1]);
  KilledAtEnd child{pid};
  // Transfers go on up to the stall; then the pipe stays quiet.
  int transfers = 0;
  bool quiet = false;
  for (Clock::time_point start = Clock::now(); !quiet && SecondsSince(start) < 30;) {
    pollfd pfd{pipeFds[0], POLLIN, 0};
    quiet = poll(&pfd, 1, 1000) == 0;
    char done = 0;
    if (!quiet && read(pipeFds[0], &done, 1) != 1) break;  // the child ended
    if (!quiet) {
      ASSERT_EQ(done, 't') << "transfer " << transfers << " failed";
      ++transfers;
    }
  }
  close(pipeFds[0]);
  ASSERT_TRUE(quiet) << "the transfers never blocked";
  EXPECT_GE(transfers * 320, c.stallAt);
  EXPECT_LE(transfers, c.mostTransfers);
  double cpu = CpuSeconds(pid);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  double used = CpuSeconds(pid) - cpu;
  printf("[ figures  ] %s: blocked child used %.3f s of CPU in 1 s\n", c.label, used);
  EXPECT_LT(used, 0.1);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, WNOHANG), 0) << "the child ended by itself";
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  child.pid = -1;
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

INSTANTIATE_TEST_SUITE_P(Streams, VsoundStall,
                         ::testing::Values(StallCase{"capture_at_640", SND_PCM_STREAM_CAPTURE, 640, 6},
                                           StallCase{"playback_at_0", SND_PCM_STREAM_PLAYBACK, 0, 4}),
                         [](const ::testing::TestParamInfo<StallCase>& info) { return std::string(info.param.label); });

}  // namespace
