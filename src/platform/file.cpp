// Small files read whole, and written whole.
#include "platform/file.hpp"

#include "platform/url.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace platform {
namespace {

// Reads a file under a byte limit through stdio, and replaces one by way of a temporary file
// through POSIX calls. Failures come back as values whose text quotes the path. The reader's
// handle closes itself on every return, while the writer closes its descriptor before renaming.
struct FileClose {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

Failure unreadable(const std::string& path) {
  return Failure{"cannot read " + quoteForLog(path) + ": " +
                 std::generic_category().message(errno)};
}

Failure unwritable(const std::string& path, int error) {
  return Failure{"cannot write " + quoteForLog(path) + ": " +
                 std::generic_category().message(error)};
}

}  // namespace

Status replaceFile(const std::string& path, std::string_view content) {
  // The same directory means the same file system, which rename needs to swap the file in one
  // step.
  std::string temporary = path + ".XXXXXX";
  const int fd = ::mkstemp(temporary.data());
  if (fd < 0) return unwritable(path, errno);
  int error = 0;
  // A short write drops only the bytes taken; EINTR changes nothing, so the same bytes are tried
  // again.
  for (std::string_view rest = content; error == 0 && !rest.empty();) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno != EINTR) error = errno;
    if (n > 0) rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // mkstemp creates the file as 0600, and fchmod ignores the umask.
  if (error == 0 && ::fchmod(fd, 0644) != 0) error = errno;
  if (error == 0 && ::fsync(fd) != 0) error = errno;
  // Closes after a failure too, but keeps the first error.
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && std::rename(temporary.c_str(), path.c_str()) != 0) error = errno;
  if (error != 0) {
    ::unlink(temporary.c_str());
    return unwritable(path, error);
  }
  return {};
}

Result<std::string> readSmallFile(const std::string& path, std::size_t maxBytes,
                                  std::string_view tooLarge) {
  const std::unique_ptr<std::FILE, FileClose> file(std::fopen(path.c_str(), "rb"));
  if (!file) return unreadable(path);
  std::string content;
  char buffer[4096];
  std::size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, file.get())) > 0) {
    // Checked before appending: a file of exactly maxBytes passes, one byte more fails.
    if (content.size() + got > maxBytes) {
      return Failure{quoteForLog(path) + ": " + std::string(tooLarge)};
    }
    content.append(buffer, got);
  }
  // fread returns 0 at the end and on an error alike.
  if (std::ferror(file.get()) != 0) return unreadable(path);
  return content;
}

}  // namespace platform
