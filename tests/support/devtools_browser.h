// Debian's chromium, headless, driven over its DevTools pipe: a tab opened at a
// URL and JavaScript evaluated in it. No port is opened.
#pragma once
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "tempdir.h"

constexpr const char* kChromium = "/usr/bin/chromium";
constexpr int kBrowserWaitMs = 30000;  // [ms] for the browser to start and answer

// Headless chromium with the DevTools protocol on a pipe pair (its descriptors
// 3 and 4, messages ended by a zero byte); no port is opened, and no name but
// 127.0.0.1 resolves, so the browser reaches nothing else.
class Browser {
 public:
  // `extra`: more command-line switches (a fake microphone, a window size).
  explicit Browser(const TempDir& profile, const std::vector<std::string>& extra = {}) {
    int commands[2], answers[2];
    if (pipe2(commands, O_CLOEXEC) != 0 || pipe2(answers, O_CLOEXEC) != 0) return;
    const std::string dataDir = "--user-data-dir=" + profile.path();
    const std::string errors = profile.File("stderr");
    pid_ = fork();
    if (pid_ == 0) {
      // Copies above 4 first: a pipe end may itself be 3 or 4 (and close on exec).
      const int in = fcntl(commands[0], F_DUPFD, 10), out = fcntl(answers[1], F_DUPFD, 10);
      dup2(in, 3);
      dup2(out, 4);
      const int err = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(err, STDERR_FILENO);
      dup2(err, STDOUT_FILENO);
      std::vector<std::string> args = {
          kChromium, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
          "--disable-background-networking", "--disable-component-update", "--disable-sync",
          "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1", "--remote-debugging-pipe",
          dataDir};
      args.insert(args.end(), extra.begin(), extra.end());
      if (std::none_of(extra.begin(), extra.end(),
                       [](const std::string& a) { return a.rfind("--window-size", 0) == 0; }))
        args.push_back("--window-size=800,600");
      args.push_back("about:blank");
      std::vector<char*> argv;
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(kChromium, argv.data());
      _exit(127);
    }
    close(commands[0]);
    close(answers[1]);
    to_ = commands[1];
    from_ = answers[0];
  }
  ~Browser() {
    close(to_);
    close(from_);
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 100 && waitpid(pid_, &status, WNOHANG) == 0; ++i) usleep(50000);
    if (waitpid(pid_, &status, WNOHANG) == 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
  }
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;

  // Opens `url` in a new tab and attaches to it; false when the browser does not answer.
  bool Open(const std::string& url) {
    const std::string target = Value(Call("Target.createTarget", "{\"url\":\"" + url + "\"}"),
                                     "targetId");
    session_ = Value(Call("Target.attachToTarget",
                          "{\"targetId\":\"" + target + "\",\"flatten\":true}"),
                     "sessionId");
    return !session_.empty();
  }
  // Sends a DevTools command to the page; its answer ("" on timeout).
  std::string Page(const std::string& method, const std::string& params) {
    return Call(method, params, session_);
  }
  // Evaluates `expression` (JavaScript without double quotes or backslashes)
  // in the page; its string value, "" when it has none.
  std::string Evaluate(const std::string& expression) {
    return Value(Call("Runtime.evaluate",
                      "{\"expression\":\"" + expression + "\",\"returnByValue\":true}", session_),
                 "value");
  }

 private:
  // Sends one command and returns its answer ("" on timeout); events in between are dropped.
  std::string Call(const std::string& method, const std::string& params,
                   const std::string& session = "") {
    const int id = ++id_;
    std::string message = "{\"id\":" + std::to_string(id) + ",\"method\":\"" + method +
                          "\",\"params\":" + params;
    if (!session.empty()) message += ",\"sessionId\":\"" + session + "\"";
    message += "}";
    message.push_back('\0');
    for (size_t done = 0; done < message.size();) {
      const ssize_t n = write(to_, message.data() + done, message.size() - done);
      if (n <= 0) return "";
      done += static_cast<size_t>(n);
    }
    const std::string answer = "{\"id\":" + std::to_string(id) + ",";
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
      const size_t end = buffer_.find('\0');
      if (end != std::string::npos) {
        const std::string one = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        if (one.rfind(answer, 0) == 0) return one;
        continue;
      }
      const int left = kBrowserWaitMs - static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
      pollfd p{from_, POLLIN, 0};
      if (left <= 0 || poll(&p, 1, left) <= 0) return "";
      char chunk[1 << 16];
      const ssize_t n = read(from_, chunk, sizeof chunk);
      if (n <= 0) return "";
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }
  // A string field of a message (its value without quotes or backslashes; "" if absent).
  static std::string Value(const std::string& message, const std::string& name) {
    const std::string key = "\"" + name + "\":\"";
    const size_t at = message.find(key);
    if (at == std::string::npos) return "";
    const size_t from = at + key.size(), end = message.find_first_of("\"\\", from);
    return end == std::string::npos || message[end] != '"' ? "" : message.substr(from, end - from);
  }

  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  int id_ = 0;
  std::string buffer_, session_;
};

