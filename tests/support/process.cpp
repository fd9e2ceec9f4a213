// Child processes for process-level tests.
#include "process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace {

// Starts a program with pipes on its standard input and output and lets a test wait on what it
// prints. The constructor forks and then starts one reader thread, which splits the output into
// lines under the mutex and wakes the waiting calls through the condition variable. End of output
// wakes them too, so a wait on a dead child ends early. WaitExit reaps the child and joins the
// reader, after which the collected lines are complete. The destructor kills and reaps a child
// that was not yet reaped.
std::vector<char*> CStrings(std::vector<std::string>& strings) {
  std::vector<char*> result;
  for (std::string& s : strings) result.push_back(s.data());
  result.push_back(nullptr);
  return result;
}

}  // namespace

ChildProcess::ChildProcess(const ProcessOptions& options) {
  int out[2], in[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  std::vector<std::string> argv{options.program};
  argv.insert(argv.end(), options.args.begin(), options.args.end());
  // The extra entries replace this process's own of the same name (getenv
  // would find the first).
  std::vector<std::string> envp;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    // The name keeps its '=', so an extra HOME=/tmp drops the inherited HOME=/root but leaves
    // HOMEDIR=/x alone.
    const std::string name = entry.substr(0, entry.find('=') + 1);
    bool replaced = false;
    for (const std::string& extra : options.env) replaced = replaced || extra.rfind(name, 0) == 0;
    if (!replaced) envp.push_back(entry);
  }
  envp.insert(envp.end(), options.env.begin(), options.env.end());
  // Both arrays point into argv and envp, which must stay unchanged until execve. They are built
  // before the fork because a child forked from a threaded process should not allocate memory.
  std::vector<char*> argvC = CStrings(argv), envpC = CStrings(envp);

  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    if (options.stdinFromDevNull) {
      const int null = open("/dev/null", O_RDONLY);
      dup2(null, STDIN_FILENO);
    } else {
      // dup2 clears close-on-exec on the copy, so only the copy survives execve. The child thus
      // never holds the write end of its own input, which would keep it from seeing end of file.
      dup2(in[0], STDIN_FILENO);
    }
    dup2(options.stdoutFd >= 0 ? options.stdoutFd : out[1], STDOUT_FILENO);
    if (options.ownProcessGroup) setpgid(0, 0);
    if (!options.workdir.empty() && chdir(options.workdir.c_str()) != 0) _exit(127);
    execve(options.program.c_str(), argvC.data(), envpC.data());
    _exit(127);
  }
  // The reader sees end of file only when every write end is closed, this process's copy included.
  close(out[1]);
  close(in[0]);
  if (options.stdinFromDevNull) {
    close(in[1]);
  } else {
    stdinFd_ = in[1];
  }
  const int readFd = out[0];
  reader_ = std::thread([this, readFd] { ReadOutput(readFd); });
}

ChildProcess::~ChildProcess() {
  if (!exited_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    int status;
    waitpid(pid_, &status, 0);
  }
  CloseStdin();
  if (reader_.joinable()) reader_.join();
}

void ChildProcess::ReadOutput(int fd) {
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    std::lock_guard<std::mutex> lock(mutex_);
    // A line may span several reads: "ab" followed by "c\n" is stored as the single line "abc",
    // because partial_ outlives the chunk.
    for (ssize_t i = 0; i < n; ++i) {
      if (buffer[i] == '\n') {
        lines_.push_back(partial_);
        partial_.clear();
      } else {
        partial_ += buffer[i];
      }
    }
    changed_.notify_all();
  }
  close(fd);
  std::lock_guard<std::mutex> lock(mutex_);
  if (!partial_.empty()) lines_.push_back(partial_);
  partial_.clear();
  eof_ = true;
  changed_.notify_all();
}

void ChildProcess::Write(const std::string& text) {
  size_t done = 0;
  while (stdinFd_ >= 0 && done < text.size()) {
    const ssize_t n = write(stdinFd_, text.data() + done, text.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
}

void ChildProcess::CloseStdin() {
  if (stdinFd_ >= 0) close(stdinFd_);
  stdinFd_ = -1;
}

void ChildProcess::Signal(int signal) {
  // Once the child is reaped its pid may belong to another process, so no signal is sent then.
  if (!exited_) kill(pid_, signal);
}

int ChildProcess::WaitForLine(const std::string& needle, int timeoutMs, int from) {
  std::unique_lock<std::mutex> lock(mutex_);
  int found = -1;
  changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
    for (size_t i = static_cast<size_t>(from); i < lines_.size(); ++i)
      if (lines_[i].find(needle) != std::string::npos) {
        found = static_cast<int>(i);
        return true;
      }
    // End of output ends the wait with -1 before the timeout, as no further line can come.
    return eof_;
  });
  return found;
}

bool ChildProcess::WaitForLineCount(size_t count, int timeoutMs) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                           [&] { return lines_.size() >= count || eof_; }) &&
         lines_.size() >= count;
}

std::vector<std::string> ChildProcess::Lines() {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

std::string ChildProcess::Output() {
  std::string all;
  for (const std::string& line : Lines()) all += line + "\n";
  return all;
}

bool ChildProcess::WaitExit(int timeoutMs, int* status) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!exited_) {
    const pid_t r = waitpid(pid_, &status_, WNOHANG);
    if (r == pid_) {
      exited_ = true;
      break;
    }
    if (std::chrono::steady_clock::now() > deadline) return false;
    usleep(10000);
  }
  // Joining here puts the child's last lines into lines_ before the caller looks at them.
  if (reader_.joinable()) reader_.join();
  if (status != nullptr) *status = status_;
  return true;
}

bool ChildProcess::Stop(int timeoutMs, int* status) {
  Signal(SIGTERM);
  return WaitExit(timeoutMs, status);
}

int ExitCode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

void ExpectCleanStop(ChildProcess& child, int timeoutMs) {
  int status = 0;
  if (!child.Stop(timeoutMs, &status)) {
    ADD_FAILURE() << "still running " << timeoutMs << " ms after SIGTERM:\n" << child.Output();
    return;
  }
  if (WIFSIGNALED(status))
    ADD_FAILURE() << "ended by signal " << WTERMSIG(status) << ":\n" << child.Output();
  else
    EXPECT_EQ(ExitCode(status), 0) << "exit status (its standard error is above)\n"
                                   << child.Output();
}
