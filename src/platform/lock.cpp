// An exclusive lock on a file, held until the process ends.
#include "platform/lock.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace platform {

Result<LockOutcome> lockForProcessLife(const std::string& path) {
  // Read-only is enough for flock, and lets runs under other accounts share one lock file.
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOCTTY, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Failure{std::strerror(errno)};

  int locked = -1;
  do {
    locked = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked == 0) return LockOutcome::Held;  // fd deliberately never closed

  const int cause = errno;
  ::close(fd);
  if (cause == EWOULDBLOCK) return LockOutcome::Busy;
  return Failure{std::strerror(cause)};
}

}  // namespace platform
