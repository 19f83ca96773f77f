// An exclusive lock on a file, held until the process ends.
#include "platform/lock.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

Result<LockOutcome> lockForProcessLife(const std::string& path) {
  // Read-only is enough for flock. A symbolic link at the path is refused rather than followed
  // (a dangling one would create its target), and O_NONBLOCK keeps a FIFO there from holding
  // the open until a writer comes.
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY,
                0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Failure{std::strerror(errno)};

  struct stat status {};
  if (::fstat(fd, &status) != 0) {
    const int cause = errno;
    ::close(fd);
    return Failure{std::strerror(cause)};
  }
  if (!S_ISREG(status.st_mode)) {
    ::close(fd);
    return Failure{"not a regular file"};
  }
  // Whoever can read the file can hold a shared lock on it and block every run: a file of ours
  // that an older release left readable by others becomes the owner's alone. Someone else's
  // is left as it is; the lock alone decides.
  if (status.st_uid == ::geteuid() && (status.st_mode & 07777) != 0600) (void)::fchmod(fd, 0600);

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
