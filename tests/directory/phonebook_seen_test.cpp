// What the phonebook reader records for the settings check: each entry's
// line and texts, the lines that are no entry, what lies beyond the table
// and a last line without its line feed; and the server a selection takes.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>

#include "directory/phonebook.h"
#include "tempdir.h"

namespace {

PhonebookSeen seen;

void Load(const std::string& content) {
  ResetDirectory();
  seen = PhonebookSeen{};
  TempDir dir;
  dir.Write("phonebook.txt", content);
  FILE* file = fopen(dir.File("phonebook.txt").c_str(), "r");
  testing::internal::CaptureStdout();
  GetTelefonListFrom(file, &seen);
  testing::internal::GetCapturedStdout();
  fclose(file);
}

std::string Dotted(uint32_t ip) {
  in_addr address;
  address.s_addr = ip;
  return inet_ntoa(address);
}

}  // namespace

TEST(PhonebookSeen, EntriesRejectedLinesAndTheUnreadLastLine) {
  Load("# remark\n192.168.1.300:70000:1000123=Base\n\n123456=Short\r\n2000016=Two\n3000001=Cut");
  ASSERT_EQ(KolListTelefon, 2);
  EXPECT_EQ(seen.entries[0].line, 2);
  EXPECT_EQ(seen.entries[0].form, 4);
  EXPECT_STREQ(seen.entries[0].ip, "192.168.1.300");
  EXPECT_STREQ(seen.entries[0].port, "70000");
  EXPECT_EQ(seen.entries[1].line, 5);
  EXPECT_EQ(seen.entries[1].form, 2);
  ASSERT_EQ(seen.rejectedCount, 3);
  EXPECT_EQ(seen.rejected[0].line, 1);
  EXPECT_STREQ(seen.rejected[0].text, "# remark");
  EXPECT_EQ(seen.rejected[1].line, 3);
  EXPECT_STREQ(seen.rejected[1].text, "");
  EXPECT_EQ(seen.rejected[2].line, 4);
  EXPECT_STREQ(seen.rejected[2].text, "123456=Short");  // without its carriage return
  EXPECT_EQ(seen.unreadLine, 6);
  EXPECT_EQ(seen.beyondLine, 0);
}

TEST(PhonebookSeen, LinesBeyondTheHundredthEntry) {
  std::string content;
  for (int i = 0; i < 103; ++i) content += std::to_string(1000000 + i) + "=n\n";
  Load(content);
  EXPECT_EQ(KolListTelefon, kMaxPhoneEntries);
  EXPECT_EQ(seen.entries[kMaxPhoneEntries - 1].line, kMaxPhoneEntries);
  EXPECT_EQ(seen.beyondLine, kMaxPhoneEntries + 1);
}

// The server that EntryServer names is the one a selection makes current.
TEST(PhonebookSeen, EntryServerIsWhatASelectionTakes) {
  Load(
      "127.0.0.2:16100:1000123=Base\n2000016=Short\n127.0.0.3:0:3000001=No port\n"
      "127.0.0.300:16200:4000001=Typo\n");
  const struct {
    int entry;
    const char* ip;
    uint16_t port;
  } cases[] = {{0, "127.0.0.2", 16100},
               {1, "127.0.0.2", 16100},
               {2, "127.0.0.3", 16100},
               {3, "127.0.0.2", 16100}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    uint32_t ip = 0;
    uint16_t port = 0;
    EntryServer(c.entry, ip, port);
    EXPECT_EQ(Dotted(ip), c.ip);
    EXPECT_EQ(port, c.port);
  }
  EXPECT_EQ(KanalOf(123, 1), 89);
  EXPECT_EQ(SecretOf(123), 7);
  EXPECT_EQ(KanalOf(999999, 8), 128);
  EXPECT_EQ(SecretOf(999999), 62499);
  EXPECT_EQ(KanalOf(16, 0), 0);
}
