// Runs a program as a child process with a chosen environment and captures its output.
#pragma once

#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace test_support {

struct ProcessResult {
  int exitStatus = -1;  // the exit code, or -1 when the child did not exit normally
  std::string out;
  std::string err;
  bool killed = false;  // the child outlived its bound and was killed
};

using Environment = std::vector<std::pair<std::string, std::string>>;

struct RunOptions {
  std::vector<std::string> arguments;  // after the program's name
  int killAfterSeconds = 0;            // a child still running then is killed; 0: wait forever
  // JOURNAL_STREAM names the child's standard error ("device:inode"), as systemd sets it when
  // that stream is the journal.
  bool stderrAsJournal = false;
};

// Runs program with no arguments in workDir, with exactly the environment given (plus PATH
// and the sanitizer options of the test process). Blocks until the child ends.
ProcessResult runProcess(const std::string& program, const std::string& workDir,
                         const Environment& environment);

// The same with arguments, and a bound after which a child that hangs is killed: a test that
// expects the child to end then fails instead of hanging.
ProcessResult runProcess(const std::string& program, const std::string& workDir,
                         const Environment& environment, const RunOptions& options);

// Starts program in the background like runProcess, its output thrown away; gives its process
// id, or -1. The caller ends it (kill, then waitpid).
pid_t startProcess(const std::string& program, const std::string& workDir,
                   const Environment& environment, const std::vector<std::string>& arguments = {});

// The stderr lines with their "YYYY/MM/DD HH:MM:SS " prefix removed; a line without that
// prefix is kept whole, so a format slip shows up in the comparison.
std::vector<std::string> logLines(const std::string& err);

}  // namespace test_support
