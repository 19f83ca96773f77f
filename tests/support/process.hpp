// Runs a program as a child process with a chosen environment and captures its output.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace test_support {

struct ProcessResult {
  int exitStatus = -1;  // the exit code, or -1 when the child did not exit normally
  std::string out;
  std::string err;
};

// Runs program with no arguments in workDir, with exactly the environment given (plus PATH
// and the sanitizer options of the test process). Blocks until the child ends.
ProcessResult runProcess(const std::string& program, const std::string& workDir,
                         const std::vector<std::pair<std::string, std::string>>& environment);

// The stderr lines with their "YYYY/MM/DD HH:MM:SS " prefix removed; a line without that
// prefix is kept whole, so a format slip shows up in the comparison.
std::vector<std::string> logLines(const std::string& err);

}  // namespace test_support
