// Tests of the process lock: taken once, refused to a second holder, and its failures.
#include "platform/lock.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {
namespace {

// The first result is dropped at the end of its statement, and the second call still finds the
// lock taken, so the hold doesn't depend on keeping what the function returned.
TEST(ProcessLock, SecondHolderIsToldItIsBusyAndAStaleFileDoesNotBlock) {
  test_support::TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string stale = dir.writeFile("stale.lock", "left by a killed run\n");
  EXPECT_EQ(lockForProcessLife(stale).value, LockOutcome::Held);
  // flock belongs to the open file, so a second opening in this process competes like another
  // process would.
  const Result<LockOutcome> second = lockForProcessLife(stale);
  EXPECT_EQ(second.value, LockOutcome::Busy);
  // Busy is an answer, not a failure, so it comes without an error text.
  EXPECT_EQ(second.error, "");

  const std::string fresh = dir.path() + "/fresh.lock";
  EXPECT_EQ(lockForProcessLife(fresh).value, LockOutcome::Held);
  EXPECT_TRUE(std::filesystem::exists(fresh));
}

TEST(ProcessLock, FileThatCannotBeCreatedIsAFailureWithItsReason) {
  test_support::TempDir dir;
  // The parent directory is absent, and taking a lock does not create it.
  const Result<LockOutcome> lock = lockForProcessLife(dir.path() + "/missing/x.lock");
  EXPECT_FALSE(lock.ok());
  EXPECT_EQ(lock.error, "No such file or directory");
}

TEST(ProcessLock, CreatesTheFileForItsOwnerAloneAndRefusesAnythingButARegularFile) {
  test_support::TempDir dir;
  // With no umask, the mode checked below is exactly what the lock asked for: under 077, even a
  // request for 0666 would end as 0600 and pass. The umask belongs to the whole process, so it is
  // put back before any check can leave the test.
  const mode_t previous = umask(0);
  const std::string fresh = dir.path() + "/fresh.lock";
  const Result<LockOutcome> created = lockForProcessLife(fresh);
  umask(previous);
  EXPECT_EQ(created.value, LockOutcome::Held);
  struct stat status {};
  ASSERT_EQ(stat(fresh.c_str(), &status), 0);
  // The mask drops the file type and keeps the permission, setuid, setgid and sticky bits.
  EXPECT_EQ(status.st_mode & 07777, 0600u);

  const std::string target = dir.path() + "/target";
  const std::string dangling = dir.path() + "/dangling.lock";
  ASSERT_EQ(symlink(target.c_str(), dangling.c_str()), 0);
  const std::string linked = dir.path() + "/linked.lock";
  // This link leads to a regular file and is refused all the same, so the link itself counts, not
  // what it points to.
  ASSERT_EQ(symlink(dir.writeFile("regular", "").c_str(), linked.c_str()), 0);
  const std::string fifo = dir.path() + "/fifo.lock";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const struct {
    std::string path;
    std::string error;
  } refused[] = {
      {dangling, "Too many levels of symbolic links"},
      {linked, "Too many levels of symbolic links"},
      {fifo, "not a regular file"},
      {dir.path(), "Is a directory"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.path);
    const Result<LockOutcome> lock = lockForProcessLife(c.path);
    EXPECT_FALSE(lock.ok());
    EXPECT_EQ(lock.error, c.error);
  }
  // Following the dangling link with a creating open would have made its target.
  EXPECT_FALSE(std::filesystem::exists(target));
}

}  // namespace
}  // namespace platform
