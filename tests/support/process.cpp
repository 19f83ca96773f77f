// Runs a program as a child process with a chosen environment and captures its output.
#include "support/process.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <regex>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace test_support {

namespace {

// A variable the parent lacks adds nothing; one that is set but empty is passed on as "NAME=".
void keepFromParent(std::vector<std::string>& env, const char* name) {
  if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
}

// Spawns program with its output on the given descriptors (-1: /dev/null); gives the process id,
// or -1 with the reason in error.
pid_t spawnChild(const std::string& program, const std::string& workDir,
                 const Environment& environment, const std::vector<std::string>& arguments,
                 int outFd, int errFd, std::string& error) {
  std::vector<std::string> env;
  for (const auto& [name, value] : environment) env.push_back(name + "=" + value);
  for (const char* name : {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    keepFromParent(env, name);
  }
  // The pointers refer to the strings inside env, so env must be complete by now: a later
  // push_back could move them.
  std::vector<char*> envp;
  for (std::string& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);

  std::vector<std::string> args{program};
  args.insert(args.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (outFd >= 0) {
    // dup2 clears close-on-exec on the copy, so descriptors 1 and 2 survive the exec while the
    // pipe's own descriptors close.
    posix_spawn_file_actions_adddup2(&actions, outFd, 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  if (errFd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, errFd, 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // Changes the directory in the child only, before the exec, so a relative program path is
  // resolved against workDir.
  posix_spawn_file_actions_addchdir_np(&actions, workDir.c_str());

  pid_t pid = -1;
  const int spawned =
      posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number itself, so errno is not consulted.
  if (spawned != 0) {
    error = std::string("spawn failed: ") + std::strerror(spawned);
    return -1;
  }
  return pid;
}

}  // namespace

ProcessResult runProcess(const std::string& program, const std::string& workDir,
                         const Environment& environment) {
  return runProcess(program, workDir, environment, RunOptions{});
}

ProcessResult runProcess(const std::string& program, const std::string& workDir,
                         const Environment& environment, const RunOptions& options) {
  ProcessResult result;
  int outPipe[2];
  int errPipe[2];
  // O_CLOEXEC keeps these ends out of other children; a write end held elsewhere would delay the
  // end of file that the loop below waits for.
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) return result;

  Environment childEnvironment = environment;
  struct stat errStatus {};
  if (options.stderrAsJournal && fstat(errPipe[1], &errStatus) == 0) {
    // Taken from the pipe the child gets as stderr: device 14 and inode 5021 give "14:5021".
    childEnvironment.emplace_back("JOURNAL_STREAM", std::to_string(errStatus.st_dev) + ":" +
                                                        std::to_string(errStatus.st_ino));
  }
  const pid_t pid = spawnChild(program, workDir, childEnvironment, options.arguments, outPipe[1],
                               errPipe[1], result.err);
  // The parent must drop its write ends, or read would never return 0 and the loop would not end.
  close(outPipe[1]);
  close(errPipe[1]);
  if (pid < 0) {
    close(outPipe[0]);
    close(errPipe[0]);
    return result;
  }

  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(options.killAfterSeconds);
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open = 2;
  char buffer[65536];
  // Both pipes are drained together, so a child that fills one while the other is idle does not
  // block.
  while (open > 0) {
    int waitMs = -1;
    if (options.killAfterSeconds > 0 && !result.killed) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      // The rest is cut to whole milliseconds, so 0.4 ms left counts as none. After the kill
      // waitMs stays -1 and the loop reads what remains until both streams close.
      if (left.count() <= 0) {
        kill(pid, SIGKILL);
        result.killed = true;
      } else {
        waitMs = static_cast<int>(left.count());
      }
    }
    const int ready = poll(fds, 2, waitMs);
    // An interrupted poll goes round again with the remaining time worked out afresh.
    if (ready < 0 && errno != EINTR) break;
    for (int i = 0; i < 2 && ready > 0; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else {
        close(fds[i].fd);
        // poll skips an entry with a negative descriptor, so the other stream can go on alone.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (const pollfd& fd : fds) {
    if (fd.fd >= 0) close(fd.fd);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A child ended by a signal, the SIGKILL above included, gives -1.
  result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

pid_t startProcess(const std::string& program, const std::string& workDir,
                   const Environment& environment, const std::vector<std::string>& arguments) {
  std::string ignored;
  return spawnChild(program, workDir, environment, arguments, -1, -1, ignored);
}

// A final newline adds no empty line, but empty lines inside are kept: "a\n\nb\n" gives "a", ""
// and "b".
std::vector<std::string> logLines(const std::string& err) {
  static const std::regex stamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < err.size()) {
    std::size_t end = err.find('\n', start);
    if (end == std::string::npos) end = err.size();
    std::string line = err.substr(start, end - start);
    std::smatch match;
    if (std::regex_search(line, match, stamp)) line = match.suffix();
    lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}

}  // namespace test_support
