// The members' folders: file names to member names, what a reading takes and leaves out.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include "keyed/members.h"
#include "tempdir.h"

namespace {

void WriteKey(const TempDir& dir, const std::string& path, char fill, mode_t mode = 0600,
              size_t bytes = kKeyBytes) {
  dir.Write(path, std::string(bytes, fill));
  chmod(dir.File(path).c_str(), mode);
}

}  // namespace

TEST(MemberFiles, NamesAndFileNames) {
  char file[kMemberNameBytes + 1], name[kMemberNameBytes + 1];
  ASSERT_TRUE(RelayMemberFileName("K1ABC/P", file));
  EXPECT_STREQ(file, "K1ABC_P");
  ASSERT_TRUE(RelayMemberNameOfFile("K1ABC_P", name));
  EXPECT_STREQ(name, "K1ABC/P");
  EXPECT_FALSE(RelayMemberFileName("K1_ABC", file));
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
  EXPECT_EQ(k->key[0], 'b');
  ASSERT_NE(RelayFindMemberKey(*t, 3, "W2XYZ/P"), nullptr);
  EXPECT_EQ(RelayFindMemberKey(*t, 0, "W2XYZ/P"), nullptr) << "a member of channel 3 only";
  EXPECT_EQ(RelayFindMemberKey(*t, 3, "K1AB"), nullptr);
  EXPECT_EQ(RelayFindMemberKey(*t, 5, "K1ABC"), nullptr);
}
