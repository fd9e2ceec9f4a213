// The relay's decisions driven directly: membership, relaying, counts, expiry, commands.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "net/packet.h"
#include "core/relay.h"

namespace {

// Drives the relay through RelayDatagram, RelayTick, RelayCommand and RelayConsoleLine with times
// chosen by the test, and checks what it sends and counts. Each datagram the relay sends reaches
// Record, which appends it to the fixture's `sent` list. The tests clear that list, directly or
// through TakeReceivers, so that the next check sees the following step alone. Start resets the
// relay's state but not `sent`, so loops that restart the relay clear it after the joins. No
// sockets or real clock are involved.
struct Sent {
  int channel;
  uint32_t local;
  uint32_t address;
  uint16_t port;
  std::vector<uint8_t> data;
};

// `context` is the fixture's `sent` vector, handed over by Start. The bytes are copied, so a
// record stays as it was sent even if the caller reuses its buffer.
bool Record(void* context, int channel, uint32_t local, uint32_t address, uint16_t port,
            const uint8_t* data, int length) {
  static_cast<std::vector<Sent>*>(context)->push_back(
      Sent{channel, local, address, port, std::vector<uint8_t>(data, data + length)});
  return true;
}

const uint32_t kHost = inet_addr("127.0.0.1");
// Serves both as a second client address and as a second address of the relay itself.
const uint32_t kOtherHost = inet_addr("127.0.0.2");
// The voice types with one fixed length each. PKT_OPUS_16000 is left out because it allows a range
// and has cases of its own.
constexpr int kVoiceTypes[] = {PKT_16000_8,     PKT_WAV_16000_16,  PKT_WAV_16000_G711,
                               PKT_WAV_8000_16, PKT_WAV_8000_G711, PKT_WAV_8000_8};

// A client is known by its port on 127.0.0.1.
uint16_t Port(int client) { return static_cast<uint16_t>(40000 + client); }

class Relay : public ::testing::Test {
 protected:
  void Start(RelayConfig config = RelayConfig{}) {
    RelayInit(state, config, Record, &sent, nullptr);
  }
  // Start with the log written to memory; TakeLog() ends it and returns its lines.
  void StartLogged(const RelayConfig& config) {
    // The stream fills in logText and logSize when it is flushed or closed, so neither may be read
    // before that.
    log = open_memstream(&logText, &logSize);
    ASSERT_NE(log, nullptr);
    RelayInit(state, config, Record, &sent, log);
  }
  // Call it once, after the last step that may log: the relay was given this stream, which is
  // closed here. Closing comes first because it completes the buffer, and the buffer is the
  // caller's to free.
  std::string TakeLog() {
    fclose(log);
    const std::string lines(logText, logSize);
    free(logText);
    return lines;
  }
  // `local`: the relay's address the datagram was sent to.
  void Datagram(int channel, int client, const std::vector<uint8_t>& data, int64_t now = 0,
                uint32_t local = kHost) {
    RelayDatagram(state, channel, local, kHost, Port(client), data.data(),
                  static_cast<int>(data.size()), now);
  }
  // Group 0 goes out as a plain keep-alive; another group goes out as a private one with its
  // number in bytes 2 and 3, low byte first, so group 44 becomes 44, 0.
  void KeepAlive(int channel, int client, uint16_t group = 0, int64_t now = 0) {
    if (group == 0)
      Datagram(channel, client, {PKT_KEEPALIVE, 0, 0, 0}, now);
    else
      Datagram(channel, client, {PKT_PRIVATE_KEEPALIVE, 0, static_cast<uint8_t>(group & 0xFF),
                                 static_cast<uint8_t>(group >> 8)}, now);
  }
  void Leave(int channel, int client) { Datagram(channel, client, {PKT_LEAVE, 0, 0, 0}); }
  // A voice packet as a client sends it: header type, 0, 0, 0 and a payload pattern.
  static std::vector<uint8_t> Voice(int type, int length = 0) {
    std::vector<uint8_t> v(static_cast<size_t>(length ? length : VoicePacketLength(type)));
    // Neighbouring bytes differ, so a shifted or cut payload shows up in a comparison. The header
    // is written over the pattern afterwards, which needs a length of at least 4.
    for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint8_t>(i * 7 + 3);
    v[0] = static_cast<uint8_t>(type);
    v[1] = v[2] = v[3] = 0;
    return v;
  }
  // A client's packet as the other members of `channel` get it: the channel
  // and the speaker's sender id in the header.
  std::vector<uint8_t> Relayed(std::vector<uint8_t> packet, int channel, int client) const {
    packet[1] = static_cast<uint8_t>(channel);
    // Looks the sender up in the current state, so the client must still be a member of the
    // channel when this is called.
    WriteLe16(packet.data() + 2, RelaySenderId(RelayFindMember(state, channel, kHost, Port(client))));
    return packet;
  }
  // The clients that received datagrams of `type` since the last Take(), in port order.
  std::vector<int> TakeReceivers(int type) {
    std::vector<int> clients;
    // A client that got two such datagrams is listed twice. Sorting keeps the tests independent of
    // the order in which the relay sends.
    for (const Sent& s : sent)
      if (!s.data.empty() && s.data[0] == type) clients.push_back(s.port - 40000);
    std::sort(clients.begin(), clients.end());
    // Drops the datagrams of other types as well, so a test that needs their contents has to look
    // before calling this.
    sent.clear();
    return clients;
  }

