// Phonebook lines, loading, the channel derivation and the switch between entries.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <string>
#include <vector>

#include "directory/phonebook.h"
#include "net/packet.h"
#include "net/socket.h"
#include "status_line.h"
#include "tempdir.h"
#include "udp.h"

namespace {

struct Parsed {
  int32_t form;
  std::string ip, port, number, name;
};

Parsed Parse(std::string line) {
  char ip[kIpField] = {}, port[kPortField] = {}, number[kNumberField] = {}, name[kNameField] = {};
  line.push_back('\0');
  Parsed p;
  p.form = ReadLineIpPortTelefonName(line.data(), ip, port, number, name);
  p.ip = ip, p.port = port, p.number = number, p.name = name;
  return p;
}

// Loads `content` as phonebook.txt (or no phonebook for nullptr); returns the output.
std::string Load(const char* content) {
  ResetDirectory();
  TempDir dir;
  FILE* file = nullptr;
  if (content != nullptr) {
    dir.Write("phonebook.txt", content);
    file = fopen(dir.File("phonebook.txt").c_str(), "r");
  }
  testing::internal::CaptureStdout();
  GetTelefonListFrom(file);
  if (file != nullptr) fclose(file);
  return testing::internal::GetCapturedStdout();
}

// The entries are packed: copy a field out before comparing it.
template <typename T>
T Value(T field) {
  return field;
}

std::string Status(int mail, int channel, int kanal, int secret, int port, const char* ip) {
  return StatusLine(mail, channel, kanal, secret, port, ip) + "\n";
}

}  // namespace

