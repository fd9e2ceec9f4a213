// The Opus format from the receive handler through the mixer cycle: frames played in the order of
// their numbers, duplicates and frames already played dropped, a lost frame from the FEC of the
// packet behind it, and an Opus sender beside a G.711 one.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <vector>

#include "audio/mixer.h"
#include "audio/opus_playout.h"
#include "audio/slots.h"
#include "config/settings.h"
#include "directory/phonebook.h"
#include "dsp/codecs.h"
#include "dsp/opuscodec.h"
#include "net/packet.h"
#include "net/receive.h"
#include "shared/runstate.h"
#include "voiced.h"

namespace {

constexpr int kFrames = 12;
constexpr uint16_t kSender = 41;
constexpr int kMix = -1;  // in a script: one mixer cycle
constexpr int kSpare = kSlotCount - 1;  // a decoder the slots of these tests never use

using Bytes = std::vector<uint8_t>;
using Frames = std::vector<Sample>;

class OpusPlayoutTest : public testing::Test {
 protected:
  void SetUp() override {
    ResetRunState();
    ResetSettings();
    ResetSlots();
    IPservera = inet_addr("127.0.0.1");
    ASSERT_TRUE(OpusSetup(24, 10, 5, kSlotCount));
    for (int k = 0; k < kSlotCount; ++k) ResetPlayout(k);
    const std::vector<int16_t> pcm = VoicedSignal(kFrames);
    for (int f = 0; f < kFrames; ++f) {
      Bytes p(kOpusMaxPacketBytes);
      p.resize(static_cast<size_t>(OpusEncodeFrame(pcm.data() + f * kFrameSamples, p.data(), kOpusMaxPacketBytes)));
      packets.push_back(p);
    }
  }

  Bytes Datagram(int sequence, uint16_t sender = kSender) const {
    const Bytes& p = packets[static_cast<size_t>(sequence)];
    Bytes d = {PKT_OPUS_16000, 0, 0, 0, 0, 0};
    WriteLe16(d.data() + 2, sender);
    WriteLe16(d.data() + 4, static_cast<uint16_t>(sequence));
    d.insert(d.end(), p.begin(), p.end());
    return d;
  }

  void Handle(const Bytes& d) {
    HandleDatagram(d.data(), static_cast<int>(d.size()), {inet_addr("127.0.0.1"), 16000}, now += 20, state);
  }

  // Sequence numbers delivered and mixer cycles run in the given order; the mixed frames.
  Frames Run(const std::vector<int>& script) {
    Frames out;
    for (int step : script) {
      if (step != kMix) {
        Handle(Datagram(step));
        continue;
      }
      Sample mixed[kFrameSamples];
      MixCycle(mixer, mixed);
      out.insert(out.end(), mixed, mixed + kFrameSamples);
    }
    return out;
  }

  // What a fresh decoder gives for the steps: a number decodes that packet,
  // -(n + 2) the FEC of packet n, kMix a PLC frame.
  Frames Direct(const std::vector<int>& steps) {
    OpusResetDecoder(kSpare);
    Frames out;
    for (int step : steps) {
      Sample frame[kFrameSamples];
      if (step >= 0) {
        const Bytes& p = packets[static_cast<size_t>(step)];
        OpusDecodeFrame(kSpare, p.data(), static_cast<int>(p.size()), frame);
      } else if (step == kMix) {
        OpusDecodeFrame(kSpare, nullptr, 0, frame);
      } else {
        const Bytes& p = packets[static_cast<size_t>(-step - 2)];
        OpusDecodeFec(kSpare, p.data(), static_cast<int>(p.size()), frame);
      }
      out.insert(out.end(), frame, frame + kFrameSamples);
    }
    return out;
  }

