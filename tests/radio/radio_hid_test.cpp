// CM108 HID I/O: the output reports written to a character device byte for
// byte, what may be opened as a device, input reports read from a FIFO in
// pieces and as a stream, and the end of file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "device_standin.h"
#include "radio/radio_hid.h"
#include "tempdir.h"

namespace {

std::string Bytes(std::initializer_list<int> values) {
  std::string s;
  for (int v : values) s.push_back(static_cast<char>(v));
  return s;
}

// A FIFO that stands in for the device, with the test as its writer.
struct Fifo {
  explicit Fifo(const TempDir& dir) : path(dir.File("hidraw")) {
    mkfifo(path.c_str(), 0600);
    writer = open(path.c_str(), O_RDWR);
  }
  ~Fifo() { CloseWriter(); }
  void Write(const std::string& bytes) const {
    ASSERT_EQ(write(writer, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  void CloseWriter() {
    if (writer >= 0) close(writer);
    writer = -1;
  }
  std::string path;
  int writer = -1;
};

}  // namespace

TEST(RadioHid, OutputReportsAreWrittenByteForByte) {
  Pty device;
  ASSERT_TRUE(device.ok());
  const int fd = Cm108Open(device.slave().c_str(), true);
  ASSERT_GE(fd, 0);
  struct Case {
    uint8_t outputs, levels;
    std::string report;
  };
  const Case cases[] = {
      {0x04, 0x00, Bytes({0, 0, 0x00, 0x04, 0})},  // pin 3 low
      {0x04, 0x04, Bytes({0, 0, 0x04, 0x04, 0})},  // pin 3 high
      {0x05, 0xFF, Bytes({0, 0, 0x05, 0x05, 0})},  // pins 1 and 3 high, nothing else driven
      {0x85, 0x80, Bytes({0, 0, 0x80, 0x85, 0})},
  };
  std::string expected;
  for (const Case& c : cases) {
    EXPECT_EQ(Cm108Write(fd, c.outputs, c.levels), 0);
    expected += c.report;
  }
  close(fd);
  EXPECT_EQ(device.Bytes(), expected);
}

// Only a character device or a FIFO is a device: a file named by mistake is
// neither kept open nor written, whether outputs or only buttons are wanted.
TEST(RadioHid, OnlyCharacterDevicesAndFifosAreOpened) {
  TempDir dir;
  dir.Write("notes.txt", "precious bytes");
  ReportFifo fifo(dir.File("fifo"));
  Pty pty;
  ASSERT_TRUE(pty.ok());
  struct Case {
    std::string path;
    bool device;
  };
  const Case cases[] = {
      {dir.File("notes.txt"), false},
      {dir.path(), false},
      {fifo.path(), true},
      {pty.slave(), true},
      {"/dev/null", true},
  };
  for (const Case& c : cases) {
    for (bool outputs : {true, false}) {
      SCOPED_TRACE(c.path + (outputs ? " for outputs" : " for buttons"));
      const int fd = Cm108Open(c.path.c_str(), outputs);
      if (!c.device) {
        // A directory cannot be opened for writing at all.
        EXPECT_TRUE(fd == kRadioNotADevice || (outputs && fd == -EISDIR)) << fd;
        continue;
      }
      ASSERT_GE(fd, 0);
      if (outputs) {
        EXPECT_EQ(Cm108Write(fd, 0x04, 0x00), 0);
      }
      close(fd);
    }
  }
  EXPECT_EQ(dir.Read("notes.txt"), "precious bytes");
}

TEST(RadioHid, MissingDeviceIsAnError) {
  EXPECT_EQ(Cm108Open("/dev/hidraw-none", true), -ENOENT);
  EXPECT_EQ(Cm108Open("/dev/hidraw-none", false), -ENOENT);
}

TEST(RadioHid, InputReportsInPiecesAndInARow) {
  TempDir dir;
  Fifo fifo(dir);
  const int fd = Cm108Open(fifo.path.c_str(), false);
  ASSERT_GE(fd, 0);
  Cm108Input input;
  EXPECT_EQ(Cm108Read(fd, input), 0) << "nothing written yet";
  fifo.Write(Bytes({0x02, 0x00}));
  EXPECT_EQ(Cm108Read(fd, input), 0) << "half a report";
  fifo.Write(Bytes({0x01, 0x00, 0x10, 0x00, 0x00, 0x00}));
  ASSERT_EQ(Cm108Read(fd, input), 1);
  EXPECT_EQ(std::string(input.report, input.report + 4), Bytes({0x02, 0x00, 0x01, 0x00}));
  ASSERT_EQ(Cm108Read(fd, input), 1);
  EXPECT_EQ(std::string(input.report, input.report + 4), Bytes({0x10, 0x00, 0x00, 0x00}));
  EXPECT_EQ(Cm108Read(fd, input), 0);
  fifo.CloseWriter();
  EXPECT_EQ(Cm108Read(fd, input), -ENODATA);
  close(fd);
}
