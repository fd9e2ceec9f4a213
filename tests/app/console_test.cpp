// Console lines: reading, the command grammar and the channel change.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <string>
#include <vector>

#include "app/console.h"
#include "config/settings.h"
#include "directory/phonebook.h"
#include "net/monitor.h"
#include "net/socket.h"
#include "shared/health.h"
#include "shared/runstate.h"
#include "udp.h"

namespace {

// Feed returns true when a byte completes a line, which is copied at once, before the next byte
// goes in. Copying by length keeps NUL bytes.
std::vector<std::string> ReadLines(const std::string& input) {
  ConsoleLineReader reader;
  std::vector<std::string> lines;
  for (char c : input)
    if (reader.Feed(c)) lines.emplace_back(reader.text(), reader.length());
  return lines;
}

// Handles one line and returns what it printed.
std::string Handle(const std::string& line, ConsoleAction* action = nullptr) {
  // Only one capture of standard output can be active, so it is ended before this helper returns.
  testing::internal::CaptureStdout();
  const ConsoleAction a = HandleConsoleLine(line.data(), line.size());
  if (action != nullptr) *action = a;
  return testing::internal::GetCapturedStdout();
}

}  // namespace

TEST(ConsoleLineReader, LinesAreCutAndKeepTheirBytes) {
  const std::string longLine(300, 'x');
  // Four newlines give four lines: the carriage return stays, the 300 bytes are cut to 255 with
  // the other 45 dropped rather than starting a new line, and the tail without a newline is not
  // reported.
  const auto lines = ReadLines("exit\r\n\n" + longLine + "\nab c\npartial");
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "exit\r");
  EXPECT_EQ(lines[1], "");
  EXPECT_EQ(lines[2], std::string(255, 'x'));
  EXPECT_EQ(lines[3], "ab c");
}

TEST(Console, LinesThatMatchNoCommandAreIgnoredSilently) {
  ResetRunState();
  ResetSettings();
  for (const char* line : {"Exit", "exit ", "exit\r", "EXIT\r", "V", "v ", "f25", "f50", "f340", "f4",
                           "x", "00\r", "1 ", "9a", "0a", "99999", "\r", "S", "s ", "ss"}) {
    ConsoleAction action;
    EXPECT_EQ(Handle(line, &action), "") << line;
    EXPECT_EQ(action, ConsoleAction::kContinue) << line;
  }
  // None of the near misses may toggle push-to-talk; "\r" in particular does not count as an empty
  // line.
  EXPECT_EQ(Get(P_Prd), 0);
  // The length 5 is given explicitly, since the constructor would otherwise stop at the NUL and
  // pass the valid command "exit".
  EXPECT_EQ(Handle(std::string("exit\0", 5)), "");  // a NUL byte is part of the line
  EXPECT_EQ(Handle(std::string(255, 'e')), "");
}

TEST(Console, ExitWords) {
  for (const char* line : {"exit", "EXIT"}) {
    ConsoleAction action;
    EXPECT_EQ(Handle(line, &action), "");
    EXPECT_EQ(action, ConsoleAction::kExit);
  }
}

TEST(Console, EmptyLineTogglesPushToTalk) {
  ResetRunState();
  EXPECT_EQ(Handle(""), "PRD\n");
  EXPECT_EQ(Get(P_Prd), 1);
  EXPECT_EQ(Handle(""), "PRM\n");
  EXPECT_EQ(Get(P_Prd), 0);
}

TEST(Console, StatusLineOnRequest) {
  ResetRunState();
  ResetHealth();
  MySave.PChannel = 3;
  kanal_PRD = 1003;
  CaptureHealth = kDeviceUp;
  PlaybackHealth = kDeviceRetrying;
  EXPECT_EQ(Handle("s"),
            "STATUS channel 3 (kanal 1003), listening, 0 senders heard, IN up, OUT retrying\n");
  Set(P_Prd, 1);
  // The RADIO part and the key state appear only once a device is counted; the first status line,
  // without one, ends at OUT.
  RadioDeviceCount = 1;
  RadioHealth[0] = kDeviceRetrying;
  EXPECT_EQ(Handle("s"),
            "STATUS channel 3 (kanal 1003), talking, 0 senders heard, IN up, OUT retrying, RADIO "
            "retrying, key off\n");
  EXPECT_EQ(Get(P_Prd), 1);  // asking changes nothing
  // These are globals shared by the tests of this program, so the made-up states are cleared
  // again.
  ResetHealth();
  ResetRunState();
}