  RelayState state;
  FILE* log = nullptr;
  char* logText = nullptr;
  size_t logSize = 0;
  std::vector<Sent> sent;
};

TEST_F(Relay, JoinTellsEveryMemberTheCount) {
  Start();
  KeepAlive(3, 1);
  // The newcomer is told too, although it is alone on the channel.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].data, (std::vector<uint8_t>{PKT_MEMBER_COUNT, 3, 1, 0}));
  EXPECT_EQ(sent[0].channel, 3);  // from the channel's own socket
  EXPECT_EQ(sent[0].address, kHost);
  EXPECT_EQ(sent[0].port, Port(1));
  sent.clear();

  KeepAlive(3, 2);
  EXPECT_EQ(sent.size(), 2u);
  for (const Sent& s : sent) EXPECT_EQ(s.data, (std::vector<uint8_t>{PKT_MEMBER_COUNT, 3, 2, 0}));
  sent.clear();

  KeepAlive(3, 1);  // a refresh changes no count
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(state.counters.joins, 2u);
}

TEST_F(Relay, EveryVoiceTypeGoesToTheOtherMembersWithChannelAndSenderId) {
  for (const int type : kVoiceTypes) {
    SCOPED_TRACE(type);
    Start();
    for (int client = 1; client <= 3; ++client) KeepAlive(5, client);
    sent.clear();
    std::vector<uint8_t> packet = Voice(type);
    packet[1] = 0xAA;  // whatever the client put there is replaced
    packet[2] = 0xBB;
    Datagram(5, 2, packet);
    ASSERT_EQ(TakeReceivers(type), (std::vector<int>{1, 3}));

    // Sent a second time because TakeReceivers emptied the list; this round checks the contents.
    Datagram(5, 2, packet);
    for (const Sent& s : sent) {
      EXPECT_EQ(s.channel, 5);
      EXPECT_EQ(s.data, Relayed(packet, 5, 2));
    }
    EXPECT_EQ(state.counters.voice, 2u);
    // Two packets to two listeners each make 4.
    EXPECT_EQ(state.counters.relayed, 4u);
  }
}

TEST_F(Relay, SenderIdsAreSmallDistinctAndReused) {
  Start();
  for (int client = 1; client <= 3; ++client) KeepAlive(7, client);
  const uint16_t id1 = RelaySenderId(RelayFindMember(state, 7, kHost, Port(1)));
  const uint16_t id2 = RelaySenderId(RelayFindMember(state, 7, kHost, Port(2)));
  const uint16_t id3 = RelaySenderId(RelayFindMember(state, 7, kHost, Port(3)));
  EXPECT_EQ(id1, 1);
  EXPECT_EQ(id2, 2);
  EXPECT_EQ(id3, 3);
  sent.clear();
  // Client 3 speaks, so clients 1 and 2 each get a copy with its id in bytes 2 and 3.
  Datagram(7, 3, Voice(PKT_WAV_8000_8));
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(ReadLe16(sent[0].data.data() + 2), id3);

  Leave(7, 2);
  KeepAlive(7, 4);  // the lowest free id goes to the next member
  EXPECT_EQ(RelaySenderId(RelayFindMember(state, 7, kHost, Port(4))), id2);
}

TEST_F(Relay, AnEndpointIsAddressAndPortOnOneChannel) {
  Start();
  KeepAlive(1, 1);
  // The temporary vector lives until the end of the full expression, so its data stays valid
  // during the call.
  RelayDatagram(state, 1, kHost, kOtherHost, Port(1), Voice(PKT_WAV_16000_16).data(),
                VoicePacketLength(PKT_WAV_16000_16), 0);
  EXPECT_EQ(state.counters.droppedNonMember, 1u);  // same port, other address
  KeepAlive(2, 1);                                  // the same endpoint on a second channel
  EXPECT_EQ(state.channelCount[1], 1);
  EXPECT_EQ(state.channelCount[2], 1);
  // Membership on each channel takes a slot of its own, even for the same address and port.
  EXPECT_NE(RelayFindMember(state, 1, kHost, Port(1)), RelayFindMember(state, 2, kHost, Port(1)));
}

TEST_F(Relay, ChannelsAreIsolated) {
  Start();
  KeepAlive(1, 1);
  KeepAlive(1, 2);
  KeepAlive(2, 3);
  KeepAlive(2, 4);
  sent.clear();
  Datagram(1, 1, Voice(PKT_WAV_16000_G711));
  EXPECT_EQ(TakeReceivers(PKT_WAV_16000_G711), (std::vector<int>{2}));
  // Clients 3 and 4 are on channel 2 and would hear this if membership were not checked per
  // channel.
  Datagram(2, 1, Voice(PKT_WAV_16000_G711));  // a member of 1 talking into channel 2
  EXPECT_TRUE(TakeReceivers(PKT_WAV_16000_G711).empty());
  EXPECT_EQ(state.counters.droppedNonMember, 1u);
}

TEST_F(Relay, PrivateGroupsHearOnlyThemselvesButCountTogether) {
  Start();
  KeepAlive(4, 1, 7);
  KeepAlive(4, 2, 7);
  KeepAlive(4, 3, 0);
  KeepAlive(4, 4, 9);
  // The count covers the whole channel, 4 members here, although they are spread over groups 7, 0
  // and 9.
  EXPECT_EQ(sent.back().data, (std::vector<uint8_t>{PKT_MEMBER_COUNT, 4, 4, 0}));
  sent.clear();
  Datagram(4, 1, Voice(PKT_WAV_8000_G711));
  EXPECT_EQ(TakeReceivers(PKT_WAV_8000_G711), (std::vector<int>{2}));
  // Client 3 is alone in group 0, which is a group like the others here and does not reach the
  // private ones.
  Datagram(4, 3, Voice(PKT_WAV_8000_G711));
  EXPECT_TRUE(TakeReceivers(PKT_WAV_8000_G711).empty());

  KeepAlive(4, 3, 7);  // a keep-alive with another group moves the member
  // Changing the group leaves the number of members as it was, so no count goes out.
  EXPECT_TRUE(sent.empty());
  Datagram(4, 1, Voice(PKT_WAV_8000_G711));
  EXPECT_EQ(TakeReceivers(PKT_WAV_8000_G711), (std::vector<int>{2, 3}));
  KeepAlive(4, 3, 0);
  Datagram(4, 1, Voice(PKT_WAV_8000_G711));
  EXPECT_EQ(TakeReceivers(PKT_WAV_8000_G711), (std::vector<int>{2}));
}

TEST_F(Relay, LeaveRemovesTheMemberAndTellsTheRest) {
  Start();
  KeepAlive(6, 1);
  KeepAlive(6, 2);
  KeepAlive(6, 3);
  sent.clear();
  Leave(6, 2);
  EXPECT_EQ(TakeReceivers(PKT_MEMBER_COUNT), (std::vector<int>{1, 3}));
  EXPECT_EQ(state.channelCount[6], 2);
  Datagram(6, 1, Voice(PKT_WAV_8000_16));
  EXPECT_EQ(TakeReceivers(PKT_WAV_8000_16), (std::vector<int>{3}));
  Datagram(6, 2, Voice(PKT_WAV_8000_16));  // no longer a member
  // The voice before it and this repeated leave both count as non-member datagrams, hence 2 drops
  // but still 1 leave.
  Leave(6, 2);
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(state.counters.droppedNonMember, 2u);
  EXPECT_EQ(state.counters.leaves, 1u);

  Leave(6, 1);
  Leave(6, 3);  // the last one out: nobody is left to tell
  EXPECT_EQ(TakeReceivers(PKT_MEMBER_COUNT), (std::vector<int>{3}));
  EXPECT_EQ(state.memberTotal, 0);
}

TEST_F(Relay, OpusGoesOutAtEveryLengthItMayHave) {
  // The shortest and longest length allowed, and one between them.
  for (const int length : {7, 100, 406}) {
    SCOPED_TRACE(length);
    Start();
    for (int client = 1; client <= 3; ++client) KeepAlive(5, client);
    sent.clear();
    const std::vector<uint8_t> packet = Voice(PKT_OPUS_16000, length);
    Datagram(5, 3, packet);
    ASSERT_EQ(sent.size(), 2u);
    for (const Sent& s : sent) EXPECT_EQ(s.data, Relayed(packet, 5, 3));
    EXPECT_EQ(state.counters.voice, 1u);
    EXPECT_EQ(state.counters.relayed, 2u);
  }
}

TEST_F(Relay, BadDatagramsAreDroppedAndCounted) {
  // Each case names the counter that must rise, as a pointer to member, so one loop can check them
  // all.
  struct Case {
    std::vector<uint8_t> data;
    uint64_t RelayCounters::*counter;
  };
  // The empty datagram has no type and counts as a wrong length. The lone byte 23 counts as a
  // wrong type although it is also too short, so an unknown type is decided before the length.
  std::vector<Case> cases = {
      {{}, &RelayCounters::droppedLength},
      {{PKT_KEEPALIVE, 0, 0}, &RelayCounters::droppedLength},
      {{PKT_KEEPALIVE, 0, 0, 0, 0}, &RelayCounters::droppedLength},
      {{PKT_PRIVATE_KEEPALIVE, 0, 1}, &RelayCounters::droppedLength},
      {{PKT_LEAVE, 0, 0, 0, 0}, &RelayCounters::droppedLength},
      {{PKT_COMMAND, 0, 0, 0}, &RelayCounters::droppedType},  // only the relay sends these
      {{PKT_MEMBER_COUNT, 0, 1, 0}, &RelayCounters::droppedType},
      {{2, 0, 0, 0}, &RelayCounters::droppedType},
      {{23}, &RelayCounters::droppedType},
      {{255, 0, 0, 0}, &RelayCounters::droppedType},
  };
  for (const int type : kVoiceTypes) {
    const int length = VoicePacketLength(type);
    // The bare header, one byte too few, one too many, and a length well off.
    for (const int wrong : {4, length - 1, length + 1, 645})
      cases.push_back({Voice(type, wrong), &RelayCounters::droppedLength});
  }
  // The Opus type: its header, the sequence number and at least 1, at most 400 bytes.
  for (const int wrong : {4, 5, 6, 407, 644})
    cases.push_back({Voice(PKT_OPUS_16000, wrong), &RelayCounters::droppedLength});
  // 324 bytes are right for types 19, 22 and 25 but not for 26 and 27, and the reverse.
  cases.push_back({Voice(PKT_WAV_8000_G711, 324), &RelayCounters::droppedLength});
  cases.push_back({Voice(PKT_WAV_8000_16, 164), &RelayCounters::droppedLength});
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.data.size()) + " bytes, type " +
                 (c.data.empty() ? "none" : std::to_string(c.data[0])));
    Start();
    KeepAlive(2, 1);
    KeepAlive(2, 2);
    sent.clear();
    // Comes from a client that is a member, so a drop cannot be put down to missing membership.
    RelayDatagram(state, 2, kHost, kHost, Port(1), c.data.data(), static_cast<int>(c.data.size()),
                  0);
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(state.counters.*c.counter, 1u);
    // A malformed leave must not remove its sender either.
    EXPECT_EQ(state.channelCount[2], 2);
    // The three drop counters together must give 1: a bad datagram is counted under a single
    // reason.
    EXPECT_EQ(state.counters.droppedLength + state.counters.droppedType +
                  state.counters.droppedNonMember,
              1u);
  }
}

