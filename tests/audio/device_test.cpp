// Device set-up through libasound against the virtual sound card: fallbacks, negotiation, failures.
#include "audio/device.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "config/settings.h"
#include "tempdir.h"
#include "vsound_config.h"

namespace {

// One row holds the settings before a set-up, the cards that exist, and everything the set-up must
// leave behind. The After values apply to rows that fail too: a refused set-up may already have
// rewritten a setting, as in UnconvertibleRateRefused, which asks for 44100 and ends with 22050.
struct SetupCase {
  const char* title;
  AudioDirection direction;
  std::vector<VsoundDevice> devices;
  const char* device;  // device name, rate and channel settings before
  int32_t rate;
  int32_t channels;
  bool opens;
  std::string printed;  // standard output of the set-up, exactly
  // Name left in the settings; a fallback that opened replaces the configured name there, while a
  // set-up that found no card leaves it as it was.
  const char* deviceAfter;
  int32_t rateAfter;
  int32_t channelsAfter;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// SetupCase. Without it a failing row would be shown as raw bytes instead of its title.
void PrintTo(const SetupCase& c, std::ostream* os) { *os << c.title; }

// Only the name is set; all else keeps the defaults of VsoundDevice, and rows without a change
// rely on these, for example on three channels being refused.
VsoundDevice Card(const char* name) {
  VsoundDevice d;
  d.name = name;
  return d;
}

// Takes the change as a callable on the finished card, so that a row can describe an unusual card
// within one expression. The card is returned by value and each row owns its own.
template <typename Change>
VsoundDevice Card(const char* name, Change change) {
  VsoundDevice d = Card(name);
  change(d);
  return d;
}

// Rows run from names through rates and channel counts to failures of single set-up steps. A
// request for 16000 on a card with 44100 and 48000 must end at 48000, and at 44100 only if the
// card has no 48000. Output is compared whole, so a changed message or a changed order of messages
// breaks rows here.
std::vector<SetupCase> Cases() {
  constexpr auto kIn = AudioDirection::kCapture;
  constexpr auto kOut = AudioDirection::kPlayback;
  // Expected tail of most failures between opening the card and installing its parameters: the
  // parameters are released first, then the card is closed. The rows where prepare fails expect
  // only the closing line.
  const std::string closedIn = "IN hw_params freed\nIN audio interface closed\n";
  const std::string closedOut = "OUT hw_params freed\nOUT audio interface closed\n";
  return {
      {"ConfiguredNameOpens", kIn, {Card("hw:1,0"), Card("hw:2,0")}, "hw:1,0", 16000, 1, true,
       "START IN  hw:1,0  16000  1\n", "hw:1,0", 16000, 1},
      {"FallsBackToTheNextName", kIn, {Card("hw:2,0")}, "hw:1,0", 16000, 1, true,
       "START IN  hw:2,0  16000  1\n", "hw:2,0", 16000, 1},
      {"FallsBackToCardZeroLast", kOut, {Card("hw:0,0"), Card("hw:9,0")}, "hw:7,0", 48000, 2, true,
       "START OUT hw:0,0  48000  2\n", "hw:0,0", 48000, 2},
      {"NoNameOpens", kIn, {Card("hw:5,0")}, "hw:1,0", 16000, 1, false,
       "IN cannot open audio device hw:1,0 (No such file or directory)\n", "hw:1,0", 16000, 1},
      {"NoNameOpensForPlayback", kOut, {Card("hw:1,0", [](auto& d) {
                                           // The card exists under the configured name but for the
                                           // other direction, and this must read like a missing
                                           // card: the same message, naming the configured card
                                           // and not the last fallback tried.
                                           d.direction = VsoundDirection::Capture;
                                         })},
       "hw:1,0", 16000, 1, false,
       "OUT cannot open audio device hw:1,0 (No such file or directory)\n", "hw:1,0", 16000, 1},
      {"Rate16000RestartsAt48000", kIn,
       {Card("hw:1,0", [](auto& d) { d.rates = {44100, 48000}; })}, "hw:1,0", 16000, 1, true,
       "START IN  hw:1,0  48000  1\n", "hw:1,0", 48000, 1},
      {"RestartedOnTheNameThatOpened", kIn,
       {Card("hw:2,0", [](auto& d) { d.rates = {44100, 48000}; })}, "hw:1,0", 16000, 2, true,
       "START IN  hw:2,0  48000  2\n", "hw:2,0", 48000, 2},
      {"Rate16000RestartsThenTakes44100", kIn,
       {Card("hw:1,0", [](auto& d) { d.rates = {44100}; })}, "hw:1,0", 16000, 1, true,
       "START IN  hw:1,0  44100  1\n", "hw:1,0", 44100, 1},
      {"Rate44100Takes48000WithoutRestart", kIn,
       {Card("hw:1,0", [](auto& d) { d.rates = {48000}; })}, "hw:1,0", 44100, 1, true,
       "START IN  hw:1,0  48000  1\n", "hw:1,0", 48000, 1},
      {"OneChannelBecomesTwo", kIn, {Card("hw:1,0", [](auto& d) { d.channels = {2}; })},
       "hw:1,0", 16000, 1, true, "START IN  hw:1,0  16000  2\n", "hw:1,0", 16000, 2},
      {"ThreeChannelsRefusedBecomeOne", kIn, {Card("hw:1,0")}, "hw:1,0", 16000, 3, true,
       "START IN  hw:1,0  16000  1\n", "hw:1,0", 16000, 1},
      {"BothChannelCountsRefused", kIn, {Card("hw:1,0", [](auto& d) { d.channels = {4}; })},
       "hw:1,0", 16000, 1, false,
       "IN cannot set channel count 2 (Invalid argument)\n" + closedIn, "hw:1,0", 16000, 2},
      {"BothChannelCountsRefusedForPlayback", kOut,
       {Card("hw:1,0", [](auto& d) { d.channels = {4}; })}, "hw:1,0", 16000, 2, false,
       "OUT cannot set channel count (Invalid argument)\n" + closedOut, "hw:1,0", 16000, 1},
      {"UnconvertibleRateRefused", kIn, {Card("hw:1,0", [](auto& d) { d.rates = {22050}; })},
       "hw:1,0", 44100, 1, false, "IN unsupported sample rate 22050\n" + closedIn, "hw:1,0",
       22050, 1},
      {"UnconvertibleRateAfterRestartRefused", kOut,
       {Card("hw:1,0", [](auto& d) { d.rates = {32000}; })}, "hw:1,0", 16000, 1, false,
       "OUT unsupported sample rate 32000\n" + closedOut, "hw:1,0", 32000, 1},
      {"UnconvertibleChannelCountRefused", kIn,
       {Card("hw:1,0", [](auto& d) { d.channels = {3, 4}; })}, "hw:1,0", 16000, 3, false,
       "IN unsupported channel count 3\n" + closedIn, "hw:1,0", 16000, 3},
      {"SampleFormatRefused", kIn, {Card("hw:1,0", [](auto& d) { d.refuseFormat = true; })},
       "hw:1,0", 16000, 1, false, "IN cannot set sample format (Invalid argument)\n" + closedIn,
       "hw:1,0", 16000, 1},
      {"SampleFormatRefusedForPlayback", kOut,
       {Card("hw:1,0", [](auto& d) { d.refuseFormat = true; })}, "hw:1,0", 16000, 1, false,
       "OUT cannot set sample format (Invalid argument)\nIN OUT_params freed\n"
       "OUT audio interface closed\n",
       "hw:1,0", 16000, 1},
      {"CaptureBufferOf640Refused", kIn,
       {Card("hw:1,0", [](auto& d) { d.bufferMin = 1000; })}, "hw:1,0", 16000, 1, false,
       "IN Error setting buffersize.\n" + closedIn, "hw:1,0", 16000, 1},
      {"PlaybackBufferOf1280Refused", kOut,
       {Card("hw:1,0", [](auto& d) { d.bufferMin = 2000; })}, "hw:1,0", 16000, 1, false,
       "OUT Error setting buffersize.\n" + closedOut, "hw:1,0", 16000, 1},
      {"ParametersNotInstalled", kIn, {Card("hw:1,0", [](auto& d) { d.failHwParams = true; })},
       "hw:1,0", 48000, 2, false, "IN cannot set parameters (Input/output error)\n" + closedIn,
       "hw:1,0", 48000, 2},
      {"PrepareFails", kIn, {Card("hw:1,0", [](auto& d) { d.failPrepare = true; })}, "hw:1,0",
       16000, 1, false,
       "IN cannot prepare audio interface for use (Input/output error)\n"
       "IN audio interface closed\n",
       "hw:1,0", 16000, 1},
      {"PrepareFailsForPlayback", kOut, {Card("hw:1,0", [](auto& d) { d.failPrepare = true; })},
       "hw:1,0", 44100, 2, false,
       "OUT cannot prepare audio interface for use (Input/output error)\n"
       "OUT audio interface closed\n",
       "hw:1,0", 44100, 2},
  };
}

// A table of set-ups, each from the default settings with a directory for its card configuration.
template <typename Case>
class SetupTable : public ::testing::TestWithParam<Case> {
 protected:
  // Names, rates and channel counts are globals shared by the whole test process, so they are
  // reset on both sides of a test; otherwise a rate negotiated in one row would be the request of
  // the next.
  void SetUp() override { ResetSettings(); }
  void TearDown() override { ResetSettings(); }
  // GoogleTest builds a new fixture for each row, so card configurations and lock files of
  // different rows never meet.
  TempDir dir_;
};

using DeviceSetupTest = SetupTable<SetupCase>;

// Writes the row's settings and cards, runs one set-up, then compares output, settings and result.
// Only for rows that open does it go on to question the handle itself.
TEST_P(DeviceSetupTest, MessagesSettingsAndHandle) {
  const SetupCase& c = GetParam();
  const bool capture = c.direction == AudioDirection::kCapture;
  // A pointer to the settings buffer, and below it references to the settings, not copies: the
  // same names supply the request and later show what the set-up wrote back.
  char* name = capture ? deviceIn : deviceOut;
  int32_t& rate = capture ? IN_RATE : OUT_RATE;
  int32_t& channels = capture ? IN_CHANNELS : OUT_CHANNELS;
  std::strcpy(name, c.device);
  rate = c.rate;
  channels = c.channels;
  // Must come before the set-up, which can find only the cards this configuration describes.
  UseVsoundConfig(WriteVsoundConfig(dir_.path(), c.devices));

  testing::internal::CaptureStdout();
  snd_pcm_t* pcm = SetupAudioDevice(c.direction);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed);
  EXPECT_STREQ(name, c.deviceAfter);
  EXPECT_EQ(rate, c.rateAfter);
  EXPECT_EQ(channels, c.channelsAfter);
  // Fatal on a mismatch, so that a set-up that failed unexpectedly does not lead to ALSA calls on
  // a null handle.
  ASSERT_EQ(pcm != nullptr, c.opens);
  if (pcm == nullptr) return;

