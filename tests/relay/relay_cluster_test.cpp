// The frames relays of a cluster exchange on the bus: voice clear and sealed, and a relay's
// counts; a frame that is not what its subject and key call for is refused.
#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cluster/cluster.h"
#include "core/options.h"
#include "net/packet.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A full-length voice packet: type, channel, then 4097 (0x1001) in bytes 2 and 3, whose low and
// high bytes differ so that swapped bytes would show. The rest is the single value 0x33.
Bytes Voice(int channel) {
  Bytes v(static_cast<size_t>(VoicePacketLength(PKT_WAV_8000_8)), 0x33);
  v[0] = PKT_WAV_8000_8;
  v[1] = static_cast<uint8_t>(channel);
  WriteLe16(v.data() + 2, 4097);
  return v;
}

// Two bus keys from channel keys one bit apart. `channel` is altered after `bus` is derived, so it
// ends up as the key behind `other`, not the one behind `bus`.
struct Keys {
  uint8_t channel[kKeyBytes], bus[kKeyBytes], other[kKeyBytes];
  Keys() {
    // sodium_init returns 1 when the library is already set up, which happens from the second Keys
    // on; only a negative result is a failure.
    EXPECT_GE(sodium_init(), 0);
    for (int i = 0; i < kKeyBytes; ++i) channel[i] = static_cast<uint8_t>(i);
    ClusterBusKey(channel, bus);
    channel[0] ^= 1;
    ClusterBusKey(channel, other);
  }
};

// Writes a frame from node 3, group 7, the values Read expects back. A null key asks for a clear
// frame. The buffer starts at the largest frame size and is trimmed to the length written.
Bytes Frame(const uint8_t* key, int channel, const Bytes& voice) {
  Bytes f(kClusterMaxFrame);
  f.resize(static_cast<size_t>(ClusterVoiceFrame(key, channel, 3, 7, voice.data(),
                                                 static_cast<int>(voice.size()), f.data())));
  return f;
}

// Returns the reader's result: the voice length, or a negative value on refusal. Node, group and
// `voice` are looked at only when the frame was accepted, so a refused frame leaves `voice` as it
// was.
int Read(const uint8_t* key, int channel, const Bytes& frame, Bytes* voice = nullptr) {
  Bytes out(kMaxPacketLength);
  int node = -1;
  uint16_t group = 0;
  const int n = ClusterReadVoice(key, channel, frame.data(), static_cast<int>(frame.size()), &node,
                                 &group, out.data());
  if (n >= 0) {
    EXPECT_EQ(node, 3);
    EXPECT_EQ(group, 7);
  }
  if (voice != nullptr && n >= 0) *voice = Bytes(out.begin(), out.begin() + n);
  return n;
}

TEST(ClusterFrame, VoiceComesBackAsItWentClearOrSealed) {
  const Keys keys;
  // The cast gives both list elements one type; a bare nullptr beside a key array would not let
  // the list's type be deduced.
  for (const uint8_t* key : {static_cast<const uint8_t*>(nullptr), keys.bus}) {
    const Bytes voice = Voice(5);
    const Bytes frame = Frame(key, 5, voice);
    Bytes back;
    ASSERT_EQ(Read(key, 5, frame, &back), static_cast<int>(voice.size()));
    EXPECT_EQ(back, voice);
  }
  const Bytes sealed = Frame(keys.bus, 5, Voice(5));
  EXPECT_EQ(sealed[0], kClusterSealed);
  EXPECT_EQ(std::search(sealed.begin(), sealed.end(), Voice(5).begin() + 4, Voice(5).end()),
            sealed.end())
      << "the voice shows through the seal";
}

