// Captures what the process writes to file descriptor 2 while a test runs.
#pragma once

#include <cerrno>
#include <cstdio>
#include <string>
#include <thread>
#include <unistd.h>

namespace test_support {

// Redirects fd 2 into a pipe until finish() (or the end of the scope); a reader thread drains
// the pipe so large outputs never block the writer. If the pipe cannot be made, nothing is
// captured and finish() returns an empty text.
class StderrCapture {
 public:
  StderrCapture() {
    int fds[2];
    if (::pipe(fds) != 0) return;
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    if (saved_ < 0 || ::dup2(fds[1], STDERR_FILENO) < 0) {
      ::close(fds[0]);
      ::close(fds[1]);
      if (saved_ >= 0) ::close(saved_);
      saved_ = -1;
      return;
    }
    ::close(fds[1]);
    int readEnd = fds[0];
    reader_ = std::thread([this, readEnd] {
      char buf[4096];
      ssize_t n;
      while ((n = ::read(readEnd, buf, sizeof buf)) != 0) {
        if (n < 0 && errno != EINTR) break;
        if (n > 0) text_.append(buf, static_cast<size_t>(n));
      }
      ::close(readEnd);
    });
  }
  ~StderrCapture() { finish(); }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  // Restores fd 2 and returns everything written to it since the capture began.
  const std::string& finish() {
    if (saved_ >= 0) {
      std::fflush(stderr);
      ::dup2(saved_, STDERR_FILENO);  // drops the last write end, so the reader sees EOF
      ::close(saved_);
      saved_ = -1;
      reader_.join();
    }
    return text_;
  }

 private:
  int saved_ = -1;
  std::thread reader_;
  std::string text_;
};

}  // namespace test_support
