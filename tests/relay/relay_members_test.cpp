// The members' folders: file names to member names, what a reading takes and leaves out;
// the operator's lines and priority members.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include "keyed/members.h"
#include "keyed/operator.h"
#include "tempdir.h"

namespace {

// The key is one character repeated, so a test can tell by the first byte which file a found key
// came from. The mode is set by chmod after writing, because the umask would otherwise have a say
// in it.
void WriteKey(const TempDir& dir, const std::string& path, char fill, mode_t mode = 0600,
              size_t bytes = kKeyBytes) {
  dir.Write(path, std::string(bytes, fill));
  chmod(dir.File(path).c_str(), mode);
}

}  // namespace

// A '/' cannot stand in a file name, so it is written as '_' and read back as '/'. A member name
// that itself holds '_' has to be refused: K1_ABC would come back from its file as K1/ABC.
TEST(MemberFiles, NamesAndFileNames) {
  char file[kMemberNameBytes + 1], name[kMemberNameBytes + 1];
  ASSERT_TRUE(RelayMemberFileName("K1ABC/P", file));
  EXPECT_STREQ(file, "K1ABC_P");
  ASSERT_TRUE(RelayMemberNameOfFile("K1ABC_P", name));
  EXPECT_STREQ(name, "K1ABC/P");
  EXPECT_FALSE(RelayMemberFileName("K1_ABC", file));
  // A dot, a tilde, 17 letters and an empty name: editor backups and suffixed key files must not
  // turn into members.
  for (const char* bad : {"K1ABC.key", "K1ABC~", "ABCDEFGHIJKLMNOPQ", ""})
    EXPECT_FALSE(RelayMemberNameOfFile(bad, name)) << bad;
}

TEST(MemberFiles, ReadingTakesOwnersKeysAndLeavesOutTheRest) {
  TempDir dir;
  for (const char* folder : {"m", "m/0", "m/3"}) mkdir(dir.File(folder).c_str(), 0700);
  WriteKey(dir, "m/0/K1ABC", 'a');
  WriteKey(dir, "m/3/K1ABC", 'b');
  WriteKey(dir, "m/3/W2XYZ_P", 'c');
  WriteKey(dir, "m/3/.K1ABC.swp", 'd');  // skipped without a word
  const std::string m = dir.File("m");
  {
    // The last argument chooses what a bad entry does: with true the whole reading fails with
    // null, with false the entry is left out and the rest is taken. The count is of keys and not
    // of names: K1ABC in channels 0 and 3 makes two, W2XYZ/P the third.
    std::unique_ptr<RelayMemberTable> t(RelayReadMembers(m.c_str(), 8, stderr, true));
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->keys.size(), 3u);
  }
  mkdir(dir.File("m/3/sub").c_str(), 0700);  // no regular file
  EXPECT_EQ(RelayReadMembers(m.c_str(), 8, stderr, true), nullptr);
  rmdir(dir.File("m/3/sub").c_str());
  struct Bad {
    const char* path;
    mode_t mode;
    size_t bytes;
  };
  // Each entry breaks one rule: readable by the group, one byte short of 32, a dot in the name. It
  // is unlinked at the end of its round, so the next round meets its own fault alone.
  for (const Bad& bad : {Bad{"m/3/OPEN", 0640, 32}, Bad{"m/3/SHORT", 0600, 31},
                         Bad{"m/3/bad.name", 0600, 32}}) {
    WriteKey(dir, bad.path, 'x', bad.mode, bad.bytes);
    EXPECT_EQ(RelayReadMembers(m.c_str(), 8, stderr, true), nullptr) << bad.path;
    std::unique_ptr<RelayMemberTable> t(RelayReadMembers(m.c_str(), 8, stderr, false));
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->keys.size(), 3u) << bad.path << " left out";
    unlink(dir.File(bad.path).c_str());
  }
  std::unique_ptr<RelayMemberTable> t(RelayReadMembers(m.c_str(), 8, stderr, true));
  ASSERT_NE(t, nullptr);
  EXPECT_TRUE(t->channel[0] && t->channel[3] && !t->channel[1]);
  const RelayMemberKey* k = RelayFindMemberKey(*t, 3, "K1ABC");
  ASSERT_NE(k, nullptr);
  // K1ABC has a key in both folders; 'b' shows that the lookup took the one of channel 3 and not
  // the 'a' of channel 0.
  EXPECT_EQ(k->key[0], 'b');
  ASSERT_NE(RelayFindMemberKey(*t, 3, "W2XYZ/P"), nullptr);
  EXPECT_EQ(RelayFindMemberKey(*t, 0, "W2XYZ/P"), nullptr) << "a member of channel 3 only";
  EXPECT_EQ(RelayFindMemberKey(*t, 3, "K1AB"), nullptr);
  EXPECT_EQ(RelayFindMemberKey(*t, 5, "K1ABC"), nullptr);
}