  // What the loop is handed: prepared, the exact buffer, the negotiated values.
  EXPECT_EQ(snd_pcm_state(pcm), SND_PCM_STATE_PREPARED);
  EXPECT_EQ(snd_pcm_stream(pcm), capture ? SND_PCM_STREAM_CAPTURE : SND_PCM_STREAM_PLAYBACK);
  snd_pcm_uframes_t buffer = 0;
  snd_pcm_uframes_t period = 0;
  // Both sizes come back in frames, not bytes. The call demands a place for the period, but only
  // the buffer size is checked.
  ASSERT_EQ(snd_pcm_get_params(pcm, &buffer, &period), 0);
  // 640 capture frames hold two 16 kHz blocks; at the higher rates the capture
  // buffer is two blocks, so that a read of one block can be served at all.
  const unsigned twoBlocks = 2u * static_cast<unsigned>(c.rateAfter) / 50u;
  // For capture the larger of the two counts: 2 * 16000 / 50 = 640 at 16000, 1764 at 44100 and
  // 1920 at 48000. Playback is 1280 at each rate.
  EXPECT_EQ(buffer, capture ? (twoBlocks > 640u ? twoBlocks : 640u) : 1280u);
  snd_pcm_hw_params_t* params = nullptr;
  ASSERT_EQ(snd_pcm_hw_params_malloc(&params), 0);
  // Reads the configuration installed on the device, so each value below is a single one and not a
  // range still open to choice.
  ASSERT_EQ(snd_pcm_hw_params_current(pcm, params), 0);
  unsigned int deviceRate = 0;
  unsigned int deviceChannels = 0;
  // The starting values here and around are ones the checks below reject. The getters' results are
  // not looked at, so a getter that failed and left its variable alone still fails the test.
  snd_pcm_format_t format = SND_PCM_FORMAT_UNKNOWN;
  snd_pcm_access_t access = SND_PCM_ACCESS_MMAP_INTERLEAVED;
  snd_pcm_hw_params_get_rate(params, &deviceRate, nullptr);
  snd_pcm_hw_params_get_channels(params, &deviceChannels);
  snd_pcm_hw_params_get_format(params, &format);
  snd_pcm_hw_params_get_access(params, &access);
  snd_pcm_hw_params_free(params);
  EXPECT_EQ(static_cast<int32_t>(deviceRate), c.rateAfter);
  EXPECT_EQ(static_cast<int32_t>(deviceChannels), c.channelsAfter);
  EXPECT_EQ(format, SND_PCM_FORMAT_S16_LE);
  EXPECT_EQ(access, SND_PCM_ACCESS_RW_INTERLEAVED);
  // The caller owns the handle a set-up returns and has to close it.
  snd_pcm_close(pcm);
}

INSTANTIATE_TEST_SUITE_P(Paths, DeviceSetupTest, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<SetupCase>& info) {
                           // The title becomes part of the test name, so it must be unique in the
                           // table and consist of letters, digits and underscores only.
                           return std::string(info.param.title);
                         });