  std::vector<Bytes> packets;
  ReceiveState state;
  MixerState mixer;
  int64_t now = 1000;
};

TEST_F(OpusPlayoutTest, AReorderedFrameIsPlayedInItsPlace) {
  const Frames inOrder = Run({0, 1, kMix, 2, 3, 4, kMix, kMix, kMix, kMix});
  SetUp();
  const Frames reordered = Run({0, 1, kMix, 2, 4, 3, kMix, kMix, kMix, kMix});
  EXPECT_EQ(reordered, inOrder);
  EXPECT_EQ(inOrder, Direct({0, 1, 2, 3, 4}));
}

TEST_F(OpusPlayoutTest, ADuplicateIsDropped) {
  const Frames plain = Run({0, 1, kMix, 2, kMix, kMix});
  SetUp();
  const Frames doubled = Run({0, 1, 1, kMix, 2, 2, 0, 1, kMix, kMix});
  EXPECT_EQ(doubled, plain);
  EXPECT_EQ(GetKolPack(SenderSlot(kSender)), 0);
}

// Frame 2 is missing when its turn comes and 3 is in: its FEC plays; the
// late 2 that follows is dropped, its cell having been played.
TEST_F(OpusPlayoutTest, ALostFrameComesFromTheNextPacketsFecAndALateOneIsDropped) {
  const Frames heard = Run({0, 1, kMix, 3, kMix, kMix, 2, kMix});
  EXPECT_EQ(heard, Direct({0, 1, -(3 + 2), 3}));
  EXPECT_NE(heard, Direct({0, 1, kMix, 3})) << "the PLC, not the FEC, was played";
}

// The ring runs empty while frame 2 is late: the decoder conceals it, and
// when it comes its cell is passed over, so that the talk keeps its time.
TEST_F(OpusPlayoutTest, AFrameConcealedAtTheRingsEndIsPassedOverWhenItComes) {
  const Frames heard = Run({0, 1, kMix, kMix, kMix, 2, 3, kMix});
  EXPECT_EQ(heard, Direct({0, 1, kMix, 3}));
  EXPECT_EQ(GetKolPack(SenderSlot(kSender)), 0);
}

// A loss longer than the concealment: the slot falls silent, and when the
// talker comes back it resumes at the first packet, without concealing the
// lost frames a second time.
TEST_F(OpusPlayoutTest, AfterALongLossTheSlotResumesAtTheFirstPacket) {
  std::vector<int> script = {0, 1, kMix, kMix};
  for (int i = 0; i < kOpusConcealFrames + 1; ++i) script.push_back(kMix);
  script.insert(script.end(), {10, 11, kMix});
  const Frames heard = Run(script);
  std::vector<int> steps = {0, 1};
  for (int i = 0; i < kOpusConcealFrames; ++i) steps.push_back(kMix);
  steps.push_back(10);
  const Frames direct = Direct(steps);
  EXPECT_EQ(Frames(heard.end() - kFrameSamples, heard.end()), Frames(direct.end() - kFrameSamples, direct.end()));
  EXPECT_EQ(GetKolPack(SenderSlot(kSender)), 1) << "11 waits its turn";
}

TEST_F(OpusPlayoutTest, TakenAtEveryLengthFromOneByteOfPacketToFourHundred) {
  struct Case {
    int length;
    bool stored;
  } cases[] = {{4, false}, {5, false}, {6, false}, {7, true}, {406, true}, {407, false}, {644, false}};
  for (const Case& c : cases) {
    SetUp();
    Bytes d(static_cast<size_t>(c.length), 0x5A);
    d[0] = PKT_OPUS_16000;
    d[1] = 0;
    Handle(d);
    const int k = SenderSlot(ReadLe16(d.data() + 2));
    EXPECT_EQ(k >= 0 && GetKolPack(k) == 1, c.stored) << c.length;
    EXPECT_EQ(Get(P_Prm), c.stored ? 1 : 0) << c.length;
  }
}

TEST_F(OpusPlayoutTest, AnOpusSenderAndAG711SenderMixInOneListener) {
  Bytes g711(324, 0);
  g711[0] = PKT_WAV_16000_G711;
  WriteLe16(g711.data() + 2, 77);
  for (size_t i = 4; i < g711.size(); ++i) g711[i] = static_cast<uint8_t>(0x90 + i % 16);
  Handle(Datagram(0));
  Handle(g711);
  Handle(Datagram(1));
  Handle(g711);
  Sample mixed[kFrameSamples];
  EXPECT_EQ(MixCycle(mixer, mixed), 2);
  const Frames opus = Direct({0});
  for (int i = 0; i < kFrameSamples; ++i)
    ASSERT_EQ(mixed[i], opus[static_cast<size_t>(i)] + ulaw_decode(g711[static_cast<size_t>(4 + i)])) << i;
}

}  // namespace