TEST(Console, PeakDisplayToggle) {
  ResetSettings();
  EXPECT_EQ(Handle("v"), "");
  EXPECT_EQ(VISIBLE_MAX, 1);
  // Any value other than zero counts as on, so the toggle goes from 5 to 0.
  VISIBLE_MAX = 5;
  Handle("v");
  EXPECT_EQ(VISIBLE_MAX, 0);
}

TEST(Console, BandCommands) {
  ResetSettings();
  RooT = 21;  // printed whatever the format
  EXPECT_EQ(Handle("f40"), "FILTER 0 - 4000\n");
  EXPECT_EQ(Handle("f34"), "FILTER 0.3 - 3400\n");
  EXPECT_EQ(Handle("f27"), "FILTER 0.3 - 2700\n");
  EXPECT_EQ(Handle("f24"), "FILTER 0.3 - 2400\n");
  EXPECT_EQ(Handle("f37"), "");
  EXPECT_EQ(Filter8000, 40);
}

// Puts the client on channel 1 of a server on loopback, with real sockets. Port arithmetic for
// channel 1: kanal 8 + 1 = 9, destination base - 8 + 9 = base + 1; channel 5 goes to base + 5 in
// the same way.
class ChannelTest : public testing::Test {
 protected:
  void SetUp() override {
    ResetRunState();
    ResetDirectory();
    srv_socket = opensocket(0);
    IPservera = inet_addr("127.0.0.1");
    // Destination ports: base + kanal_PRD, with MailIndex 1: kanal = 8 + channel.
    PORT_prd = static_cast<uint16_t>(base - 8);
    MySave.MailIndex = 1;
    MySave.PChannel = 1;
    // Comes after MailIndex and PChannel are set, because kanal_PRD is worked out from them.
    CalcKanal();
  }
  void TearDown() override { closesocket(srv_socket); }
  // Entries 0 to 2 on channels 1 to 3 (kanal 9 to 11) of the server at base - 8.
  void ThreeEntries() {
    KolListTelefon = 3;
    for (int i = 0; i < 3; ++i) {
      listtelefon[i].ip = inet_addr("127.0.0.1");
      listtelefon[i].port = static_cast<uint16_t>(base - 8);
      listtelefon[i].pchannel = static_cast<uint8_t>(i + 1);
      listtelefon[i].mailIndex = 1;
    }
  }

  // Initialised when the fixture is constructed, so SetUp can already use it.
  uint16_t base = FreeUdpPortRange(10);
};

TEST_F(ChannelTest, ChangeSendsLeaveThenJoin) {
  // Both peers are bound before the command is given, so the datagrams wait in their queues until
  // they are read.
  UdpPeer oldChannel(static_cast<uint16_t>(base + 1)), newChannel(static_cast<uint16_t>(base + 5));
  const std::string out = Handle("5");
  EXPECT_NE(out.find("MailIndex = 1 PChannel = 5   kanal_PRD = 13 kanal_Secret = 0"), std::string::npos)
      << out;
  std::vector<uint8_t> packet;
  ASSERT_TRUE(oldChannel.Receive(packet, 2000));
  // The first byte tells the two packets apart: 1 leaves a channel, 0 joins it.
  EXPECT_EQ(packet, (std::vector<uint8_t>{1, 0, 0, 0}));
  ASSERT_TRUE(newChannel.Receive(packet, 2000));
  EXPECT_EQ(packet, (std::vector<uint8_t>{0, 0, 0, 0}));

  // The same digit again: leave and join to the same destination.
  Handle("5");
  const auto again = newChannel.ReceiveAll(300);
  ASSERT_EQ(again.size(), 2u);
  // With one destination the order matters: the leave goes first, so the last word sent is the
  // join.
  EXPECT_EQ(again[0][0], 1);
  EXPECT_EQ(again[1][0], 0);
}

TEST_F(ChannelTest, ChannelZeroLeavesWithoutJoin) {
  // A join for kanal 0 would go to base - 8 + 0, so a peer listens there to show that none is
  // sent.
  UdpPeer oldChannel(static_cast<uint16_t>(base + 1)), channelZero(static_cast<uint16_t>(base - 8));
  EXPECT_NE(Handle("0").find("PChannel = 0   kanal_PRD = 0"), std::string::npos);
  EXPECT_EQ(oldChannel.ReceiveAll(300).size(), 1u);
  EXPECT_TRUE(channelZero.ReceiveAll(300).empty());
  EXPECT_EQ(kanal_PRD, 0);
}