TEST_F(Relay, SilentMembersExpireAndKeepAlivesKeepThemIn) {
  RelayConfig config;
  config.expiryMs = 5000;
  Start(config);
  KeepAlive(9, 1, 0, 1000);
  KeepAlive(9, 2, 0, 1000);
  KeepAlive(9, 1, 0, 4000);
  sent.clear();
  // Client 2 was last heard at 1000, so 5000 ms have passed here and 5001 ms at the next tick;
  // expiry needs more than expiryMs.
  RelayTick(state, 6000);  // exactly the expiry: not yet
  EXPECT_EQ(state.channelCount[9], 2);
  RelayTick(state, 6001);
  EXPECT_EQ(state.channelCount[9], 1);
  EXPECT_EQ(RelayFindMember(state, 9, kHost, Port(2)), kNoMember);
  EXPECT_EQ(state.counters.expiries, 1u);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].port, Port(1));
  EXPECT_EQ(sent[0].data, (std::vector<uint8_t>{PKT_MEMBER_COUNT, 9, 1, 0}));
  // Client 1 renewed at 4000 and so goes at 9001, again after 5001 ms.
  RelayTick(state, 9001);
  EXPECT_EQ(state.memberTotal, 0);
  EXPECT_EQ(state.counters.expiries, 2u);
}

