// Web members' credentials (--web-members): the file's lines and the lookup of a token.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "tempdir.h"
#include "web/websocket.h"

namespace {

bool Load(const TempDir& dir, const std::string& text) {
  dir.Write("members", text);
  FILE* err = tmpfile();
  const bool ok = RelayWebLoadMembers(dir.File("members").c_str(), 16, err);
  rewind(err);
  char line[512] = "";
  const bool said = fgets(line, sizeof line, err) != nullptr;
  fclose(err);
  EXPECT_EQ(said, !ok) << "one line for a refused file";
  EXPECT_EQ(std::string(line).find("secret"), std::string::npos) << "a token in the message";
  return ok;
}

const char* Find(const std::string& token, int channel) {
  return RelayWebCredential(token.data(), static_cast<int>(token.size()), channel);
}

}  // namespace

TEST(RelayWeb, MembersFileLines) {
  TempDir dir;
  const struct {
    const char* text;
    bool ok;
  } kCases[] = {
      {"# tokens\n\nsecret-token-0123456 9 phone\n  abcdefghijklmnop_Z 0 desk\r\n", true},
      {"secret-token-0123456 9 phone", true},                 // no newline at the end
      {"secret-token-01 9 phone\n", false},                   // 15 characters: 16 is the least
      {"secret-token-0123456 16 phone\n", false},             // channel beyond --channels
      {"secret-token-0123456 -1 phone\n", false},
      {"secret-token-0123456 9\n", false},                    // no name
      {"secret-token-0123456 9 phone extra\n", false},
      {"secret+token-0123456 9 phone\n", false},              // not a token character
      {"secret-token-0123456 nine phone\n", false},
      {"secret-token-0123456 9 a-name-of-thirty-two-characters2\n", false},  // 31 at most
  };
  for (const auto& c : kCases) EXPECT_EQ(Load(dir, c.text), c.ok) << c.text;
}

TEST(RelayWeb, TokenFindsItsMemberOnItsChannelOnly) {
  TempDir dir;
  ASSERT_TRUE(Load(dir, "secret-token-0123456 9 phone\nother-token-abcdefgh 3 desk\n"));
  EXPECT_STREQ(Find("secret-token-0123456", 9), "phone");
  EXPECT_STREQ(Find("other-token-abcdefgh", 3), "desk");
  EXPECT_EQ(Find("secret-token-0123456", 3), nullptr);
  EXPECT_EQ(Find("secret-token-012345", 9), nullptr);   // a prefix
  EXPECT_EQ(Find("secret-token-01234567", 9), nullptr);  // longer
  EXPECT_EQ(Find("", 9), nullptr);
  ASSERT_TRUE(RelayWebLoadMembers(nullptr, 16, stderr));  // no file: no credentials
  EXPECT_EQ(Find("secret-token-0123456", 9), nullptr);
}

// Without web members nothing is one: every address counts as itself.
TEST(RelayWeb, NoWebMemberChangesNothing) {
  const bool keyed[16] = {};
  RelayWebInit(0, 16000, 16, keyed);
  EXPECT_FALSE(RelayWebEndpoint(9, htonl(INADDR_LOOPBACK), 40000));
  EXPECT_EQ(RelayWebCountedAddress(htonl(INADDR_LOOPBACK), 40000), htonl(INADDR_LOOPBACK));
  EXPECT_EQ(RelayWebCount(), 0);
}
