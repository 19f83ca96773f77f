// Small files read whole.
#include "platform/file.hpp"

#include "platform/url.hpp"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>

namespace platform {
namespace {

struct FileClose {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

Failure unreadable(const std::string& path) {
  return Failure{"cannot read " + quoteForLog(path) + ": " +
                 std::generic_category().message(errno)};
}

}  // namespace

Result<std::string> readSmallFile(const std::string& path, std::size_t maxBytes,
                                  std::string_view tooLarge) {
  const std::unique_ptr<std::FILE, FileClose> file(std::fopen(path.c_str(), "rb"));
  if (!file) return unreadable(path);
  std::string content;
  char buffer[4096];
  std::size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, file.get())) > 0) {
    if (content.size() + got > maxBytes) {
      return Failure{quoteForLog(path) + ": " + std::string(tooLarge)};
    }
    content.append(buffer, got);
  }
  if (std::ferror(file.get()) != 0) return unreadable(path);
  return content;
}

}  // namespace platform
