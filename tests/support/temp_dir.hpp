// Scoped temporary directory and working directory for tests that touch files.
#pragma once

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdlib.h>
#include <string>
#include <string_view>
#include <unistd.h>

namespace test_support {

// Creates a fresh directory under $TMPDIR (or /tmp) and removes it with its content when the
// scope ends; path() is empty when it could not be created.
class TempDir {
 public:
  TempDir() {
    const char* base = ::getenv("TMPDIR");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/quillmere-test-XXXXXX";
    if (::mkdtemp(templ.data()) != nullptr) path_ = templ;
  }
  ~TempDir() {
    if (path_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }

  // Writes content, byte for byte, to the file name inside the directory and returns its path;
  // the path is returned even if the write failed, so the test's own check shows it.
  std::string writeFile(std::string_view name, std::string_view content) const {
    std::string file = path_ + "/" + std::string(name);
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    return file;
  }

 private:
  std::string path_;
};

// Changes the working directory for the scope and goes back to the earlier one at its end.
class ScopedCwd {
 public:
  explicit ScopedCwd(const std::string& dir) {
    std::error_code ec;
    old_ = std::filesystem::current_path(ec);
    ok_ = !ec && ::chdir(dir.c_str()) == 0;
  }
  ~ScopedCwd() {
    if (ok_ && ::chdir(old_.c_str()) != 0) std::perror("chdir back");
  }
  ScopedCwd(const ScopedCwd&) = delete;
  ScopedCwd& operator=(const ScopedCwd&) = delete;

  bool ok() const { return ok_; }

 private:
  std::filesystem::path old_;
  bool ok_ = false;
};

}  // namespace test_support