// Each case spoils a good frame of channel 5 one way; the reader refuses it.
TEST(ClusterFrame, FramesNotMeantForTheReaderAreRefused) {
  const Keys keys;
  struct Case {
    const char* what;
    const uint8_t* writeKey;
    const uint8_t* readKey;
    int readChannel;
    int flip;  // byte to change, -1: none
    int cut;   // bytes cut from the end
    int voiceChannel;
  };
  const Case cases[] = {
      {"sealed under another channel key", keys.other, keys.bus, 5, -1, 0, 5},
      {"clear on a keyed channel", nullptr, keys.bus, 5, -1, 0, 5},
      {"sealed on an open channel", keys.bus, nullptr, 5, -1, 0, 5},
      {"sealed for another channel", keys.bus, keys.bus, 6, -1, 0, 5},
      {"sealed, group altered", keys.bus, keys.bus, 5, 2, 0, 5},
      {"sealed, one byte of voice altered", keys.bus, keys.bus, 5, 40, 0, 5},
      {"sealed, cut short", keys.bus, keys.bus, 5, -1, 1, 5},
      {"clear, voice cut short", nullptr, nullptr, 5, -1, 1, 5},
      {"clear, origin beyond the nodes", nullptr, nullptr, 5, 1, 0, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes frame = Frame(c.writeKey, c.voiceChannel, Voice(c.voiceChannel));
    // XOR with 0x40 changes the byte whatever it held. In the last case the origin node 3 becomes
    // 0x43, or 67, which is out of range.
    if (c.flip >= 0) frame[static_cast<size_t>(c.flip)] ^= 0x40;
    frame.resize(frame.size() - static_cast<size_t>(c.cut));
    EXPECT_EQ(Read(c.readKey, c.readChannel, frame), -1);
  }
  EXPECT_EQ(Read(nullptr, 5, Bytes{kClusterVoice, 0}), -1) << "shorter than its header";
}

// A clear frame of channel 9 read on channel 12 (a linked network's mapping) is voice of 12.
TEST(ClusterFrame, AClearFrameUnderAnotherNumberTakesTheReadersChannel) {
  Bytes voice;
  ASSERT_EQ(Read(nullptr, 12, Frame(nullptr, 9, Voice(9)), &voice), static_cast<int>(Voice(9).size()));
  Bytes expected = Voice(9);
  // The reader puts its own channel into byte 1 of a clear packet. A sealed frame does not allow
  // this: read for channel 6, one sealed for channel 5 is refused.
  expected[1] = 12;
  EXPECT_EQ(voice, expected);
}

TEST(ClusterFrame, CountsComeBackAsTheyWent) {
  ClusterCounts counts{};
  counts.node = 9;
  // Eight different bytes, so a wrong byte order or a lost half shows.
  counts.start = 0x1122334455667788ull;
  strcpy(counts.name, "relay-b:16000");
  counts.members[0] = 1;
  counts.members[200] = 65535;
  counts.members[255] = 7;  // beyond the channels in use: not sent
  // Room for the node byte, the start, the name and a three-byte pair for each possible channel.
  uint8_t frame[2 + 8 + kClusterNameBytes + 3 * kRelayMaxChannels];
  // A count of 201 covers channels 0 to 200, so member count 200 is the last that can be sent and
  // 255 must read back as zero.
  const int n = ClusterCountsFrame(counts, 201, frame, sizeof frame);
  ClusterCounts back{};
  ASSERT_TRUE(ClusterReadCounts(frame, n, back));
  EXPECT_EQ(back.node, 9);
  EXPECT_EQ(back.start, counts.start);
  EXPECT_STREQ(back.name, "relay-b:16000");
  EXPECT_EQ(back.members[0], 1);
  EXPECT_EQ(back.members[200], 65535);
  EXPECT_EQ(back.members[255], 0);
  EXPECT_FALSE(ClusterReadCounts(frame, n - 1, back)) << "a pair cut short";
  // Byte 1 holds the node. Nodes run from 0 to kClusterNodes - 1, so this is the first number
  // refused.
  frame[1] = kClusterNodes;
  EXPECT_FALSE(ClusterReadCounts(frame, n, back)) << "a node beyond the range";
}

// --cluster and --cluster-node go together; the node's range of sender ids must hold the
// member limit.
TEST(ClusterOptions, TheNodeAndItsRangeAreChecked) {
  struct Case {
    std::vector<const char*> args;
    bool runs;
  };
  // The limits are tried from both sides: node 15 with 4095 members runs, while node 16, or 4096
  // members, does not.
  const Case cases[] = {
      {{"--cluster", "nats://127.0.0.1:4222", "--cluster-node", "3"}, true},
      {{"--cluster", "nats://a:1,nats://b:2", "--cluster-node", "15", "--max-members", "4095"}, true},
      {{"--cluster", "nats://127.0.0.1:4222"}, false},
      {{"--cluster-node", "1"}, false},
      {{"--cluster", "nats://127.0.0.1:4222", "--cluster-node", "16"}, false},
      {{"--cluster", "nats://127.0.0.1:4222", "--cluster-node", "1", "--max-members", "4096"}, false},
      {{"--cluster"}, false},
  };
  for (const Case& c : cases) {
    std::vector<char*> argv = {const_cast<char*>("pttrelay")};
    for (const char* a : c.args) argv.push_back(const_cast<char*>(a));
    RelayOptions options;
    // What the parser prints about refused arguments goes here, not into the test output.
    FILE* quiet = fopen("/dev/null", "w");
    const RelayParse r =
        RelayParseOptions(static_cast<int>(argv.size()), argv.data(), options, quiet);
    fclose(quiet);
    EXPECT_EQ(r == kParseRun, c.runs) << c.args.size() << " arguments, first " << c.args[0];
    if (r == kParseRun) {
      // In both cases that run, the arguments are --cluster, its value, --cluster-node, its value,
      // so the node is at index 3.
      EXPECT_EQ(options.clusterNode, atoi(c.args[3]));
    }
  }
}

}  // namespace