TEST_F(Relay, VoiceDoesNotKeepAMemberIn) {
  RelayConfig config;
  config.expiryMs = 1000;
  Start(config);
  KeepAlive(1, 1, 0, 0);
  KeepAlive(1, 2, 0, 0);
  Datagram(1, 1, Voice(PKT_WAV_8000_8), 900);
  // The voice is only 101 ms old, but the last keep-alive is 1001 ms old, and that is what
  // decides.
  RelayTick(state, 1001);
  EXPECT_EQ(state.memberTotal, 0);
}

TEST_F(Relay, MemberLimitRefusesNewcomersOnly) {
  RelayConfig config;
  config.maxMembers = 2;
  Start(config);
  KeepAlive(1, 1);
  KeepAlive(2, 2);
  sent.clear();
  // Channel 1 has a single member, yet the join is refused: the limit counts members over all
  // channels. The refused client gets no answer.
  KeepAlive(1, 3);
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(state.counters.refused, 1u);
  EXPECT_EQ(RelayFindMember(state, 1, kHost, Port(3)), kNoMember);
  KeepAlive(1, 1);  // members already in are refreshed as before
  EXPECT_EQ(state.counters.refused, 1u);
  // Leaving channel 2 makes room for a newcomer on channel 1.
  Leave(2, 2);
  KeepAlive(1, 3);
  EXPECT_NE(RelayFindMember(state, 1, kHost, Port(3)), kNoMember);
  EXPECT_EQ(state.memberTotal, 2);
}

