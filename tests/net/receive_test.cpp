// Receive decisions: source and channel rules, lengths and types, control and command packets, decoding.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "audio/slots.h"
#include "config/settings.h"
#include "directory/phonebook.h"
#include "net/packet.h"
#include "net/receive.h"
#include "net/socket.h"
#include "receive_reference.h"
#include "receive_support.h"
#include "shared/runstate.h"
#include "udp.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Both addresses are in network byte order, as inet_addr returns them. ResetReceiveWorld fills
// IPservera the same way, so kServer equals the configured server after each SetUp.
const uint32_t kServer = inet_addr("127.0.0.1");
const uint32_t kStranger = inet_addr("127.0.0.2");

// Builds a datagram of exactly `length` bytes and writes a header field only where it fits, so
// lengths 0 to 3 give truncated headers instead of a write past the end. The sender goes in low
// byte first: 40000 (0x9C40) becomes 0x40, 0x9C at offsets 2 and 3.
Bytes Packet(uint8_t type, uint8_t channel, uint16_t sender, size_t length, uint8_t fill = 0) {
  Bytes p(length, fill);
  if (length > 0) p[0] = type;
  if (length > 1) p[1] = channel;
  if (length > 3) WriteLe16(p.data() + 2, sender);
  return p;
}

// Puts the text behind the header and cuts it to the room left; the rest stays zero and ends the
// text. `length` must be at least kHeaderBytes, because the unsigned subtraction would wrap below
// that. Twenty characters fill a 24-byte packet completely and leave no zero byte.
Bytes Command(const std::string& text, size_t length = kCommandLength) {
  Bytes p = Packet(PKT_COMMAND, 0, 0, length);
  std::memcpy(p.data() + kHeaderBytes, text.data(), std::min(text.size(), length - kHeaderBytes));
  return p;
}

// Everything a datagram may change, to show that one changed nothing.
struct Snapshot {
  int32_t prm, pause, root;
  int memberCount;
  float u25, u26, u27;
  int32_t active[kSlotCount], writeIndex[kSlotCount], filterIndex[kSlotCount];
  // Compares raw bytes, which relies on Take clearing the whole struct before filling it. Floats
  // are compared by bit pattern, so even the smallest move of a scale counts as a change.
  bool operator==(const Snapshot& o) const { return std::memcmp(this, &o, sizeof o) == 0; }
};

// Frame contents are not copied: a stored frame shows through the slot's active flag and write
// index, and filter use through the filter's own index. A field added to Snapshot must be filled
// here too, otherwise it stays zero on both sides and hides changes.
Snapshot Take(const ReceiveState& s) {
  Snapshot shot;
  std::memset(&shot, 0, sizeof shot);
  shot.prm = Get(P_Prm);
  shot.pause = Get(TicPause);
  shot.root = RooT.load();
  shot.memberCount = s.memberCount;
  shot.u25 = s.umnov25.umnov;
  shot.u26 = s.umnov26.umnov;
  shot.u27 = s.umnov27.umnov;
  for (int k = 0; k < kSlotCount; ++k) {
    shot.active[k] = cirbuf[k].active.load();
    shot.writeIndex[k] = cirbuf[k].writeIndex.load();
    shot.filterIndex[k] = cirbuf[k].filter.writeIndex;
  }
  return shot;
}

class ReceiveTest : public testing::Test {
 protected:
  // Tests with case tables call this again before each case. It resets the globals but not
  // `state`, so the member count and the three scales carry over from case to case within one
  // test.
  void SetUp() override {
    ResetReceiveWorld();
    // A nonzero pause is what lets an accepted command or voice packet show up in TicPause;
    // CommandPackets sets it to 0 to test the opposite.
    PauseAfterTransmission = 500;
  }

