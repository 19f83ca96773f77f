// End-to-end runs against what may lie at the lock path: a link, a FIFO, a file another
// process holds, and the file a run creates.
#include "e2e.hpp"

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace e2e {
namespace {

using fakes::Service;

// A run that would hang is killed after this long, so that the test fails instead.
constexpr int kBoundSeconds = 20;

std::size_t totalRequests(const fakes::Sandbox& sandbox) {
  std::size_t n = 0;
  for (Service s : {Service::Registrar, Service::Index, Service::Webhook, Service::Crm}) {
    n += sandbox.requests(s).size();
  }
  return n;
}

class LockFileTest : public RunTest {
 protected:
  void runWithLockAt(const std::string& path) {
    runQuillmere(environment({{"QUILLMERE_LOCK_FILE", path}}),
                 test_support::RunOptions{.arguments = {}, .killAfterSeconds = kBoundSeconds});
  }

  std::string refusal(const std::string& path, const std::string& reason) const {
    return "Impossible de créer ou de verrouiller le fichier de verrou \"" + path +
           "\" : " + reason;
  }
};

TEST_F(LockFileTest, LinkOrFifoAtTheLockPathStopsTheRunAtOnceWithItsReason) {
  startFakes();
  struct Case {
    std::string name;
    std::string reason;
  };
  const std::string target = workDir + "/target-of-the-link";
  const std::string dangling = workDir + "/dangling.lock";
  ASSERT_EQ(symlink(target.c_str(), dangling.c_str()), 0);
  const std::string existing = workDir + "/regular";
  { std::ofstream(existing) << ""; }
  const std::string linked = workDir + "/linked.lock";
  ASSERT_EQ(symlink(existing.c_str(), linked.c_str()), 0);
  const std::string fifo = workDir + "/fifo.lock";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

  for (const auto& [path, reason] : std::vector<std::pair<std::string, std::string>>{
           {dangling, "Too many levels of symbolic links"},
           {linked, "Too many levels of symbolic links"},
           {fifo, "not a regular file"}}) {
    SCOPED_TRACE(path);
    runWithLockAt(path);
    EXPECT_FALSE(result.killed);
    EXPECT_EQ(result.exitStatus, 1) << result.err;
    EXPECT_EQ(lines, (std::vector<std::string>{"No .env file to load", refusal(path, reason)}));
  }
  // The link's target was not created through it.
  EXPECT_FALSE(std::filesystem::exists(target));
  EXPECT_EQ(totalRequests(*sandbox), 0u);
}

TEST_F(LockFileTest, CreatedLockIsTheOwnersAloneAndAnySharedHoldStillGivesTheBusyLine) {
  options.domains = 1;
  options.certificates = 1;
  startFakes();
  const std::string path = workDir + "/quillmere.lock";
  const mode_t previous = umask(022);
  runQuillmere(environment());
  umask(previous);
  ASSERT_EQ(result.exitStatus, 0) << result.err;
  struct stat status {};
  ASSERT_EQ(lstat(path.c_str(), &status), 0);
  EXPECT_TRUE(S_ISREG(status.st_mode));
  EXPECT_EQ(status.st_mode & 0777, 0600u);

  // Another process's lock, shared or exclusive, is a run in progress.
  for (const int kind : {LOCK_SH, LOCK_EX}) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, kind | LOCK_NB), 0);
    const std::size_t before = totalRequests(*sandbox);
    runWithLockAt(path);
    close(fd);
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(lines.back(), "Une autre exécution de quillmere tient le verrou \"" + path +
                                "\" : arrêt avant toute requête");
    EXPECT_EQ(totalRequests(*sandbox), before);
  }
}

TEST_F(LockFileTest, LockFileLeftReadableByOthersBecomesTheOwnersAlone) {
  options.domains = 1;
  options.certificates = 1;
  startFakes();
  // A file an older release left readable by anyone, and one that another user owns.
  const std::string ours = workDir + "/ours.lock";
  const std::string theirs = workDir + "/theirs.lock";
  for (const std::string& path : {ours, theirs}) {
    { std::ofstream(path) << ""; }
    ASSERT_EQ(chmod(path.c_str(), 0644), 0);
  }
  std::vector<std::pair<std::string, mode_t>> cases = {{ours, 0600}};
  // Only root can give a file away; elsewhere the second case is left out.
  const uid_t other = getuid() == 65534 ? 65533 : 65534;
  if (chown(theirs.c_str(), other, static_cast<gid_t>(-1)) == 0) cases.emplace_back(theirs, 0644);

  for (const auto& [path, mode] : cases) {
    SCOPED_TRACE(path);
    runWithLockAt(path);
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    struct stat status {};
    ASSERT_EQ(lstat(path.c_str(), &status), 0);
    // Someone else's file keeps its mode: the lock alone decides whether the run goes on.
    EXPECT_EQ(status.st_mode & 07777, mode);
  }
}

}  // namespace
}  // namespace e2e