TEST_F(Relay, CommandGoesToEveryGroupOfTheChannel) {
  Start();
  KeepAlive(3, 1, 0);
  KeepAlive(3, 2, 44);
  KeepAlive(4, 3, 0);
  sent.clear();
  // Returns the number of members it went to, groups 0 and 44 alike; channel 4 gets nothing.
  EXPECT_EQ(RelayCommand(state, 3, "WAV_8000_8"), 2);
  EXPECT_EQ(TakeReceivers(PKT_COMMAND), (std::vector<int>{1, 2}));
  EXPECT_EQ(RelayCommand(state, 3, "BELL"), 2);
  // A command has a fixed length: type and channel, two zero bytes, then the text padded with
  // zeros.
  std::vector<uint8_t> bell(kCommandLength, 0);
  bell[0] = PKT_COMMAND;
  bell[1] = 3;
  memcpy(bell.data() + 4, "BELL", 4);
  EXPECT_EQ(sent[0].data, bell);
  sent.clear();

  const std::string twenty(kCommandTextBytes, 'X');  // fills bytes 4-23 without a zero byte
  // With all the text bytes used no terminator remains, so a receiver has to stop at the field's
  // end.
  EXPECT_EQ(RelayCommand(state, 3, twenty.c_str()), 2);
  EXPECT_EQ(std::string(sent[0].data.begin() + 4, sent[0].data.end()), twenty);
  sent.clear();
  // Text that is too long or empty and a channel past the last one give -1, unlike the 0 for a
  // valid channel without members.
  EXPECT_EQ(RelayCommand(state, 3, (twenty + "Y").c_str()), -1);
  EXPECT_EQ(RelayCommand(state, 3, ""), -1);
  EXPECT_EQ(RelayCommand(state, kRelayMaxChannels, "BELL"), -1);
  EXPECT_EQ(RelayCommand(state, 5, "BELL"), 0);  // an empty channel
  EXPECT_TRUE(sent.empty());
}

