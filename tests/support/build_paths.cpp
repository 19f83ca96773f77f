/*
 * Looks up the two paths in a map that is filled once, on the first call of either accessor, and
 * lives until the program ends, so the returned references stay valid. A file without both entries
 * aborts the test program, which is why at() finds its key.
 */
#include "support/build_paths.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <unistd.h>

namespace test_support {
namespace {

// "name=value" lines of test_paths, found beside the running test program.
const std::map<std::string, std::string>& buildPaths() {
  static const std::map<std::string, std::string> paths = [] {
    std::string self(4096, '\0');
    const ssize_t n = ::readlink("/proc/self/exe", self.data(), self.size());
    self.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    // If readlink failed, self is empty and rfind gives npos; npos + 1 wraps to 0, leaving plain
    // "test_paths" in the working directory.
    const std::string file = self.substr(0, self.rfind('/') + 1) + "test_paths";
    std::ifstream in(file);
    std::map<std::string, std::string> out;
    for (std::string line; std::getline(in, line);) {
      const std::size_t eq = line.find('=');
      if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
    }
    if (out.count("source") == 0 || out.count("quillmere") == 0) {
      std::fprintf(stderr, "%s: no source= and quillmere= lines\n", file.c_str());
      std::abort();
    }
    return out;
  }();
  return paths;
}

}  // namespace

const std::string& sourceDir() { return buildPaths().at("source"); }
const std::string& quillmereBinary() { return buildPaths().at("quillmere"); }

}  // namespace test_support
