// Character devices and FIFOs that a test makes to stand in for a radio
// interface's device, with every byte the client writes to them kept.
#pragma once
#include <string>

// A FIFO at `path`, held open for reading by the test (so the client's
// writes never block or fail) and read without blocking.
class ReportFifo {
 public:
  explicit ReportFifo(const std::string& path);
  ~ReportFifo();
  ReportFifo(const ReportFifo&) = delete;
  ReportFifo& operator=(const ReportFifo&) = delete;

  const std::string& path() const { return path_; }
  // Every byte written to the FIFO since it was made.
  std::string Bytes();

 private:
  std::string path_;
  int fd_ = -1;
  std::string bytes_;
};

// A pseudo-terminal in raw mode: the client opens its slave (a character
// device, as a hidraw node is), the test holds the master. Closing the master
// hangs the slave up and removes its node, as unplugging a USB device does.
class Pty {
 public:
  Pty();
  ~Pty();
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  bool ok() const { return master_ >= 0; }
  const std::string& slave() const { return slave_; }
  // Every byte the client has written to the slave so far.
  std::string Bytes();
  void Close();

 private:
  int master_ = -1;
  std::string slave_;
  std::string bytes_;
};

// Appends what `fd` holds now to `bytes` without blocking.
void DrainInto(int fd, std::string& bytes);
