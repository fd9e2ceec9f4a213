// The pttrelay server as a process, with clients as UDP sockets on 127.0.0.1 and
// as the real pttclient.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "net/packet.h"
#include "process.h"
#include "relay_server.h"
#include "tempdir.h"
#include "udp.h"

namespace {

constexpr int kWaitMs = 10000;  // generous: the machine may be busy
constexpr int kQuietMs = 300;   // [ms] a window in which nothing may arrive

// Builds a control datagram: the type in byte 0, the value in bytes 2 and 3 with the low byte
// first, the rest zero. Group 1234 (0x04D2) goes out as D2 04. Byte 1 stays zero here; in what the
// relay sends it holds the channel.
std::vector<uint8_t> Control(uint8_t type, uint16_t value = 0) {
  std::vector<uint8_t> p(kControlLength, 0);
  p[0] = type;
  WriteLe16(p.data() + 2, value);
  return p;
}

// The length follows from the type, since the relay drops voice of another length. Bytes 1 to 3
// are zeroed after the fill because the relay puts the channel and the sender's id there; a test
// can then see that these came from the relay.
std::vector<uint8_t> Voice(uint8_t type, uint8_t fill) {
  std::vector<uint8_t> p(static_cast<size_t>(VoicePacketLength(type)), fill);
  p[0] = type;
  p[1] = p[2] = p[3] = 0;
  return p;
}

// The next datagram of `type`, skipping others (member counts, probes); empty on timeout.
std::vector<uint8_t> NextOfType(UdpPeer& peer, uint8_t type, int timeoutMs = kWaitMs) {
  // The timeout starts anew for each datagram received, so a steady stream of other types can make
  // the wait longer than timeoutMs. Whatever is skipped is gone and cannot be looked for
  // afterwards.
  std::vector<uint8_t> data;
  while (peer.Receive(data, timeoutMs))
    if (!data.empty() && data[0] == type) return data;
  return {};
}

// Waits until `peer` is told that its channel has `count` members.
bool SeesCount(UdpPeer& peer, int channel, int count) {
  // Counts for other numbers of members are read and passed over, as a peer may still have older
  // ones queued. The loop ends with false once no count arrives for the whole of kWaitMs.
  for (;;) {
    const std::vector<uint8_t> p = NextOfType(peer, PKT_MEMBER_COUNT);
    if (p.empty()) return false;
    if (p[1] == channel && ReadLe16(p.data() + 2) == count) return true;
  }
}

// Joining is just a keep-alive to the channel's port, the private kind if a group is given.
// `count` is the number of members the channel should have with this peer in it. Waiting for it
// means the relay has taken the peer in before the test goes on, so a series of joins has a fixed
// order.
bool Join(RelayServer& relay, UdpPeer& peer, int channel, int count, uint16_t group = 0) {
  peer.SendTo(relay.Port(channel),
              group ? Control(PKT_PRIVATE_KEEPALIVE, group) : Control(PKT_KEEPALIVE));
  return SeesCount(peer, channel, count);
}

// Nothing but member counts and probes arrives within the quiet window.
bool HearsNothing(UdpPeer& peer, uint8_t type) { return NextOfType(peer, type, kQuietMs).empty(); }

TEST(RelayProcess, RelaysVoiceToTheOtherMembersOfChannelAndGroup) {
  RelayServer relay({"--log-packets"});
  ASSERT_TRUE(relay.ready());
  UdpPeer a, b, c, otherChannel, otherGroup;
  ASSERT_TRUE(Join(relay, a, 3, 1));
  ASSERT_TRUE(Join(relay, b, 3, 2));
  ASSERT_TRUE(Join(relay, c, 3, 3));
  // The group's member is the fourth of channel 3: the count covers the whole channel, whatever
  // the group, although voice stays within a group. Channel 4 starts again at 1.
  ASSERT_TRUE(Join(relay, otherGroup, 3, 4, 1234));
  ASSERT_TRUE(Join(relay, otherChannel, 4, 1));

  const std::vector<uint8_t> voice = Voice(PKT_WAV_16000_16, 0x5A);
  a.SendTo(relay.Port(3), voice);
  const std::vector<uint8_t> atB = NextOfType(b, PKT_WAV_16000_16);
  const std::vector<uint8_t> atC = NextOfType(c, PKT_WAV_16000_16);
  ASSERT_EQ(atB.size(), voice.size());
  // Both listeners must get the same bytes, header included, so the checks below on b's copy hold
  // for c's too.
  EXPECT_EQ(atB, atC);
  EXPECT_EQ(atB[1], 3);
  const uint16_t senderA = ReadLe16(atB.data() + 2);
  EXPECT_NE(senderA, 0);
  // The relay rewrites the header and leaves the samples alone, so the comparison starts after the
  // 4 header bytes.
  EXPECT_TRUE(std::equal(voice.begin() + 4, voice.end(), atB.begin() + 4));

  // b talks next: a hears b with another sender id, and nothing of its own before it.
  b.SendTo(relay.Port(3), Voice(PKT_WAV_8000_8, 0x11));
  const std::vector<uint8_t> atA = NextOfType(a, PKT_WAV_8000_8);
  // 164 is the 4 header bytes and 160 bytes of voice.
  ASSERT_EQ(atA.size(), 164u);
  EXPECT_NE(ReadLe16(atA.data() + 2), senderA);
  EXPECT_TRUE(HearsNothing(a, PKT_WAV_16000_16));
  EXPECT_TRUE(HearsNothing(otherGroup, PKT_WAV_16000_16));
  EXPECT_TRUE(HearsNothing(otherChannel, PKT_WAV_16000_16));
  // This line is written because of --log-packets; type 21 is the number of PKT_WAV_16000_16, the
  // voice that a sent.
  EXPECT_GE(relay.child().WaitForLine("relay channel 3 type 21", kWaitMs), 0);
}

TEST(RelayProcess, BadDatagramsAreDroppedAndCounted) {
  RelayServer relay({"--log-packets"});
  ASSERT_TRUE(relay.ready());
  UdpPeer member, listener, stranger;
  ASSERT_TRUE(Join(relay, member, 1, 1));
  ASSERT_TRUE(Join(relay, listener, 1, 2));
  // Four datagrams follow, each to be dropped for one reason: a voice packet one byte short, a
  // control packet of type 99, 700 bytes whose first one names a voice type, and a correct voice
  // packet from a peer that never joined.
  std::vector<uint8_t> shortVoice = Voice(PKT_WAV_8000_G711, 0);
  shortVoice.pop_back();
  member.SendTo(relay.Port(1), shortVoice);
  member.SendTo(relay.Port(1), Control(99));
  member.SendTo(relay.Port(1), std::vector<uint8_t>(700, PKT_WAV_16000_16));
  stranger.SendTo(relay.Port(1), Voice(PKT_WAV_8000_G711, 0));
  // Waiting for the log lines first shows that the relay has dealt with the datagrams. The
  // stranger's was sent last, so the quiet windows after it do not pass merely because the relay
  // was slow.
  EXPECT_GE(relay.child().WaitForLine("unknown type", kWaitMs), 0);
  EXPECT_GE(relay.child().WaitForLine("not a member", kWaitMs), 0);
  EXPECT_TRUE(HearsNothing(listener, PKT_WAV_8000_G711));
  EXPECT_TRUE(HearsNothing(listener, PKT_WAV_16000_16));

  const std::string counters = relay.Stop();
  // The short packet and the 700 bytes are both counted under length, which makes 2; type 99 and
  // the stranger's voice make one each. Joins stay at 2 because voice from a stranger does not
  // make it a member.
  EXPECT_NE(counters.find("dropped_non_member 1 dropped_length 2 dropped_type 1"),
            std::string::npos)
      << counters;
  EXPECT_NE(counters.find("joins 2"), std::string::npos) << counters;
}

TEST(RelayProcess, LeaveAndExpiryChangeTheCount) {
  RelayServer relay({"--expiry", "1000"});
  ASSERT_TRUE(relay.ready());
  UdpPeer stays, leaves, falls;
  ASSERT_TRUE(Join(relay, stays, 2, 1));
  ASSERT_TRUE(Join(relay, leaves, 2, 2));
  ASSERT_TRUE(Join(relay, falls, 2, 3));
  leaves.SendTo(relay.Port(2), Control(PKT_LEAVE));
  ASSERT_TRUE(SeesCount(stays, 2, 2));
  EXPECT_GE(relay.child().WaitForLine("leave channel 2", kWaitMs), 0);

  // `stays` keeps itself in by keep-alives well inside the expiry; `falls` is silent.
  bool expired = false;
  // Each round sends a keep-alive and then reads until 100 ms pass in silence, so `stays` reports
  // about ten times within the expiry of 1000 ms. Its own first count of 1 was already read by
  // Join, so a 1 seen here means that the others have gone.
  for (int i = 0; i < 100 && !expired; ++i) {
    stays.SendTo(relay.Port(2), Control(PKT_KEEPALIVE));
    std::vector<uint8_t> p;
    while (stays.Receive(p, 100))
      if (p[0] == PKT_MEMBER_COUNT && ReadLe16(p.data() + 2) == 1) expired = true;
  }
  EXPECT_TRUE(expired);
  // WaitForLine gives the index of the line, or -1 if none came. The index is used to check the
  // member count on the expiry line itself and not on some other line.
  const int line = relay.child().WaitForLine("expire channel 2", kWaitMs);
  ASSERT_GE(line, 0);
  EXPECT_NE(relay.child().Lines()[static_cast<size_t>(line)].find("members 1"), std::string::npos);
}

TEST(RelayProcess, OperatorCommandFromStandardInput) {
  RelayServer relay({});
  ASSERT_TRUE(relay.ready());
  UdpPeer a, b;
  ASSERT_TRUE(Join(relay, a, 5, 1));
  // The second member sits in private group 77: unlike voice, an operator's command goes to the
  // whole channel across its groups, hence the "members 2" in the log.
  ASSERT_TRUE(Join(relay, b, 5, 2, 77));
  relay.child().Write("5 WAV_8000_8\n");
  for (UdpPeer* peer : {&a, &b}) {
    const std::vector<uint8_t> p = NextOfType(*peer, PKT_COMMAND);
    // A command has a fixed length whatever its text: the header of 4 bytes, then the text ended
    // by a zero byte, which lets it be compared as a C string.
    ASSERT_EQ(p.size(), static_cast<size_t>(kCommandLength));
    EXPECT_EQ(p[1], 5);
    EXPECT_STREQ(reinterpret_cast<const char*>(p.data() + 4), "WAV_8000_8");
  }
  EXPECT_GE(relay.child().WaitForLine("command channel 5 text \"WAV_8000_8\" members 2", kWaitMs),
            0);
  // A refused line is only logged; the relay goes on reading, as the quit after it shows.
  relay.child().Write("9 BELL\n");
  EXPECT_GE(relay.child().WaitForLine("invalid command", kWaitMs), 0);

  relay.child().Write("quit\n");
  int status = 0;
  ASSERT_TRUE(relay.child().WaitExit(kWaitMs, &status));
  EXPECT_EQ(ExitCode(status), 0);
  // The process has ended by now, so its output is looked through without waiting.
  EXPECT_GE(relay.child().WaitForLine("pttrelay stopping: quit", 0), 0);
  EXPECT_GE(relay.child().WaitForLine("pttrelay counters:", 0), 0);
}

TEST(RelayProcess, KeepsRunningAfterTheEndOfStandardInput) {
  // Input can end in two ways, and a service is often started in the first: /dev/null reports the
  // end at the first read, a pipe once its writer closes it. Neither may count as a quit or stop
  // the relay from serving its sockets.
  for (const bool devNull : {true, false}) {
    SCOPED_TRACE(devNull ? "stdin /dev/null" : "stdin closed pipe");
    RelayServer relay({}, devNull);
    ASSERT_TRUE(relay.ready());
    relay.child().CloseStdin();
    UdpPeer a, b;
    ASSERT_TRUE(Join(relay, a, 0, 1));
    ASSERT_TRUE(Join(relay, b, 0, 2));
    a.SendTo(relay.Port(0), Voice(PKT_WAV_8000_16, 1));
    // 324 is the 4 header bytes and 320 bytes of voice.
    EXPECT_EQ(NextOfType(b, PKT_WAV_8000_16).size(), 324u);
    // The space after the number is part of the search: without it "relayed 1" would also match 10
    // or 12. The same holds for the other counters looked up this way.
    EXPECT_NE(relay.Stop().find("relayed 1 "), std::string::npos);
  }
}

TEST(RelayProcess, MemberLimitRefusesNewcomers) {
  RelayServer relay({"--max-members", "2"});
  ASSERT_TRUE(relay.ready());
  UdpPeer a, b, late;
  ASSERT_TRUE(Join(relay, a, 1, 1));
  ASSERT_TRUE(Join(relay, b, 2, 1));
  // The limit is for the relay as a whole: channel 1 has one member and channel 2 has one, so a
  // second one on channel 1 would be the third of two.
  late.SendTo(relay.Port(1), Control(PKT_KEEPALIVE));
  EXPECT_GE(relay.child().WaitForLine("refuse channel 1", kWaitMs), 0);
  // A refused newcomer gets no answer at all; it learns of the refusal by silence.
  EXPECT_TRUE(HearsNothing(late, PKT_MEMBER_COUNT));
  b.SendTo(relay.Port(2), Control(PKT_LEAVE));
  // Channels 1 and 2 may be served by different threads: the leave first.
  ASSERT_GE(relay.child().WaitForLine("leave channel 2", kWaitMs), 0);
  // The place freed on channel 2 serves a newcomer on channel 1, where it is the second beside a.
  // The same socket that was refused can join later simply by sending again.
  EXPECT_TRUE(Join(relay, late, 1, 2));
  EXPECT_NE(relay.Stop().find("refused 1 "), std::string::npos);
}

TEST(RelayProcess, ProbesReachMembersAndAnswersKeepThemIn) {
  RelayServer relay({"--probe", "100", "--expiry", "1000"});
  ASSERT_TRUE(relay.ready());
  UdpPeer member;
  ASSERT_TRUE(Join(relay, member, 6, 1, 4321));
  // Answer every probe as a client with a private group does, for longer than the expiry.
  int probes = 0;
  // Fifteen probes 100 ms apart take about 1.5 s, longer than the expiry of 1000 ms, so without
  // its answers the member would be dropped on the way and the probes would stop.
  for (int i = 0; i < 15; ++i) {
    const std::vector<uint8_t> probe = NextOfType(member, PKT_KEEPALIVE);
    // The whole datagram is compared: a probe is a keep-alive that names the channel, with a zero
    // value even though the member is in group 4321.
    ASSERT_EQ(probe, (std::vector<uint8_t>{PKT_KEEPALIVE, 6, 0, 0}));
    member.SendTo(relay.Port(6), Control(PKT_PRIVATE_KEEPALIVE, 4321));
    ++probes;
  }
  EXPECT_EQ(probes, 15);
  // -1 means that no such line has been written so far; the test does not wait for one.
  EXPECT_EQ(relay.child().WaitForLine("expire", 0), -1);
}

TEST(RelayProcess, ListensOnlyOnTheBoundAddress) {
  for (const char* address : {"127.0.0.1", "127.0.0.2"}) {
    SCOPED_TRACE(address);
    const bool byDefault = std::string(address) == "127.0.0.1";
    RelayServer relay(byDefault ? std::vector<std::string>{}
                                : std::vector<std::string>{"--bind", address});
    ASSERT_TRUE(relay.ready());
    EXPECT_GE(relay.child().WaitForLine(std::string("address ") + address, 0), 0);
    UdpPeer elsewhere, here;
    const std::vector<uint8_t> join = Control(PKT_KEEPALIVE);
    elsewhere.SendTo(relay.Port(1), join.data(), join.size(), byDefault ? "127.0.0.2" : "127.0.0.1");
    // The peer at the right address sends second and gets its answer, so the other's silence
    // cannot come from a relay that was not yet serving. Its count of 1 also shows that the other
    // was not taken in.
    here.SendTo(relay.Port(1), join.data(), join.size(), address);
    EXPECT_TRUE(SeesCount(here, 1, 1));
    EXPECT_TRUE(HearsNothing(elsewhere, PKT_MEMBER_COUNT));
  }
}

TEST(RelayProcess, CommandLine) {
  int status = 0;
  for (const auto& [arg, shows] : {std::pair<std::string, std::string>{"--help", "--base-port"},
                                   {"--version", "pttrelay " PTT_VERSION}}) {
    ProcessOptions options;
    options.program = PTT_RELAY_BIN;
    options.args = {arg};
    ChildProcess answer(options);
    ASSERT_TRUE(answer.WaitExit(kWaitMs, &status));
    EXPECT_EQ(ExitCode(status), 0) << arg;
    EXPECT_NE(answer.Output().find(shows), std::string::npos) << arg;
  }

  // Bad arguments end the program with status 2. Some are wrong by themselves: 257 channels, a
  // host name where an address is wanted, an unknown option, a missing value, a limit of 0. The
  // base port 65500 fails only together with 100 channels, as the last port would be 65599, above
  // 65535.
  for (const std::vector<std::string>& bad :
       {std::vector<std::string>{"--channels", "257"}, {"--bind", "localhost"}, {"--frobnicate"},
        {"--base-port", "65500", "--channels", "100"}, {"--expiry"},
        {"--max-per-address", "0"}}) {
    ProcessOptions options;
    options.program = PTT_RELAY_BIN;
    options.args = bad;
    ChildProcess child(options);
    ASSERT_TRUE(child.WaitExit(kWaitMs, &status));
    EXPECT_EQ(ExitCode(status), 2) << bad[0];
  }
}

// "address:port" of the relay as the next datagram of `type` at `peer` names it; "" on timeout.
std::string SourceOfNext(UdpPeer& peer, uint8_t type) {
  std::vector<uint8_t> data;
  sockaddr_in from{};
  // Datagrams of other types are skipped, and the timeout runs anew for each one, as in
  // NextOfType.
  while (peer.Receive(data, kWaitMs, &from)) {
    if (data.empty() || data[0] != type) continue;
    char address[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &from.sin_addr, address, sizeof address);
    return std::string(address) + ":" + std::to_string(ntohs(from.sin_port));
  }
  return "";
}

TEST(RelayProcess, BoundToEveryAddressAnswersFromTheOneEachMemberSentTo) {
  RelayServer relay({"--bind", "0.0.0.0", "--probe", "200", "--expiry", "60000"});
  ASSERT_TRUE(relay.ready());
  struct Member {
    UdpPeer peer;
    const char* relayAddress;
  };
  Member members[] = {{UdpPeer(), "127.0.0.2"}, {UdpPeer(), "127.0.0.1"}};
  auto send = [&](Member& m, const std::vector<uint8_t>& data) {
    m.peer.SendTo(relay.Port(1), data.data(), data.size(), m.relayAddress);
  };
  auto expectFromItsAddress = [&](Member& m, uint8_t type) {
    EXPECT_EQ(SourceOfNext(m.peer, type),
              std::string(m.relayAddress) + ":" + std::to_string(relay.Port(1)))
        << "type " << int{type} << " to the member of " << m.relayAddress;
  };
  send(members[0], Control(PKT_KEEPALIVE));
  expectFromItsAddress(members[0], PKT_MEMBER_COUNT);
  send(members[1], Control(PKT_KEEPALIVE));
  // The second join sends a count to both members, so the first one's comes without a datagram of
  // its own just before it: the relay has to remember the address for each member.
  for (Member& m : members) expectFromItsAddress(m, PKT_MEMBER_COUNT);
  send(members[0], Voice(PKT_WAV_8000_8, 1));
  expectFromItsAddress(members[1], PKT_WAV_8000_8);
  send(members[1], Voice(PKT_WAV_8000_8, 2));
  expectFromItsAddress(members[0], PKT_WAV_8000_8);
  // A command from standard input and a probe from the timer have no incoming datagram behind them
  // at all, so they can be right only by the remembered address.
  relay.child().Write("1 BELL\n");
  for (Member& m : members) expectFromItsAddress(m, PKT_COMMAND);
  for (Member& m : members) expectFromItsAddress(m, PKT_KEEPALIVE);  // the probes
}

TEST(RelayProcess, OneRefuseLineForAFloodOfNewcomers) {
  // The one place is taken by `member`, so each keep-alive of the flood is refused. --log-packets
  // gives the relay line that the test waits for below.
  RelayServer relay({"--max-members", "1", "--log-packets"});
  ASSERT_TRUE(relay.ready());
  UdpPeer member;
  ASSERT_TRUE(Join(relay, member, 1, 1));
  constexpr int kNewcomers = 40, kRounds = 3;
  std::vector<std::unique_ptr<UdpPeer>> newcomers;
  for (int i = 0; i < kNewcomers; ++i) newcomers.push_back(std::make_unique<UdpPeer>());
  for (int round = 0; round < kRounds; ++round)
    for (auto& newcomer : newcomers) newcomer->SendTo(relay.Port(1), Control(PKT_KEEPALIVE));
  // The member's voice comes after the flood through the same socket: once it is
  // relayed (to no one), every keep-alive before it has been refused.
  member.SendTo(relay.Port(1), Voice(PKT_WAV_8000_8, 1));
  ASSERT_GE(relay.child().WaitForLine("relay channel 1 type 27", kWaitMs), 0);
  int refuseLines = 0;
  for (const std::string& line : relay.child().Lines())
    if (line.rfind("refuse channel 1 from 127.0.0.1:", 0) == 0) ++refuseLines;
  // All 120 refusals come from one address and leave a single line, so a flood cannot fill the
  // log.
  EXPECT_EQ(refuseLines, 1) << relay.child().Output();
  EXPECT_GE(relay.child().WaitForLine(": member limit 1 reached", 0), 0);
  // The counter still counts every refusal: 40 newcomers in 3 rounds make 120.
  EXPECT_NE(relay.Stop().find("refused " + std::to_string(kNewcomers * kRounds) + " "),
            std::string::npos);
}

// Many ports of one address fill only that address's share of the table.
TEST(RelayProcess, OneAddressCannotLockOutAnother) {
  // With a table of 8 and a share of 4, the flood can take half of the places and the other four
  // stay free for a second address.
  RelayServer relay({"--max-members", "8", "--max-per-address", "4"});
  ASSERT_TRUE(relay.ready());
  std::vector<std::unique_ptr<UdpPeer>> flood;
  for (int i = 0; i < 20; ++i) {
    flood.push_back(std::make_unique<UdpPeer>());
    // The flood is spread over channels 0 to 2, yet the share is counted over the channels
    // together: 4 of the 20 get in and 16 are refused.
    flood.back()->SendTo(relay.Port(i % 3), Control(PKT_KEEPALIVE));
  }
  ASSERT_GE(relay.child().WaitForLine(": address limit 4 reached", kWaitMs), 0)
      << relay.child().Output();
  PeerAt other("127.0.0.2");  // a client at another address than the flood's
  ASSERT_TRUE(other.bound());
  other.SendTo(relay.Port(5), Control(PKT_KEEPALIVE));
  // Channel 5 has one member: the count 1 is in the last two bytes, low byte first.
  EXPECT_EQ(other.Receive(), (std::vector<uint8_t>{PKT_MEMBER_COUNT, 5, 1, 0}));
  // Sender 5, because the flood's four members joined before it: the address limit is reported
  // only after they are in.
  EXPECT_GE(relay.child().WaitForLine("join channel 5 group 0 sender 5 from 127.0.0.2:", kWaitMs),
            0)
      << relay.child().Output();
  // An answer on each of the flood's ports: all that came there before it has been handled
  // (a busy machine may still hold some of the flood when the other address joins).
  for (int port = 0; port < 3; ++port) {
    // The socket closes at the end of the round, but UDP tells the relay nothing of that; the
    // member stays in the table, and leaves remain 0.
    PeerAt probe("127.0.0.2");
    ASSERT_TRUE(probe.bound());
    probe.SendTo(relay.Port(port), Control(PKT_KEEPALIVE));
    EXPECT_FALSE(probe.Receive().empty()) << "port " << port;
  }
  EXPECT_NE(relay.Stop().find("joins 8 leaves 0 expiries 0 refused 16 "), std::string::npos)
      << relay.child().Output();
}

// The client names the relay by 127.0.0.2 and hears only that address; the
// relay listens on every address.
TEST(RelayProcess, ClientHearsARelayItNamesByAnotherLocalAddress) {
  // The client turns up on channel 9, so the relay is given 16 channels to have that one. With the
  // expiry at a minute the client does not drop out while the test waits.
  RelayServer relay({"--bind", "0.0.0.0", "--channels", "16", "--expiry", "60000"});
  ASSERT_TRUE(relay.ready());
  TempDir dir;
  dir.Write("init.ini", "hw:1,0;16000;1;\nhw:1,0;16000;1;\n" + std::to_string(FreeUdpPort()) +
                            ";\n26;\n");
  // 1000001: channel 1, kanal_PRD 9, the open group.
  dir.Write("phonebook.txt", "127.0.0.2:" + std::to_string(relay.Port(0)) + ":1000001=Relay\n");
  dir.Write("alsa.conf", "");  // no sound card: the audio threads end at once
  ProcessOptions options;
  options.program = PTT_CLIENT_BIN;
  options.workdir = dir.path();
  // ALSA reads its configuration from the file named here instead of the system's, so the test
  // behaves alike on machines with and without a sound card.
  options.env = {"ALSA_CONFIG_PATH=" + dir.File("alsa.conf")};
  ChildProcess client(options);
  // Two steps are told apart: the join line shows that the client's datagram reached the relay,
  // "Count 1" that the client accepted the answer, which it does only if it comes from 127.0.0.2.
  ASSERT_GE(relay.child().WaitForLine("join channel 9", kWaitMs), 0) << relay.child().Output();
  EXPECT_GE(client.WaitForLine("Count 1", kWaitMs), 0) << client.Output();
  UdpPeer second;
  const std::vector<uint8_t> join = Control(PKT_KEEPALIVE);
  // The second member joins by the same address. The client's "Count 2" is caused by another
  // peer's datagram, so it checks that news the client did not ask for comes from the right
  // address as well.
  second.SendTo(relay.Port(9), join.data(), join.size(), "127.0.0.2");
  EXPECT_GE(client.WaitForLine("Count 2", kWaitMs), 0) << client.Output();
  client.Write("exit\n");
  int status = 0;
  ASSERT_TRUE(client.WaitExit(kWaitMs, &status));
  EXPECT_EQ(ExitCode(status), 0);
}

}  // namespace