// Which name a set-up takes: the first set-up falls back to other names but
// waits for a configured card that another program holds; a retry after a
// loss takes the configured card or the one that was lost, never a fallback.
struct NameCase {
  const char* title;
  AudioDirection direction;
  std::vector<const char*> cards;  // the cards there are
  // Each must also be listed in cards, since the test has to open it before the set-up runs.
  std::vector<const char*> held;   // cards another program holds open
  const char* lostName;            // null: the first set-up
  const char* deviceAfter;         // null: nothing opens
  // Expected only when the configured card is held at a first set-up. A held fallback, or a held
  // card at a retry, leaves it false.
  bool busy;
  std::string printed;             // when nothing opens (else the start line)
};

void PrintTo(const NameCase& c, std::ostream* os) { *os << c.title; }

// The configured name is hw:1,0 in each row. Where nothing may open, a free card is often present
// as bait: BusyConfiguredCardIsWaitedFor offers hw:2,0 and hw:0,0, and the set-up must still
// return nothing, print nothing and report busy.
std::vector<NameCase> NameCases() {
  constexpr auto kIn = AudioDirection::kCapture;
  constexpr auto kOut = AudioDirection::kPlayback;
  // Names the configured card even where the lost one was a fallback, as in
  // RetryOfALostFallbackTakesNoOther, which lost hw:2,0.
  const char* absent = "IN cannot open audio device hw:1,0 (No such file or directory)\n";
  return {
      {"RetryTakesTheConfiguredCardBack", kIn, {"hw:0,0", "hw:1,0", "hw:2,0"}, {}, "hw:1,0",
       "hw:1,0", false, ""},
      {"RetryNeverTakesAFallback", kIn, {"hw:0,0", "hw:2,0"}, {}, "hw:1,0", nullptr, false, absent},
      {"RetryTakesTheLostFallbackBack", kIn, {"hw:0,0", "hw:2,0"}, {}, "hw:2,0", "hw:2,0", false, ""},
      {"RetryTriesTheConfiguredNameFirst", kOut, {"hw:1,0", "hw:2,0"}, {}, "hw:2,0", "hw:1,0", false,
       ""},
      {"RetryOfALostFallbackTakesNoOther", kIn, {"hw:0,0", "hw:3,0"}, {}, "hw:2,0", nullptr, false,
       absent},
      {"BusyConfiguredCardIsWaitedFor", kIn, {"hw:1,0", "hw:2,0", "hw:0,0"}, {"hw:1,0"}, nullptr,
       nullptr, true, ""},
      {"BusyConfiguredPlaybackIsWaitedFor", kOut, {"hw:1,0", "hw:0,0"}, {"hw:1,0"}, nullptr, nullptr,
       true, ""},
      {"BusyFallbackIsPassedOver", kIn, {"hw:2,0", "hw:3,0"}, {"hw:2,0"}, nullptr, "hw:3,0", false,
       ""},
      {"BusyCardAtARetryIsAFailure", kOut, {"hw:1,0", "hw:0,0"}, {"hw:1,0"}, "hw:1,0", nullptr, false,
       "OUT cannot open audio device hw:1,0 (Device or resource busy)\n"},
  };
}