  // At `nowMs` on the monotonic clock; the default lies well past every interval.
  void Handle(const Bytes& p, uint32_t source = kServer, int64_t nowMs = 1000000) {
    // Calls the handler directly on the test's own thread, without a socket, so its effects are
    // complete on return. The source port 16000 is arbitrary here, since sources are told apart by
    // address.
    HandleDatagram(p.data(), static_cast<int>(p.size()), {source, 16000}, nowMs, state);
  }
  std::string HandleCapturingOutput(const Bytes& p, int64_t nowMs = 1000000) {
    testing::internal::CaptureStdout();
    Handle(p, kServer, nowMs);
    fflush(stdout);
    return testing::internal::GetCapturedStdout();
  }
  // The frame last stored into slot k.
  static std::vector<Sample> LastFrame(int k) {
    // writeIndex names the cell to be written next, so the newest frame lies one before it. Adding
    // kRingFrames first keeps the remainder from going negative: index 0 leads to cell kRingFrames
    // - 1. The result means something only after a frame was stored, which callers check first.
    const int32_t cell = (cirbuf[k].writeIndex.load() + kRingFrames - 1) % kRingFrames;
    return std::vector<Sample>(cirbuf[k].frames[cell], cirbuf[k].frames[cell] + kFrameSamples);
  }
  // An inactive slot counts as zero frames without asking GetKolPack.
  static int Stored(int k) { return cirbuf[k].active.load() ? GetKolPack(k) : 0; }

  // googletest builds a new fixture object for each TEST_F, so every test starts with a fresh
  // state, although a SetUp call inside a test does not renew it.
  ReceiveState state;
};

}  // namespace

TEST_F(ReceiveTest, OnlyTheServerIsHeardUnlessItIsAnyOrBroadcast) {
  const Bytes voice = Packet(PKT_WAV_16000_G711, 0, 3, 324, 0x10);
  struct Case {
    const char* server;
    uint32_t source;
    bool heard;
  } const cases[] = {
      {"127.0.0.1", kServer, true},
      {"127.0.0.1", kStranger, false},
      {"0.0.0.0", kStranger, true},
      {"255.255.255.255", kStranger, true},
  };
  for (const Case& c : cases) {
    // The reset has to come before the server address is set, because it puts IPservera back to
    // 127.0.0.1.
    SetUp();
    IPservera = inet_addr(c.server);
    const Snapshot before = Take(state);
    Handle(voice, c.source);
    EXPECT_EQ(Get(P_Prm), c.heard ? 1 : 0) << c.server;
    EXPECT_EQ(Stored(0), c.heard ? 1 : 0) << c.server;
    if (!c.heard) {
      EXPECT_TRUE(Take(state) == before) << c.server;
    }
  }
  // A stranger's probe, command and member count are dropped as well.
  SetUp();
  // With a nonzero kanal_Secret, a working socket and PORT_prd pointing at the peer, a probe from
  // the real server would be answered. Without these the silence checked below would prove nothing
  // about the source rule.
  kanal_Secret = 9;
  UdpPeer server;
  srv_socket = opensocket(0);
  PORT_prd = server.port();
  const Snapshot before = Take(state);
  Handle(Packet(PKT_KEEPALIVE, 0, 0, 4), kStranger);
  Handle(Packet(PKT_MEMBER_COUNT, 0, 4, 4), kStranger);
  Handle(Command("WAV_8000_8"), kStranger);
  EXPECT_TRUE(Take(state) == before);
  EXPECT_TRUE(server.ReceiveAll(200).empty());
  closesocket(srv_socket);
}

// Zero is a wildcard on the receiving side only: a client on channel 0 hears channel byte 5, but a
// client on channel 5 does not hear channel byte 0.
TEST_F(ReceiveTest, ChannelByteMustMatchANonzeroChannel) {
  struct Case {
    int32_t kanal;
    uint8_t channelByte;
    bool heard;
  } const cases[] = {{5, 5, true}, {5, 0, false}, {5, 6, false}, {0, 0, true}, {0, 5, true}};
  for (const Case& c : cases) {
    SetUp();
    kanal_PRD = c.kanal;
    Handle(Packet(PKT_WAV_8000_G711, c.channelByte, 1, 164, 0x20));
    EXPECT_EQ(Get(P_Prm), c.heard ? 1 : 0) << c.kanal << "/" << int(c.channelByte);
    EXPECT_EQ(Stored(0), c.heard ? 1 : 0) << c.kanal << "/" << int(c.channelByte);
  }
}

// The datagram has no channel byte, and the handler must take it as 0 rather than read past the
// end. Channel 3 therefore rejects it, while channel 0 accepts it and marks reception although it
// carries no text.
TEST_F(ReceiveTest, OneByteCommandReadsChannelZero) {
  kanal_PRD = 3;
  Handle(Bytes{PKT_COMMAND});
  EXPECT_EQ(Get(P_Prm), 0);
  kanal_PRD = 0;
  Handle(Bytes{PKT_COMMAND});
  EXPECT_EQ(Get(P_Prm), 1);
  EXPECT_EQ(Get(TicPause), 1);
}

