// Configuration files are read only when they are regular files, and only so far.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "config/textfile.h"
#include "tempdir.h"

namespace {

// What one call gave: whether a file came back, the bytes read from it and what was printed. The
// text stays empty when nothing was opened.
struct Opened {
  bool open;
  std::string text, out;
};

// The limit must not exceed the 64 bytes of the buffer. The buffer lives only in this call, so the
// file is read to its end and closed before returning.
Opened Open(const std::string& path, size_t limit = 64) {
  char buffer[64];
  testing::internal::CaptureStdout();
  FILE* file = OpenTextFile(path.c_str(), buffer, limit);
  Opened result{file != nullptr, "", ""};
  if (file != nullptr) {
    // An int, so that EOF stays distinct from the byte 0xFF.
    int c;
    while ((c = fgetc(file)) != EOF) result.text.push_back(static_cast<char>(c));
    fclose(file);
  }
  result.out = testing::internal::GetCapturedStdout();
  return result;
}

}  // namespace

TEST(OpenTextFile, RegularFilesOnly) {
  TempDir dir;
  dir.Write("plain", "line one\nline two\n");
  dir.Write("empty", "");
  // Nothing ever writes to this fifo, so a plain blocking open for reading would hang the test.
  ASSERT_EQ(mkfifo(dir.File("fifo").c_str(), 0600), 0);
  // A link is judged by its target: this one leads to a device and is refused, the next leads to a
  // regular file and is read.
  ASSERT_EQ(symlink("/dev/zero", dir.File("zero").c_str()), 0);
  ASSERT_EQ(symlink(dir.File("plain").c_str(), dir.File("link").c_str()), 0);
  struct Case {
    std::string path;
    bool open;
    std::string text, out;
  };
  // A missing file is passed over silently; only a path that exists but is not a regular file gets
  // a message.
  const Case cases[] = {
      {dir.File("plain"), true, "line one\nline two\n", ""},
      {dir.File("link"), true, "line one\nline two\n", ""},
      {dir.File("empty"), true, "", ""},
      {dir.File("missing"), false, "", ""},
      {dir.File("fifo"), false, "", dir.File("fifo") + " is not a regular file, ignored\n"},
      {dir.File("zero"), false, "", dir.File("zero") + " is not a regular file, ignored\n"},
      {dir.path(), false, "", dir.path() + " is not a regular file, ignored\n"},
      {"/dev/urandom", false, "", "/dev/urandom is not a regular file, ignored\n"},
  };
  for (const Case& c : cases) {
    const Opened got = Open(c.path);
    EXPECT_EQ(got.open, c.open) << c.path;
    EXPECT_EQ(got.text, c.text) << c.path;
    EXPECT_EQ(got.out, c.out) << c.path;
  }
}

TEST(OpenTextFile, LongFileIsCutAtTheLimit) {
  TempDir dir;
  dir.Write("exact", "0123456789");
  dir.Write("long", "0123456789A");
  // Ten bytes at a limit of 10 fit and print nothing. With eleven, the 'A' is dropped and the cut
  // is reported.
  EXPECT_EQ(Open(dir.File("exact"), 10).out, "");
  const Opened got = Open(dir.File("long"), 10);
  EXPECT_EQ(got.text, "0123456789");
  EXPECT_EQ(got.out, dir.File("long") + " is longer than 10 bytes, the rest is ignored\n");
}