using DeviceNameTest = SetupTable<NameCase>;

TEST_P(DeviceNameTest, TakesTheRightCardOrWaits) {
  const NameCase& c = GetParam();
  const bool capture = c.direction == AudioDirection::kCapture;
  char* name = capture ? deviceIn : deviceOut;
  std::strcpy(name, "hw:1,0");
  std::vector<VsoundDevice> cards;
  // One lock file per card makes a second open of that card find it busy while the others stay
  // free; BusyFallbackIsPassedOver needs hw:3,0 to open while hw:2,0 is held.
  for (const char* card : c.cards)
    cards.push_back(Card(card, [&](auto& d) { d.lockFile = dir_.File(std::string(card) + ".lock"); }));
  UseVsoundConfig(WriteVsoundConfig(dir_.path(), cards));
  const snd_pcm_stream_t stream = capture ? SND_PCM_STREAM_CAPTURE : SND_PCM_STREAM_PLAYBACK;
  std::vector<snd_pcm_t*> held;
  for (const char* card : c.held) {
    snd_pcm_t* pcm = nullptr;
    // Plays the other program. The open must succeed, or the row would run against a free card and
    // prove nothing; non-blocking mode makes it return at once instead of waiting.
    ASSERT_EQ(snd_pcm_open(&pcm, card, stream, SND_PCM_NONBLOCK), 0) << card;
    held.push_back(pcm);
  }

  // Carries data both ways: lostName tells the set-up whether this is a retry, and busy is read
  // back afterwards.
  SetupReport report;
  report.lostName = c.lostName;
  testing::internal::CaptureStdout();
  snd_pcm_t* pcm = SetupAudioDevice(c.direction, &report);
  std::string printed = testing::internal::GetCapturedStdout();
  // Released only once the set-up has returned; closed any earlier, the card would no longer be
  // busy when the set-up tries it.
  for (snd_pcm_t* h : held) snd_pcm_close(h);
  if (pcm != nullptr) snd_pcm_close(pcm);

  EXPECT_EQ(pcm != nullptr, c.deviceAfter != nullptr);
  // When nothing opens, the configured name must survive, so that a later attempt still starts
  // from it.
  EXPECT_STREQ(name, c.deviceAfter != nullptr ? c.deviceAfter : "hw:1,0");
  EXPECT_EQ(report.busy, c.busy);
  if (c.deviceAfter != nullptr) {
    // This test sets neither rate nor channels, so 16000 and 1 rest on the defaults that
    // ResetSettings restores.
    EXPECT_EQ(printed, std::string(capture ? "START IN  " : "START OUT ") + c.deviceAfter + "  16000  1\n");
  } else {
    EXPECT_EQ(printed, c.printed);
  }
}

INSTANTIATE_TEST_SUITE_P(Names, DeviceNameTest, ::testing::ValuesIn(NameCases()),
                         [](const ::testing::TestParamInfo<NameCase>& info) {
                           return std::string(info.param.title);
                         });

}  // namespace