// Valid lengths are 4 header bytes plus the payload: 164 for 160 one-byte samples, 324 for 320
// one-byte or 160 two-byte samples, 644 for 320 two-byte samples. Their neighbours are tried as
// well, except 645, which would be cut to 644 and then fit type PKT_WAV_16000_16.
TEST_F(ReceiveTest, VoiceIsTakenOnlyAtItsOwnLength) {
  const uint8_t types[] = {PKT_16000_8, PKT_WAV_16000_16, PKT_WAV_16000_G711,
                           PKT_WAV_8000_16, PKT_WAV_8000_G711, PKT_WAV_8000_8};
  const int lengths[] = {2, 3, 5, 23, 24, 163, 164, 165, 323, 324, 325, 643, 644};
  for (uint8_t type : types) {
    for (int length : lengths) {
      SetUp();
      const Snapshot before = Take(state);
      Handle(Packet(type, 0, 77, static_cast<size_t>(length), 0x33));
      const bool due = length == VoicePacketLength(type);
      EXPECT_EQ(Stored(0), due ? 1 : 0) << int(type) << " at " << length;
      if (!due) {
        // A voice type at a wrong length must not mark reception either, so the whole snapshot is
        // compared and not just the slot.
        EXPECT_TRUE(Take(state) == before) << int(type) << " at " << length;
      }
    }
  }
}

// One snapshot covers all the datagrams, with no reset in between, so a change made by any of them
// is still there at the end. Lengths 4 and 24 bring unlisted types into the control and command
// sizes as well.
TEST_F(ReceiveTest, UnlistedTypesAndEmptyDatagramsChangeNothing) {
  const Snapshot before = Take(state);
  Handle(Bytes{});
  const int types[] = {1, 2, 18, 23, 24, 29, 100, 111, 255};
  const int lengths[] = {1, 4, 24, 164, 324, 644};
  for (int type : types) {
    for (int length : lengths) Handle(Packet(static_cast<uint8_t>(type), 0, 1, static_cast<size_t>(length)));
  }
  EXPECT_TRUE(Take(state) == before);
}

TEST_F(ReceiveTest, LongerDatagramIsCutTo644) {
  Bytes p = Packet(PKT_WAV_16000_16, 0, 12, 700);
  // The ramp runs from -16000 to 15900, so it fits 16 bits and no two samples are equal; a frame
  // shifted by one sample or with swapped bytes would fail the comparison below.
  for (int i = 0; i < kFrameSamples; ++i) WriteLe16(p.data() + 4 + 2 * i, static_cast<uint16_t>(i * 100 - 16000));
  Handle(p);
  ASSERT_EQ(Stored(0), 1);
  const auto frame = LastFrame(0);
  for (int i = 0; i < kFrameSamples; ++i) ASSERT_EQ(frame[i], i * 100 - 16000) << i;
  Handle(Packet(PKT_WAV_8000_G711, 0, 12, 700));
  EXPECT_EQ(Stored(0), 1) << "a cut type-26 datagram has the wrong length";
}