TEST_F(ChannelTest, DigitIgnoredWhileTransmitting) {
  UdpPeer oldChannel(static_cast<uint16_t>(base + 1));
  Set(P_Prd, 1);
  EXPECT_EQ(Handle("5"), "");
  EXPECT_EQ(MySave.PChannel, 1);
  Handle("");  // back to receive
  EXPECT_NE(Handle("5").find("PChannel = 5"), std::string::npos);
}

TEST_F(ChannelTest, PhonebookSelectionByNumber) {
  ThreeEntries();
  // After the leading 0 comes the entry's index, counted from 0: entry 2 is on channel 3. With
  // three entries, 3 is already out of range and prints nothing.
  EXPECT_NE(Handle("02").find("PChannel = 3"), std::string::npos);
  EXPECT_EQ(Handle("03"), "");
  EXPECT_EQ(Handle("903"), "");
  // A leading 9 with two more digits selects in the same way: 01 is entry 1, on channel 2.
  EXPECT_NE(Handle("901").find("PChannel = 2"), std::string::npos);
  Set(P_Prd, 1);  // accepted while transmitting too
  EXPECT_NE(Handle("00").find("PChannel = 1"), std::string::npos);
  EXPECT_EQ(Handle("9"), "");
  EXPECT_EQ(MySave.PChannel, 1);  // "9" alone is a channel digit, ignored while transmitting
}

// m+N joins entry N's channel, m-N leaves it, m lists; adding and removing only while receiving.
TEST_F(ChannelTest, MonitorCommands) {
  // The monitor list is global, so it is emptied before and after the test.
  ResetMonitors();
  ResetSettings();
  ThreeEntries();
  UdpPeer kanal10(static_cast<uint16_t>(base + 2)), kanal11(static_cast<uint16_t>(base + 3));
  EXPECT_EQ(Handle("m"), "current kanal 9 priority 100, hold 10 s, talk to kanal 9 (current)\n"
                         "no monitored channels\n");
  // Without a number after a colon the priority is 1. Entry 1 is on channel 2, so its kanal is 8 +
  // 2 = 10 and the join arrives at base + 2.
  EXPECT_EQ(Handle("m+1"), "monitor entry 1 kanal 10 priority 1\n");
  std::vector<uint8_t> packet;
  ASSERT_TRUE(kanal10.Receive(packet, 2000));
  EXPECT_EQ(packet, (std::vector<uint8_t>{0, 0, 0, 0}));
  EXPECT_EQ(Handle("m+2:7"), "monitor entry 2 kanal 11 priority 7\n");
  ASSERT_TRUE(kanal11.Receive(packet, 2000));
  EXPECT_EQ(Handle("m+1"), "monitor: entry 1 is monitored already\n");
  // A well-formed command for an absent entry gets a message, while the malformed ones below are
  // ignored silently.
  EXPECT_EQ(Handle("m+3"), "monitor: no phonebook entry 3\n");
  EXPECT_EQ(Handle("m"), "current kanal 9 priority 100, hold 10 s, talk to kanal 9 (current)\n"
                         "monitor entry 1 kanal 10 priority 1: quiet, no member count yet\n"
                         "monitor entry 2 kanal 11 priority 7: quiet, no member count yet\n");
  // Priorities 0 and 100 and the three-digit entry 100 are refused as bad grammar, as is a
  // priority on a removal.
  for (const char* line : {"m+", "m-", "m+1:", "m+1:0", "m+1:100", "m+100", "m-1:2", "m*1", "m 1", "M"})
    EXPECT_EQ(Handle(line), "") << line;
  Set(P_Prd, 1);
  EXPECT_EQ(Handle("m-1"), "");
  // No leave was sent, and the entry is still monitored, which the successful removal below relies
  // on.
  EXPECT_TRUE(kanal10.ReceiveAll(300).empty());
  Set(P_Prd, 0);
  EXPECT_EQ(Handle("m-1"), "monitor entry 1 removed\n");
  ASSERT_TRUE(kanal10.Receive(packet, 2000));
  EXPECT_EQ(packet, (std::vector<uint8_t>{1, 0, 0, 0}));
  EXPECT_EQ(Handle("m-1"), "monitor: entry 1 is not monitored\n");
  ResetMonitors();
}