TEST_F(Relay, ConsoleLines) {
  struct Case {
    const char* line;
    bool goOn;
    std::vector<int> receivers;
  };
  // `goOn` is false for "quit" alone; a line that cannot be used sends nothing but still lets the
  // console continue. Spaces around the parts and line ends are accepted, while a missing space
  // between channel and text is not.
  const Case cases[] = {
      {"2 BELL\n", true, {1, 2}},
      {"  2   WAV_8000_G711  \r\n", true, {1, 2}},
      {"2 TWO WORDS", true, {1, 2}},
      {"quit\n", false, {}},
      {"\n", true, {}},
      {"2\n", true, {}},
      {"2BELL\n", true, {}},
      {"x BELL\n", true, {}},
      {"8 BELL\n", true, {}},  // channels 0-7 only
      {"-1 BELL\n", true, {}},
      {"2 ABCDEFGHIJKLMNOPQRSTU\n", true, {}},  // 21 bytes
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    RelayConfig config;
    config.channels = 8;
    Start(config);
    KeepAlive(2, 1);
    KeepAlive(2, 2);
    sent.clear();
    EXPECT_EQ(RelayConsoleLine(state, c.line), c.goOn);
    // Start does not empty `sent`, but the clear after the joins leaves just what the line caused.
    EXPECT_EQ(TakeReceivers(PKT_COMMAND), c.receivers);
  }
}

TEST_F(Relay, ProbesGoToEveryMemberAtTheInterval) {
  RelayConfig config;
  config.probeIntervalMs = 1000;
  // Far longer than the test runs, so the silent members are still there for the second probe.
  config.expiryMs = 100000;
  Start(config);
  KeepAlive(1, 1, 0, 0);
  KeepAlive(2, 2, 5, 0);
  sent.clear();
  RelayTick(state, 0);  // the first tick schedules the first probe
  RelayTick(state, 999);
  EXPECT_TRUE(sent.empty());
  RelayTick(state, 1000);
  ASSERT_EQ(sent.size(), 2u);
  // A probe is a plain keep-alive with the channel filled in, also for client 2, which is in group
  // 5.
  for (const Sent& s : sent)
    EXPECT_EQ(s.data, (std::vector<uint8_t>{PKT_KEEPALIVE, static_cast<uint8_t>(s.channel), 0, 0}));
  sent.clear();
  RelayTick(state, 1500);
  EXPECT_TRUE(sent.empty());
  RelayTick(state, 2000);
  EXPECT_EQ(sent.size(), 2u);
  // Two rounds, at 1000 and 2000, to two members each.
  EXPECT_EQ(state.counters.probes, 4u);
}

TEST_F(Relay, NoProbesWhenDisabled) {
  Start();
  KeepAlive(1, 1, 0, 0);
  sent.clear();
  // Relies on the default config having no probe interval.
  for (int64_t now = 0; now < 4000; now += 100) RelayTick(state, now);
  EXPECT_TRUE(sent.empty());
}

TEST_F(Relay, AnswersEachMemberFromTheAddressItSentTo) {
  RelayConfig config;
  config.probeIntervalMs = 1000;
  Start(config);
  const std::vector<uint8_t> keepAlive = {PKT_KEEPALIVE, 0, 0, 0};
  Datagram(4, 1, keepAlive, 0, kOtherHost);
  Datagram(4, 2, keepAlive, 0, kHost);
  Datagram(4, 2, Voice(PKT_WAV_8000_8), 0, kHost);
  Datagram(4, 1, Voice(PKT_WAV_8000_8), 0, kOtherHost);
  RelayCommand(state, 4, "BELL");
  RelayTick(state, 0);
  RelayTick(state, 1000);
  // Counts, voice, the command and a probe for each: every one from the address
  // its member sent to.
  ASSERT_EQ(sent.size(), 9u);
  for (const Sent& s : sent) {
    SCOPED_TRACE(s.data[0]);
    EXPECT_EQ(s.local, s.port == Port(1) ? kOtherHost : kHost);
  }
  sent.clear();

  // A keep-alive from a member changes the stored local address without sending a count, so the
  // two datagrams below are the command alone.
  Datagram(4, 1, keepAlive, 1000, kHost);  // the member now sends to the other address
  RelayCommand(state, 4, "BELL");
  ASSERT_EQ(sent.size(), 2u);
  for (const Sent& s : sent) EXPECT_EQ(s.local, kHost);
}