// An accepted command marks reception even when its text names no format; it then leaves RooT
// alone. Matching is exact in case and length of the text. BELL in a 24-byte packet is the
// exception that marks nothing.
TEST_F(ReceiveTest, CommandPackets) {
  struct Case {
    std::string text;
    size_t length;
    int32_t root;  // RooT afterwards, from 21
    bool reception = true;  // marks reception
  } const cases[] = {
      {"WAV_8000_8", 24, 27},
      {"WAV_8000_G711", 24, 26},
      {"WAV_16000_G711", 24, 22},
      {"WAV_8000_16", 24, 25},
      {"BELL", 24, 21, false},            // rings the bell instead
      {"BELL", 30, 21},                   // a text only a 24-byte packet has
      {"wav_8000_8", 24, 21},
      {"WAV_8000_8X", 24, 21},
      {"WAV_8000_8", 30, 21},             // only a 24-byte packet's text counts
      {"WAV_8000_8", 23, 21},
      {"WAV_16000_G711\0junk", 24, 22},   // the text ends at its zero byte
      {std::string(20, 'W'), 24, 21},     // no zero byte: ends with the packet
  };
  for (const Case& c : cases) {
    SetUp();
    // None of the format names in the table leads to 21, so a RooT still at 21 means the text was
    // not taken as a format. It is set after SetUp, which resets the run state.
    RooT = 21;
    Handle(Command(c.text, c.length));
    EXPECT_EQ(RooT.load(), c.root) << c.text << " in " << c.length;
    EXPECT_EQ(Get(P_Prm), c.reception ? 1 : 0) << c.text << " in " << c.length;
    EXPECT_EQ(Get(TicPause), c.reception ? 1 : 0) << c.text << " in " << c.length;
  }
  SetUp();
  PauseAfterTransmission = 0;
  Handle(Command("WAV_8000_8"));
  EXPECT_EQ(Get(P_Prm), 1);
  EXPECT_EQ(Get(TicPause), 0) << "no pause configured: TicPause stays";
  SetUp();
  Handle(Packet(PKT_COMMAND, 0, 0, 4));
  EXPECT_EQ(Get(P_Prm), 0) << "4-byte datagrams are control packets";
}

// The count travels in the header's sender field. 513 is 0x0201 and would read 258 with its bytes
// swapped; 65535 would read -1 if taken as signed. A first count of 0 is printed, so 0 cannot
// stand for "nothing received yet".
TEST_F(ReceiveTest, MemberCountIsPrintedWhenItChanges) {
  // One second apart: every change is printed at once.
  EXPECT_EQ(HandleCapturingOutput(Packet(PKT_MEMBER_COUNT, 0, 0, 4), 1000), "Count 0   \n");
  EXPECT_EQ(HandleCapturingOutput(Packet(PKT_MEMBER_COUNT, 0, 0, 4), 2000), "");
  EXPECT_EQ(HandleCapturingOutput(Packet(PKT_MEMBER_COUNT, 0, 513, 4), 3000), "Count 513   \n");
  EXPECT_EQ(HandleCapturingOutput(Packet(PKT_MEMBER_COUNT, 0, 513, 4), 4000), "");
  EXPECT_EQ(HandleCapturingOutput(Packet(PKT_MEMBER_COUNT, 0, 65535, 4), 5000), "Count 65535   \n");
  EXPECT_EQ(state.memberCount, 65535);
  EXPECT_EQ(HandleCapturingOutput(Packet(PKT_MEMBER_COUNT, 0, 3, 5), 6000), "") << "wrong length";
  EXPECT_EQ(Get(P_Prm), 0);
}

// state.memberCount follows each packet at once; only the printed line waits. The interval runs
// from the last printed line at 1000, not from the last change at 1020, and the held-back 2 is
// never printed because 3 has replaced it.
TEST_F(ReceiveTest, MemberCountsWithinTheIntervalAreHeldBackAndTheLastIsPrinted) {
  // FlushReceiveNotices prints a held-back count without a further datagram, so the last change is
  // not lost when the server goes quiet.
  auto flush = [this](int64_t nowMs) {
    testing::internal::CaptureStdout();
    FlushReceiveNotices(state, nowMs);
    fflush(stdout);
    return testing::internal::GetCapturedStdout();
  };
  auto count = [](uint16_t c) { return Packet(PKT_MEMBER_COUNT, 0, c, 4); };
  EXPECT_EQ(flush(0), "") << "no count yet";
  EXPECT_EQ(HandleCapturingOutput(count(1), 1000), "Count 1   \n");
  EXPECT_EQ(HandleCapturingOutput(count(2), 1010), "");
  EXPECT_EQ(HandleCapturingOutput(count(3), 1020), "");
  EXPECT_EQ(state.memberCount, 3);
  EXPECT_EQ(flush(1000 + kCountLineIntervalMs - 1), "");
  EXPECT_EQ(flush(1000 + kCountLineIntervalMs), "Count 3   \n");
  EXPECT_EQ(flush(5000), "");
  // Back to the printed count within the interval: nothing left to say.
  EXPECT_EQ(HandleCapturingOutput(count(4), 5010), "Count 4   \n");
  EXPECT_EQ(HandleCapturingOutput(count(5), 5020), "");
  EXPECT_EQ(HandleCapturingOutput(count(4), 5030), "");
  EXPECT_EQ(flush(9000), "");
  // A change after the interval, with no flush in between, is printed at once.
  EXPECT_EQ(HandleCapturingOutput(count(6), 9000), "Count 6   \n");
}

