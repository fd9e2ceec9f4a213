// libasound's diagnostics: the line format, and whole lines when threads fail at once.
#include <gtest/gtest.h>

#include <alsa/asoundlib.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "audio/alsa_log.h"
#include "tempdir.h"
#include "vsound_config.h"

namespace {

// These tests pin libasound's error lines in two steps: first the text of a single line, then
// whole lines on standard error under load. Format wraps the va_list formatter so that a table can
// call it with plain arguments. CaptureStderr points descriptor 2 at a file while a callback runs,
// then hands back the file's contents. The threaded test needs the empty configuration and the
// handler in place before its threads start, and both threads joined before standard error is
// restored.
std::string Format(const char* file, int line, const char* function, int err, const char* fmt, ...) {
  char text[kAlsaLineSize];
  va_list args;
  va_start(args, fmt);
  const int length = FormatAlsaLine(text, file, line, function, err, fmt, args);
  va_end(args);
  // The returned length sets the string's end, because a line that fills the whole buffer leaves
  // no room for a terminator.
  return std::string(text, static_cast<size_t>(length));
}

// Everything written to standard error while `run` runs.
template <typename Run>
std::string CaptureStderr(const TempDir& dir, Run run) {
  const std::string path = dir.File("stderr.txt");
  const int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const int saved = dup(STDERR_FILENO);
  dup2(file, STDERR_FILENO);
  // Descriptor 2 now refers to the same open file, so this one can go without ending the capture.
  close(file);
  run();
  dup2(saved, STDERR_FILENO);
  close(saved);
  return dir.Read("stderr.txt");
}

}  // namespace

TEST(AlsaLog, LinesAsTheDefaultHandlerPrintsThem) {
  // The prefix "ALSA lib f.c:1:(g) " takes 19 characters and the newline one, so kAlsaLineSize -
  // 20 x's fill the buffer exactly. The EIO text is cut off, but the newline must survive.
  const std::string tooLong(2 * kAlsaLineSize, 'x');
  struct Case {
    std::string line;
    std::string expected;
  } const cases[] = {
      {Format("pcm.c", 2666, "snd_pcm_open_noupdate", 0, "Unknown PCM %s", "hw:1,0"),
       "ALSA lib pcm.c:2666:(snd_pcm_open_noupdate) Unknown PCM hw:1,0\n"},
      {Format("pcm_hw.c", 1, "open", ENOENT, "open '%s' failed", "/dev/snd/pcmC1D0c"),
       "ALSA lib pcm_hw.c:1:(open) open '/dev/snd/pcmC1D0c' failed: No such file or directory\n"},
      {Format("conf.c", 7, "parse", 0, "two\nlines\tand a tab"),
       "ALSA lib conf.c:7:(parse) two lines and a tab\n"},
      {Format("f.c", 1, "g", EIO, "%s", tooLong.c_str()),
       "ALSA lib f.c:1:(g) " + std::string(kAlsaLineSize - 20, 'x') + "\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.line, c.expected);
}

TEST(AlsaLog, TwoThreadsFailingAtOnceWriteWholeLines) {
  TempDir dir;
  dir.Write("empty.conf", "");
  UseVsoundConfig(dir.File("empty.conf"));  // no device is known
  InstallAlsaLog();
  constexpr int kOpens = 2000;  // enough for the default handler to mix lines almost every run
  auto fail = [](const char* name) {
    for (int i = 0; i < kOpens; ++i) {
      snd_pcm_t* pcm = nullptr;
      EXPECT_LT(snd_pcm_open(&pcm, name, SND_PCM_STREAM_CAPTURE, 0), 0);
    }
  };
  const std::string written = CaptureStderr(dir, [&] {
    std::thread a(fail, "first_missing_device");
    std::thread b(fail, "second_missing_device");
    a.join();
    b.join();
  });
  snd_lib_error_set_handler(nullptr);
  // regex_match has to cover the full line, so a fragment of another thread's message before,
  // inside or after it fails the test.
  const std::regex whole(R"(ALSA lib [\w.]+:\d+:\(\w+\) Unknown PCM (first|second)_missing_device)");
  std::istringstream lines(written);
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    ASSERT_TRUE(std::regex_match(line, whole)) << "line " << count << ": " << line;
  }
  EXPECT_EQ(count, 2 * kOpens);
  // getline also accepts a last line without its newline, so the ending needs a check of its own.
  EXPECT_EQ(written.back(), '\n');
}