TEST(RelayLineDue, OnePerInterval) {
  struct Case {
    int64_t last, now;
    bool due;
  };
  // A last time of -1 means no line yet and is due at once, while 0 is a real time. The full
  // interval is enough: 5000 to 15000 is due, 14999 is not.
  const Case cases[] = {
      {-1, 0, true},         {-1, 123456, true},   {0, 0, false},
      {0, 9999, false},      {0, 10000, true},     {5000, 14999, false},
      {5000, 15000, true},   {5000, 900000, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(RelayLineDue(c.last, c.now, 10000), c.due) << c.last << " " << c.now;
}

// One address holds at most maxPerAddress members over all channels; other
// addresses still join, and a slot given up is open to the address again.
TEST_F(Relay, AddressLimitRefusesOnlyThatAddress) {
  RelayConfig config;
  config.maxPerAddress = 2;
  StartLogged(config);
  const std::vector<uint8_t> join = {PKT_KEEPALIVE, 0, 0, 0};
  // Sends a keep-alive and tells whether the client is a member afterwards, so it is true for a
  // newcomer let in and for a refresh.
  auto joinFrom = [&](int channel, uint32_t address, int client) {
    RelayDatagram(state, channel, kHost, address, Port(client), join.data(), 4, 0);
    return RelayFindMember(state, channel, address, Port(client)) != kNoMember;
  };
  EXPECT_TRUE(joinFrom(1, kHost, 1));
  EXPECT_TRUE(joinFrom(2, kHost, 2));
  EXPECT_FALSE(joinFrom(1, kHost, 3));
  EXPECT_FALSE(joinFrom(3, kHost, 1));  // the same port on another channel is another member
  EXPECT_TRUE(joinFrom(1, kHost, 1));   // a member already in is refreshed
  EXPECT_TRUE(joinFrom(1, kOtherHost, 3));
  EXPECT_EQ(state.counters.refused, 2u);
  // Gives back one of the address's two places, on another channel than the one joined next.
  Leave(2, 2);
  EXPECT_TRUE(joinFrom(1, kHost, 3));
  const std::string lines = TakeLog();
  EXPECT_NE(lines.find("refuse channel 1 from 127.0.0.1:40003: address limit 2 reached\n"),
            std::string::npos)
      << lines;
  // Both refusals happen at time 0, so the second falls within the interval of the first line.
  EXPECT_EQ(lines.find("refuse channel 3"), std::string::npos) << lines;  // rate-limited
}

TEST_F(Relay, RefuseLinesAreRateLimitedAndCountTheRest) {
  RelayConfig config;
  config.maxMembers = 1;
  StartLogged(config);
  KeepAlive(1, 1, 0, 0);
  // Client 2 is refused at time 2 and gets the first line; clients 3 to 7 follow within the
  // interval and are only counted.
  for (int client = 2; client <= 7; ++client) KeepAlive(1, client, 0, client);
  KeepAlive(1, 8, 0, 9999);
  // Exactly 10000 ms after the first line, so a new one is due. It reports the 5 silent refusals
  // above and the one at 9999, 6 in all.
  KeepAlive(1, 9, 0, 10002);
  // One ms after the second line, so it is counted but not logged. Clients 2 to 10 make the 9
  // refusals.
  KeepAlive(1, 10, 0, 10003);
  EXPECT_EQ(TakeLog(),
            "join channel 1 group 0 sender 1 from 127.0.0.1:40001 members 1\n"
            "refuse channel 1 from 127.0.0.1:40002: member limit 1 reached\n"
            "refuse channel 1 from 127.0.0.1:40009: member limit 1 reached, "
            "6 more refused since the last line\n");
  EXPECT_EQ(state.counters.refused, 9u);
}

}  // namespace