TEST_F(ReceiveTest, ForeignSourcesAreReportedOnceEach) {
  auto handleFrom = [this](const Bytes& p, const char* address, uint16_t port) {
    testing::internal::CaptureStdout();
    HandleDatagram(p.data(), static_cast<int>(p.size()), {inet_addr(address), port}, 0, state);
    fflush(stdout);
    return testing::internal::GetCapturedStdout();
  };
  const Bytes voice = Packet(PKT_WAV_16000_G711, 0, 3, 324);
  EXPECT_EQ(handleFrom(voice, "127.0.0.3", 16089), "datagrams from 127.0.0.3:16089 ignored, the server is 127.0.0.1\n");
  EXPECT_EQ(handleFrom(voice, "127.0.0.3", 16089), "");
  EXPECT_EQ(handleFrom(Command("WAV_8000_8"), "127.0.0.3", 5), "") << "the address counts, not the port";
  EXPECT_EQ(handleFrom(Packet(PKT_MEMBER_COUNT, 0, 2, 4), "10.1.2.3", 9), "datagrams from 10.1.2.3:9 ignored, the server is 127.0.0.1\n");
  EXPECT_EQ(handleFrom(Bytes{}, "10.9.9.9", 1), "") << "an empty datagram is no datagram from anyone";
  EXPECT_EQ(handleFrom(voice, "127.0.0.1", 16089), "");
  EXPECT_EQ(Stored(0), 1);
  IPservera = inet_addr("0.0.0.0");
  EXPECT_EQ(handleFrom(voice, "10.9.9.9", 1), "") << "any source is the server";
  // Only so many addresses are remembered; then one line says no more are reported.
  IPservera = inet_addr("127.0.0.1");
  std::string lines;
  // Of the 20 addresses, .0 to .13 fill the 14 places left, .14 brings the closing line and .15 to
  // .19 stay silent. That makes 14 + 1 = 15 lines, the 16 - 2 + 1 expected below.
  for (int i = 0; i < kForeignSourcesKept + 4; ++i) {
    const std::string address = "192.0.2." + std::to_string(i);
    lines += handleFrom(voice, address.c_str(), 7);
  }
  const std::string noRoom = "datagrams from more than 16 addresses ignored, further ones not reported\n";
  EXPECT_NE(lines.find("192.0.2.13:7 ignored"), std::string::npos) << lines;
  EXPECT_EQ(lines.find("192.0.2.14:7"), std::string::npos) << lines;
  EXPECT_EQ(lines.substr(lines.size() - noRoom.size()), noRoom);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), kForeignSourcesKept - 2 + 1);
}

TEST_F(ReceiveTest, FormatCommandPrintsTheNewFormatOnlyWhenItChanges) {
  // RooT is set to the format of the first command, which therefore changes nothing and must print
  // nothing.
  RooT = PKT_WAV_8000_G711;
  EXPECT_EQ(HandleCapturingOutput(Command("WAV_8000_G711")), "");
  EXPECT_EQ(HandleCapturingOutput(Command("WAV_8000_8")), "WAV_8000_8\n");
  EXPECT_EQ(HandleCapturingOutput(Command("WAV_8000_8")), "");
  EXPECT_EQ(HandleCapturingOutput(Command("BELL")), "");
  EXPECT_EQ(HandleCapturingOutput(Command("WAV_16000_G711")), "WAV_16000_G711\n");
  EXPECT_EQ(HandleCapturingOutput(Command("WAV_8000_16", 30)), "") << "no format in a 30-byte command";
  EXPECT_EQ(RooT.load(), PKT_WAV_16000_G711);
}

