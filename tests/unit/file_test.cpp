// Tests of small files written whole.
#include "platform/file.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

namespace {

std::string contentOf(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

std::size_t entriesIn(const std::string& dir) {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir),
                                                std::filesystem::directory_iterator()));
}

TEST(ReplaceFile, ReplacesTheWholeFileReadableByAllAndLeavesNothingElse) {
  test_support::TempDir dir;
  const std::string path = dir.path() + "/summary.json";
  std::ofstream(path) << "an older and much longer content than the new one\n";
  ::chmod(path.c_str(), 0600);

  ASSERT_TRUE(platform::replaceFile(path, "{\"version\":1}\n").ok());
  EXPECT_EQ(contentOf(path), "{\"version\":1}\n");
  struct stat status {};
  ASSERT_EQ(::stat(path.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0644u);
  EXPECT_EQ(entriesIn(dir.path()), 1u);
}

TEST(ReplaceFile, FailsWithTheReasonAndLeavesTheOldFile) {
  test_support::TempDir dir;
  const platform::Status missing = platform::replaceFile(dir.path() + "/none/x.json", "{}");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error,
            "cannot write \"" + dir.path() + "/none/x.json\": No such file or directory");

  // A directory where the file should be: the rename fails, the temporary file goes.
  std::filesystem::create_directory(dir.path() + "/taken");
  std::ofstream(dir.path() + "/taken/keep") << "kept";
  EXPECT_FALSE(platform::replaceFile(dir.path() + "/taken", "{}").ok());
  EXPECT_EQ(entriesIn(dir.path()), 1u);
  EXPECT_EQ(contentOf(dir.path() + "/taken/keep"), "kept");
}

}  // namespace