TEST(Operator, LinesAndPriorityLists) {
  struct Case {
    const char* line;
    bool taken;
    const char* reply;  // its start
  };
  const Case cases[] = {
      {"block K1ABC 10", true, "ok: block K1ABC for 10 min"},
      {"block 192.0.2.7 1", true, "ok: block 192.0.2.7 for 1 min"},
      {"block K1ABC 0", true, "invalid block: MINUTES must be 1-10080"},
      {"block K1ABC 10081", true, "invalid block: MINUTES"},
      {"block K1ABC", true, "invalid block: MINUTES"},
      {"block K1_ABC 5", true, "invalid block: K1_ABC is neither"},
      {"unblock K1ABC", true, "ok: unblock K1ABC"},
      {"kick W2XYZ/P", true, "ok: kick W2XYZ/P: 0 sessions ended"},
      {"9 BELL", false, ""},
      {"blocked K1ABC 5", false, ""},
      {"block", false, ""},
  };
  // The blocks and the priority list outlive a single call, so the test resets them before,
  // between its two halves and at the end; otherwise one part would decide the results of the
  // next.
  RelayOperatorReset();
  RelayOperatorInit(stderr);
  for (const Case& c : cases) {
    char reply[160] = "";
    EXPECT_EQ(RelayOperatorLine(c.line, "test", reply, sizeof reply), c.taken) << c.line;
    // Searching backwards from position 0 can match only at the start, so this compares the
    // beginning of the reply and leaves its tail free.
    EXPECT_EQ(std::string(reply).rfind(c.reply, 0), 0u) << c.line << ": " << reply;
  }
  EXPECT_TRUE(RelayVoiceHeld(1, htonl(0xc0000207), 9, "", 1000)) << "192.0.2.7 is blocked";
  EXPECT_FALSE(RelayVoiceHeld(1, htonl(0xc0000208), 9, "", 1000)) << "another address";
  EXPECT_FALSE(RelayVoiceHeld(1, htonl(0xc0000208), 9, "K1ABC", 1000)) << "K1ABC unblocked";
  RelayOperatorReset();
  for (const char* bad : {"", ",", "A,", ",A", "A,,B", "K1 ABC", "ABCDEFGHIJKLMNOPQ"})
    EXPECT_FALSE(RelayParsePriority(bad)) << bad;
  EXPECT_TRUE(RelayParsePriority("K1ABC,W2XYZ/P"));
  // A priority member's voice holds the others' back for the talk gap, not its own.
  EXPECT_FALSE(RelayVoiceHeld(1, 1, 1, "K1ABC", 1000));
  // The last argument is the time in ms. K1ABC spoke at 1000, so others on channel 1 are held at
  // 1100 and 1200; its voice at 1300 starts the gap again, and 1701 is 401 ms after that, when
  // N0ONE gets through.
  EXPECT_TRUE(RelayVoiceHeld(1, 2, 2, "N0ONE", 1100));
  EXPECT_TRUE(RelayVoiceHeld(1, 3, 3, "W2XYZ/P", 1200)) << "the first priority member keeps it";
  EXPECT_FALSE(RelayVoiceHeld(2, 2, 2, "N0ONE", 1100)) << "another channel";
  EXPECT_FALSE(RelayVoiceHeld(1, 1, 1, "K1ABC", 1300));
  EXPECT_FALSE(RelayVoiceHeld(1, 2, 2, "N0ONE", 1301 + 400)) << "after the talk gap";
  RelayOperatorReset();
}
