// Runs a program as a child process: its standard input is a pipe the test
// writes, its standard output is collected line by line.
#pragma once
#include <sys/types.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct ProcessOptions {
  std::string program;
  std::vector<std::string> args;
  std::string workdir;               // empty: the test's own
  std::vector<std::string> env;      // extra NAME=VALUE entries
  bool stdinFromDevNull = false;     // else a pipe kept open until CloseStdin()
  int stdoutFd = -1;                 // standard output goes here, uncollected; -1: collected
  bool ownProcessGroup = false;      // a group of its own, as a shell starts a job: the
                                     // terminal's stop signals then stop it
};

class ChildProcess {
 public:
  explicit ChildProcess(const ProcessOptions& options);
  ~ChildProcess();  // kills the child if it still runs
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  void Write(const std::string& text);
  void CloseStdin();
  void Signal(int signal);

  // Waits until a line of standard output (from line index `from` on) contains
  // `needle`; returns its index or -1 after `timeoutMs`.
  int WaitForLine(const std::string& needle, int timeoutMs, int from = 0);
  // Waits until at least `count` lines have arrived.
  bool WaitForLineCount(size_t count, int timeoutMs);
  std::vector<std::string> Lines();
  // Everything printed so far, lines joined with "\n".
  std::string Output();

  // Waits for the child to end; returns false on timeout. `status` is the
  // waitpid status.
  bool WaitExit(int timeoutMs, int* status);
  // SIGTERM unless it has ended, then WaitExit.
  bool Stop(int timeoutMs, int* status);
  bool ended() const { return exited_; }

 private:
  void ReadOutput(int fd);

  pid_t pid_ = -1;
  int stdinFd_ = -1;
  bool exited_ = false;
  int status_ = 0;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  std::string partial_;
  bool eof_ = false;
};

// The exit code of a status from WaitExit, or -1 when the child did not exit normally.
int ExitCode(int status);

// Stops `child` (Stop) and expects it to end within `timeoutMs` with exit
// status 0: a sanitizer's report in the child (AddressSanitizer, its leak
// check at exit, ThreadSanitizer) shows here only as that status.
void ExpectCleanStop(ChildProcess& child, int timeoutMs);