// The answer goes to port PORT_prd + kanal_PRD, so PORT_prd is set 2 below the peer's port. Three
// packets are sent and exactly one answer is expected, which shows that the other two are not
// answered.
TEST_F(ReceiveTest, ProbeIsAnsweredInsideAPrivateGroupOnly) {
  UdpPeer server;
  srv_socket = opensocket(0);
  ASSERT_GE(srv_socket, 0);
  kanal_PRD = 2;
  PORT_prd = static_cast<uint16_t>(server.port() - 2);
  kanal_Secret = 0x1234;
  Handle(Packet(PKT_KEEPALIVE, 2, 0, 4));
  Handle(Packet(PKT_PRIVATE_KEEPALIVE, 2, 0, 4));  // accepted, no effect
  Handle(Packet(PKT_LEAVE, 2, 0, 4));
  const auto answers = server.ReceiveAll(300);
  ASSERT_EQ(answers.size(), 1u);
  // The secret channel 0x1234 goes out low byte first in bytes 2 and 3; byte 1 is 0 and not the
  // channel 2 of the probe.
  EXPECT_EQ(answers[0], (Bytes{7, 0, 0x34, 0x12}));
  kanal_Secret = 0;
  Handle(Packet(PKT_KEEPALIVE, 2, 0, 4));
  EXPECT_TRUE(server.ReceiveAll(300).empty());
  EXPECT_EQ(Get(P_Prm), 0);
  closesocket(srv_socket);
}

// Checks the handler's output sample by sample against VoiceReference, which decodes the same
// bytes independently. The fixed seed makes a failure repeatable.
TEST_F(ReceiveTest, VoiceOfEveryTypeDecodesIntoTheSendersSlot) {
  std::mt19937 random(26);
  const uint8_t types[] = {PKT_16000_8,     PKT_WAV_16000_16,  PKT_WAV_16000_G711,
                           PKT_WAV_8000_16, PKT_WAV_8000_G711, PKT_WAV_8000_8};
  for (uint8_t type : types) {
    SetUp();
    static VoiceReference reference;
    // A new reference starts with an empty filter and a scale of 32767, like the slot after SetUp.
    // The scales in `state` are not reset, but each 8 kHz type has its own and comes up once in
    // the list, so it is still untouched here.
    reference = VoiceReference();
    // Two packets: the 8 kHz filter history runs on from one to the next.
    for (int packet = 0; packet < 2; ++packet) {
      Bytes p = Packet(type, 0, 40000, static_cast<size_t>(VoicePacketLength(type)));
      for (size_t i = 4; i < p.size(); ++i) p[i] = static_cast<uint8_t>(random());
      Handle(p);
      ASSERT_EQ(cirbuf[0].sender, 40000);
      // Frame advances the reference filter and scale, so it must be called exactly once per
      // packet and in the order the packets were handled.
      ASSERT_EQ(LastFrame(0), reference.Frame(p)) << int(type) << " packet " << packet;
    }
    EXPECT_EQ(Get(P_Prm), 1);
    if (VoicePacketSamples(type) == kHalfFrameSamples) {
      // The 16 kHz types use no scale. For the others this comparison also shows that the packet
      // worked on the scale of its own type and not on a neighbour's.
      const Umnov& site = type == PKT_WAV_8000_16 ? state.umnov25
                          : type == PKT_WAV_8000_G711 ? state.umnov26 : state.umnov27;
      EXPECT_EQ(site.umnov, reference.scale.umnov) << int(type);
    }
  }
}

TEST_F(ReceiveTest, ScalesLimitTheOutputAndFallPerType) {
  // Every sample -32768 before the filter: the outputs stay within 16 bits.
  for (int packet = 0; packet < 3; ++packet) Handle(Packet(PKT_WAV_8000_8, 0, 1, 164, 0x80));
  // A full-scale 500 Hz square wave rings above full scale behind the low-pass.
  Bytes square = Packet(PKT_WAV_8000_16, 0, 2, 324);
  // Eight samples high and eight low make a period of 16 samples, which is 500 Hz at 8000 samples
  // per second.
  for (int i = 0; i < 160; ++i) WriteLe16(square.data() + 4 + 2 * i, (i / 8) % 2 ? 0x8000 : 0x7FFF);
  for (int packet = 0; packet < 3; ++packet) Handle(square);
  // Sender 1 fills cells 0 to 2 of slot 0 and sender 2 the same cells of slot 1, three packets
  // each.
  for (int k = 0; k < 2; ++k) {
    for (int cell = 0; cell < 3; ++cell) {
      for (int i = 0; i < kFrameSamples; ++i) {
        ASSERT_GE(cirbuf[k].frames[cell][i], -32767);
        ASSERT_LE(cirbuf[k].frames[cell][i], 32767);
      }
    }
  }
  EXPECT_LT(state.umnov25.umnov, 32767.0f);
  // No type 26 packet was sent, so its scale must still have the starting value while that of type
  // 25 has dropped.
  EXPECT_EQ(state.umnov26.umnov, 32767.0f);
  const float lowered = state.umnov25.umnov;
  Handle(Packet(PKT_WAV_8000_16, 0, 2, 324));
  EXPECT_EQ(state.umnov25.umnov, lowered) << "the scale never rises";
}

