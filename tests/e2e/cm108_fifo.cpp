// A FIFO standing in for a CM108 HID device of a client under test.
#include "cm108_fifo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace {

constexpr size_t kOutputReportBytes = 5;
constexpr size_t kInputReportBytes = 4;

}  // namespace

int64_t MonotonicNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

Cm108OutputReader::Cm108OutputReader(const std::string& path) : path_(path) {
  mkfifo(path.c_str(), 0600);
  thread_ = std::thread(&Cm108OutputReader::Run, this);
}

Cm108OutputReader::~Cm108OutputReader() {
  // A writer that comes and goes releases a thread still waiting in open()
  // with an end of file; one reading a FIFO the client holds ends when the
  // client's process has gone.
  while (!WaitClosed(10)) {
    const int fd = open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) close(fd);
  }
  thread_.join();
}

void Cm108OutputReader::Run() {
  const int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  uint8_t buffer[256];
  for (;;) {
    const ssize_t n = fd < 0 ? 0 : read(fd, buffer, sizeof buffer);
    const int64_t now = MonotonicNs();
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard<std::mutex> lock(mutex_);
    for (ssize_t i = 0; i < n; ++i) {
      partial_.push_back(buffer[i]);
      if (partial_.size() < kOutputReportBytes) continue;
      reports_.push_back(Cm108Report{now, partial_});
      partial_.clear();
    }
    changed_.notify_all();
  }
  if (fd >= 0) close(fd);
  std::lock_guard<std::mutex> lock(mutex_);
  closed_ = true;
  changed_.notify_all();
}

bool Cm108OutputReader::WaitForReports(size_t count, int timeoutMs) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return reports_.size() >= count; });
}

bool Cm108OutputReader::WaitClosed(int timeoutMs) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return closed_; });
}

std::vector<Cm108Report> Cm108OutputReader::Reports() {
  std::lock_guard<std::mutex> lock(mutex_);
  return reports_;
}

size_t Cm108OutputReader::TrailingBytes() {
  std::lock_guard<std::mutex> lock(mutex_);
  return partial_.size();
}

Cm108InputWriter::Cm108InputWriter(const std::string& path) {
  mkfifo(path.c_str(), 0600);
  // Read and write: the open does not wait for the client, and the FIFO never
  // shows the client an end of file while the test holds it.
  fd_ = open(path.c_str(), O_RDWR | O_CLOEXEC);
}

Cm108InputWriter::~Cm108InputWriter() {
  if (fd_ >= 0) close(fd_);
}

bool Cm108InputWriter::Send(uint8_t buttons) {
  const uint8_t report[kInputReportBytes] = {buttons, 0, 0, 0};
  return fd_ >= 0 && write(fd_, report, sizeof report) == static_cast<ssize_t>(sizeof report);
}