TEST(PhonebookLine, Forms) {
  struct {
    const char* line;
    int32_t form;
    const char* number;
    const char* name;
  } cases[] = {
      {"192.0.2.10:16000:1000123=Base station", 4, "1000123", "Base station"},
      {"2000016=Group two", 2, "2000016", "Group two"},
      {"192.0.2.10:16000:1234567=x:y=z", 4, "1234567", "x:y=z"},
      {"2000016=Group\r\n", 2, "2000016", "Group"},
      {"8999999=", 2, "8999999", ""},
      {"0123456=A", 0, "0123456", "A"},
      {"9123456=A", 0, "9123456", "A"},
      {"123456=A", 0, "123456", "A"},
      {"1234567 =A", 0, "1234567 ", "A"},
      {"12345a7=A", 0, "12345a7", "A"},
      {"1234567=A:B", 0, "", ""},
      {"192.0.2.10:16000=A", 0, "", ""},
      {"192.0.2.10:16000:1234567", 0, "", ""},
      {"remark without separators", 0, "", ""},
      {"", 0, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const Parsed p = Parse(c.line);
    EXPECT_EQ(p.form, c.form);
    EXPECT_EQ(p.number, c.number);
    EXPECT_EQ(p.name, c.name);
  }
}

TEST(PhonebookLine, FieldsAreCutToTheirBuffers) {
  const Parsed p = Parse(std::string(40, '1') + ":" + std::string(40, '2') + ":" +
                         std::string(40, '3') + "=" + std::string(400, 'n'));
  EXPECT_EQ(p.form, 0);
  EXPECT_EQ(p.ip.size(), 23u);
  EXPECT_EQ(p.port.size(), 15u);
  EXPECT_EQ(p.number.size(), 15u);
  EXPECT_EQ(p.name.size(), 255u);
}

TEST(CalcKanal, Examples) {
  struct {
    int channel, mail, kanal, secret;
  } cases[] = {{1, 123, 89, 7}, {8, 999999, 128, 62499}, {2, 16, 2, 1}, {5, 0, 5, 0}, {0, 123, 0, 7},
               {9, 15, 129, 0}};
  for (const auto& c : cases) {
    MySave.PChannel = c.channel;
    MySave.MailIndex = c.mail;
    CalcKanal();
    EXPECT_EQ(kanal_PRD, c.kanal) << c.channel << " " << c.mail;
    EXPECT_EQ(kanal_Secret, c.secret) << c.channel << " " << c.mail;
  }
}

TEST(GetTelefonList, NoPhonebookKeepsTheBuiltInIdentity) {
  EXPECT_EQ(Load(nullptr), Status(1, 1, 9, 0, 16000, "127.0.0.1"));
  EXPECT_EQ(KolListTelefon, 0);
}

TEST(GetTelefonList, OneEntryBecomesCurrent) {
  EXPECT_EQ(Load("192.0.2.10:16000:1000123=Base\n"),
            Status(1, 1, 9, 0, 16000, "127.0.0.1") + Status(123, 1, 89, 7, 16000, "192.0.2.10"));
  EXPECT_EQ(KolListTelefon, 1);
  EXPECT_STREQ(listtelefon[0].name, "Base");
}

TEST(GetTelefonList, LastLineWithoutLineFeedIsIgnored) {
  EXPECT_EQ(Load("192.0.2.10:16000:1000123=Base"), Status(1, 1, 9, 0, 16000, "127.0.0.1"));
  EXPECT_EQ(KolListTelefon, 0);
}

TEST(GetTelefonList, ShortFormEntryZeroUsesTheDefaultServer) {
  const std::string out = Load("2000016=Group\r\n192.0.2.10:16000:1000123=Base\r\n");
  EXPECT_EQ(KolListTelefon, 2);
  EXPECT_EQ(Value(listtelefon[0].ip), 0u);
  EXPECT_NE(out.find(Status(16, 2, 2, 1, 16000, "127.0.0.1")), std::string::npos) << out;
}

TEST(GetTelefonList, EntryFields) {
  Load("bad line\n\n192.0.2.10:70000:3000042=Name with spaces\nnot.an.address::4000000=x\n"
       "192.0.2.10:16000:3000042=Base\n");
  ASSERT_EQ(KolListTelefon, 3);
  EXPECT_EQ(Value(listtelefon[0].ip), inet_addr("192.0.2.10"));
  EXPECT_EQ(Value(listtelefon[0].port), 4464);
  EXPECT_EQ(Value(listtelefon[0].pchannel), 3);
  EXPECT_EQ(Value(listtelefon[0].mailIndex), 42);
  EXPECT_STREQ(listtelefon[0].name, "Name with spaces");
  EXPECT_EQ(Value(listtelefon[1].ip), 0u);  // not an address: no server of its own
  EXPECT_EQ(Value(listtelefon[1].port), 0);
  EXPECT_EQ(Value(listtelefon[2].mailIndex), 42);  // duplicates are kept
}

TEST(GetTelefonList, AtMostOneHundredEntries) {
  std::string content;
  for (int i = 0; i < 150; ++i) content += "1" + std::to_string(100000 + i) + "=n\n";
  Load(content.c_str());
  EXPECT_EQ(KolListTelefon, 100);
  EXPECT_EQ(Value(listtelefon[99].mailIndex), 100099);
  EXPECT_EQ(Value(listtelefon[100].mailIndex), 100149);  // the spare takes the rest
}

TEST(GetTelefonList, HostileContentIsHarmless) {
  std::string content(3000, 'a');
  content += "\n";
  content += std::string(500, '\0') + "1234567=nul\n";
  for (int i = 0; i < 4000; ++i) content += static_cast<char>((i * 131) & 0xFF);
  content += "\n" + std::string(2000, ':') + "\n" + std::string(2000, '=') + "\n";
  Load(content.c_str());
  EXPECT_LE(KolListTelefon, 100);
  for (int i = 0; i < KolListTelefon; ++i) EXPECT_LT(strlen(listtelefon[i].name), 128u);
}

// The switch sends the leave to the old destination and the join to the new one.
class SetNewServerTest : public testing::Test {
 protected:
  void SetUp() override {
    srv_socket = opensocket(0);
    ResetDirectory();
  }
  void TearDown() override { closesocket(srv_socket); }

  std::vector<uint8_t> Next(UdpPeer& peer) {
    std::vector<uint8_t> data;
    EXPECT_TRUE(peer.Receive(data, 2000));
    return data;
  }
};

TEST_F(SetNewServerTest, LeaveThenJoinWithFallbacks) {
  UdpPeer oldServer, newServer;
  // Entry 0 gives the address and base port; entry 1 has neither (short form).
  const std::string book = "127.0.0.1:" + std::to_string(newServer.port() - 2) + ":2000016=a\n" +
                           "1000123=b\n";
  Load(book.c_str());
  ASSERT_EQ(KolListTelefon, 2);
  // Current destination: the old server at kanal_PRD 9.
  IPservera = inet_addr("127.0.0.1");
  PORT_prd = static_cast<uint16_t>(oldServer.port() - 9);
  MySave.MailIndex = 1;
  MySave.PChannel = 1;
  CalcKanal();

  SetNewServer(0);
  EXPECT_EQ(Next(oldServer), (std::vector<uint8_t>{1, 0, 0, 0}));
  EXPECT_EQ(Next(newServer), (std::vector<uint8_t>{7, 0, 1, 0}));  // kanal_Secret 1

  // Entry 1 (channel 1, mail 123: kanal 89) falls back to entry 0's address and port.
  UdpPeer entry1(static_cast<uint16_t>(newServer.port() - 2 + 89));
  SetNewServer(1);
  EXPECT_EQ(Next(newServer), (std::vector<uint8_t>{1, 0, 0, 0}));
  EXPECT_EQ(Next(entry1), (std::vector<uint8_t>{7, 0, 7, 0}));
}

TEST_F(SetNewServerTest, NoLeaveFromChannelZero) {
  UdpPeer server;
  const std::string book = "127.0.0.1:" + std::to_string(server.port() - 5) + ":5000000=a\n";
  Load(book.c_str());
  MySave.PChannel = 0;
  CalcKanal();
  SetNewServer(0);
  // kanal_Secret 0: a plain keep-alive joins; nothing else arrives.
  std::vector<std::vector<uint8_t>> all = server.ReceiveAll(300);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0], (std::vector<uint8_t>{0, 0, 0, 0}));
}