TEST_F(ReceiveTest, EachSenderKeepsItsOwnFilterHistory) {
  Bytes loud = Packet(PKT_WAV_8000_16, 0, 1, 324);
  // A constant 20000 leaves the filter history of sender 1 full of nonzero values. The two senders
  // share the type's scale but not the filter, and a scale of any size keeps silence at zero, so a
  // nonzero sample in slot 1 could come only from mixed histories.
  for (int i = 0; i < 160; ++i) WriteLe16(loud.data() + 4 + 2 * i, 20000);
  Handle(loud);
  Handle(Packet(PKT_WAV_8000_16, 0, 2, 324));  // silence from a second sender
  ASSERT_EQ(cirbuf[1].sender, 2);
  EXPECT_EQ(LastFrame(1), std::vector<Sample>(kFrameSamples, 0)) << "no tail of sender 1";
}

TEST_F(ReceiveTest, EleventhSender) {
  for (int s = 0; s < kSlotCount; ++s) Handle(Packet(PKT_WAV_8000_G711, 0, static_cast<uint16_t>(s), 164));
  // Clears the reception mark left by the first senders but keeps the slots occupied; ResetSlots
  // would free them and the next sender would get a place.
  ResetRunState();
  const Snapshot before = Take(state);
  Handle(Packet(PKT_WAV_8000_G711, 0, 99, 164, 0x05));
  EXPECT_TRUE(Take(state) == before) << "an 8 kHz packet without a slot marks nothing";
  Handle(Packet(PKT_WAV_16000_G711, 0, 99, 324, 0x05));
  EXPECT_EQ(Get(P_Prm), 1) << "16 kHz marks reception, the frame is lost";
  // One frame in each slot, as before: the extra sender has neither pushed out a sender nor added
  // a frame to someone else's slot.
  for (int k = 0; k < kSlotCount; ++k) EXPECT_EQ(GetKolPack(k), 1);
}

// Each length gets four rounds: a listed type on channel 0, a listed type with a random channel
// byte, fully random bytes, and random bytes from a stranger. State is not reset in between, so
// later datagrams also meet occupied slots.
TEST_F(ReceiveTest, FuzzLengthsAndBytes) {
  std::mt19937 random(4242);
  const uint8_t interesting[] = {0, 1, 7, 19, 20, 21, 22, 25, 26, 27, 110};
  for (int length = 0; length <= 700; ++length) {
    for (int round = 0; round < 4; ++round) {
      // Exactly `length` bytes on the heap, so that a read past them is caught.
      Bytes p(static_cast<size_t>(length));
      for (uint8_t& b : p) b = static_cast<uint8_t>(random());
      if (length > 0 && round < 2) p[0] = interesting[random() % sizeof interesting];
      if (length > 1 && round == 0) p[1] = 0;
      const Snapshot before = Take(state);
      const uint32_t source = round == 3 ? kStranger : kServer;
      testing::internal::CaptureStdout();  // member counts
      Handle(p, source);
      testing::internal::GetCapturedStdout();
      const int cut = std::min(length, kMaxPacketLength);
      // States which datagrams may change something, after the same cut to kMaxPacketLength that
      // the handler makes. The check works one way: a datagram that is not due must change
      // nothing, while a due one may also have no effect. Testing cut > 0 first keeps p[0] from
      // being read on an empty vector.
      const bool due = source == kServer && cut > 0 &&
                       (cut == 4 || p[0] == PKT_COMMAND || VoiceLengthFits(p[0], cut));
      if (!due) {
        ASSERT_TRUE(Take(state) == before) << "length " << length << " type " << int(p.empty() ? -1 : p[0]);
      }
    }
  }
}
