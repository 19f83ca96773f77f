// quillmere-sandbox: runs the four fake services until interrupted, for demos and manual runs.
#include "fakes.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <signal.h>
#include <string>

namespace {

constexpr const char* kUsage =
    "usage: quillmere-sandbox [--domains N] [--certificates N] [--crm-page-size N] [--http]\n"
    "                         [--dir DIR] [--env-file FILE]\n";

// Single quotes survive everything in a shell except a single quote itself.
std::string shellQuote(const std::string& v) {
  std::string out = "'";
  for (char c : v) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

bool parseCount(const char* text, int& out) {
  char* end = nullptr;
  long v = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || v < 0 || v > 1000000) return false;
  out = static_cast<int>(v);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  fakes::Options opt;
  std::string envFile;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    bool hasValue = i + 1 < argc;
    if (arg == "--http") {
      opt.tls = false;
    } else if (arg == "--domains" && hasValue && parseCount(argv[i + 1], opt.domains)) {
      ++i;
    } else if (arg == "--certificates" && hasValue && parseCount(argv[i + 1], opt.certificates)) {
      ++i;
    } else if (arg == "--crm-page-size" && hasValue && parseCount(argv[i + 1], opt.crmPageSize) &&
               opt.crmPageSize > 0) {
      ++i;
    } else if (arg == "--dir" && hasValue) {
      opt.pkiDir = argv[++i];
    } else if (arg == "--env-file" && hasValue) {
      envFile = argv[++i];
    } else {
      std::cerr << "quillmere-sandbox: bad argument '" << arg << "'\n" << kUsage;
      return 2;
    }
  }

  // Block the stop signals before the server threads start so that only sigwait sees them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  fakes::Sandbox sandbox(opt);
  if (!sandbox.start()) {
    std::cerr << "quillmere-sandbox: " << sandbox.error() << "\n";
    return 1;
  }

  std::string exports;
  for (const auto& [name, value] : sandbox.environment()) {
    exports += "export " + name + "=" + shellQuote(value) + "\n";
  }
  if (envFile.empty()) {
    std::cout << exports << std::flush;
  } else {
    std::ofstream out(envFile, std::ios::trunc);
    out << exports;
    out.close();
    if (!out) {
      std::cerr << "quillmere-sandbox: cannot write " << envFile << "\n";
      return 1;
    }
  }
  std::cerr << "quillmere-sandbox: ready (" << (opt.tls ? "https" : "http") << ", " << opt.domains
            << " domains, " << opt.certificates << " certificates); summary: curl"
            << (opt.tls ? " --cacert " + sandbox.caFile() : "") << " " << sandbox.registrarURL()
            << "/_sandbox/summary; stop with Ctrl-C\n";

  int received = 0;
  sigwait(&stopSignals, &received);
  std::cerr << "quillmere-sandbox: stopping\n" << sandbox.summary();
  sandbox.stop();
  return 0;
}