// An address that does not convert gives the entry no server of its own; only
// an address written out keeps its meaning, broadcast and any source included.
TEST(GetTelefonList, AddressesThatDoNotConvert) {
  struct Case {
    const char* book;
    int entry;            // the entry made current with SetNewServer, -1: entry 0 at load
                          // (every switch here sends to 127.0.0.0/8 only)
    const char* ip;       // IPservera then
    int port;             // PORT_prd then
    const char* line;     // the line printed at load, "" for none
  };
  const Case cases[] = {
      {"192.168.1.300:16000:1000123=Base\n", -1, "127.0.0.1", 16000,
       "phonebook.txt line 1: \"192.168.1.300\" is not an IPv4 address, the entry uses the "
       "default server 127.0.0.1"},
      {"\n# remark\nhost.example:16001:1000123=Base\n", -1, "127.0.0.1", 16000,
       "phonebook.txt line 3: \"host.example\" is not an IPv4 address, the entry uses the "
       "default server 127.0.0.1"},
      {":16001:1000123=Base\n", -1, "127.0.0.1", 16000,
       "phonebook.txt line 1: \"\" is not an IPv4 address, the entry uses the default server "
       "127.0.0.1"},
      {"192.0.2.\x1b[2J:16001:1000123=Base\n", -1, "127.0.0.1", 16000,
       "phonebook.txt line 1: \"192.0.2.\\x1b[2J\" is not an IPv4 address, the entry uses the "
       "default server 127.0.0.1"},
      {"127.0.0.2:16002:1000123=Base\n256.1.1.1:16003:2000016=Typo\n", 1, "127.0.0.2", 16002,
       "phonebook.txt line 2: \"256.1.1.1\" is not an IPv4 address, the entry uses the first "
       "entry's server 127.0.0.2"},
      {"2000016=Short\n1.2.3.4.5:16003:1000123=Typo\n", 1, "127.0.0.1", 16000,
       "phonebook.txt line 2: \"1.2.3.4.5\" is not an IPv4 address, the entry uses the default "
       "server 127.0.0.1"},
      // Written out: today's meanings.
      {"255.255.255.255:16004:1000123=All\n", -1, "255.255.255.255", 16004, ""},
      {"0.0.0.0:16005:1000123=Any\n", -1, "0.0.0.0", 16005, ""},
      {"10.1:16006:1000123=Short form of 10.0.0.1\n", -1, "10.0.0.1", 16006, ""},
      {"2000016=Short\n3000042=Short\n", 1, "127.0.0.1", 16000, ""},
  };
  for (const Case& c : cases) {
    const std::string out = Load(c.book);
    if (c.entry >= 0) {
      srv_socket = opensocket(0);
      SetNewServer(c.entry);
      closesocket(srv_socket);
    }
    char dotted[INET_ADDRSTRLEN];
    in_addr address;
    address.s_addr = IPservera;
    inet_ntop(AF_INET, &address, dotted, sizeof dotted);
    EXPECT_STREQ(dotted, c.ip) << c.book;
    EXPECT_EQ(PORT_prd, c.port) << c.book;
    if (c.line[0] != '\0') {
      EXPECT_NE(out.find(std::string(c.line) + "\n"), std::string::npos) << out;
    } else {
      EXPECT_EQ(out.find("is not an IPv4 address"), std::string::npos) << out;
    }
  }
}

// A long line read in pieces is still one line in the count.
TEST(GetTelefonList, LineNumbersCountLongLinesOnce) {
  const std::string book = std::string(3000, 'x') + "\n300.0.0.1:1:1000123=a\n";
  EXPECT_NE(Load(book.c_str()).find("phonebook.txt line 2: \"300.0.0.1\""), std::string::npos);
}

// The join of an entry whose address is a typo goes to entry 0's server, not to everyone.
TEST_F(SetNewServerTest, TypoAddressJoinsEntryZeroServer) {
  UdpPeer server;
  // Entry 1 (channel 1, mail 123) is on kanal_PRD 89 of entry 0's base port.
  const std::string base = std::to_string(server.port() - 89);
  const std::string book = "127.0.0.1:" + base + ":2000016=a\n127.0.0.256:" + base + ":1000123=b\n";
  Load(book.c_str());
  ASSERT_EQ(KolListTelefon, 2);
  MySave.PChannel = 0;
  CalcKanal();
  SetNewServer(1);
  EXPECT_EQ(Next(server), (std::vector<uint8_t>{7, 0, 7, 0}));
}
