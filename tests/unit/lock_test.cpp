// Tests of the process lock: taken once, refused to a second holder, and its failures.
#include "platform/lock.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace platform {
namespace {

TEST(ProcessLock, SecondHolderIsToldItIsBusyAndAStaleFileDoesNotBlock) {
  test_support::TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string stale = dir.writeFile("stale.lock", "left by a killed run\n");
  EXPECT_EQ(lockForProcessLife(stale).value, LockOutcome::Held);
  // flock belongs to the open file, so a second opening in this process competes like another
  // process would.
  const Result<LockOutcome> second = lockForProcessLife(stale);
  EXPECT_EQ(second.value, LockOutcome::Busy);
  EXPECT_EQ(second.error, "");

  const std::string fresh = dir.path() + "/fresh.lock";
  EXPECT_EQ(lockForProcessLife(fresh).value, LockOutcome::Held);
  EXPECT_TRUE(std::filesystem::exists(fresh));
}

TEST(ProcessLock, FileThatCannotBeCreatedIsAFailureWithItsReason) {
  test_support::TempDir dir;
  const Result<LockOutcome> lock = lockForProcessLife(dir.path() + "/missing/x.lock");
  EXPECT_FALSE(lock.ok());
  EXPECT_EQ(lock.error, "No such file or directory");
}

}  // namespace
}  // namespace platform
