// A FIFO standing in for a CM108 HID device of a client under test: the
// output reports the client writes, stamped as they arrive, and input reports
// written to it.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Nanoseconds of CLOCK_MONOTONIC.
int64_t MonotonicNs();

struct Cm108Report {
  int64_t arrivedNs = 0;  // CLOCK_MONOTONIC when the reader had the whole report
  std::vector<uint8_t> bytes;
};

// Makes the FIFO `path` and reads it in a thread of its own: a blocking open
// that waits for the client's, then the 5-byte output reports it writes,
// until the client closes it.
class Cm108OutputReader {
 public:
  explicit Cm108OutputReader(const std::string& path);
  ~Cm108OutputReader();  // ends the thread also when the client never came or still holds the FIFO
  Cm108OutputReader(const Cm108OutputReader&) = delete;
  Cm108OutputReader& operator=(const Cm108OutputReader&) = delete;

  // Waits until `count` reports have arrived; false after `timeoutMs`.
  bool WaitForReports(size_t count, int timeoutMs);
  // Waits until the client has closed the FIFO; false after `timeoutMs`.
  bool WaitClosed(int timeoutMs);
  std::vector<Cm108Report> Reports();
  // Bytes after the last whole report when the FIFO was closed.
  size_t TrailingBytes();

 private:
  void Run();

  std::string path_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Cm108Report> reports_;
  std::vector<uint8_t> partial_;
  bool closed_ = false;
  std::thread thread_;
};

// Makes the FIFO `path` and holds it open for writing 4-byte input reports
// (which the client reads): byte 0 carries the buttons 1 to 8.
class Cm108InputWriter {
 public:
  explicit Cm108InputWriter(const std::string& path);
  ~Cm108InputWriter();
  Cm108InputWriter(const Cm108InputWriter&) = delete;
  Cm108InputWriter& operator=(const Cm108InputWriter&) = delete;

  // Writes the report with `buttons` in byte 0; false when the write failed.
  bool Send(uint8_t buttons);

 private:
  int fd_ = -1;
};
