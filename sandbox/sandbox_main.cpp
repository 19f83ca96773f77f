// quillmere-sandbox: runs the four fake services until interrupted, for demos and manual runs.
#include "fakes.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <signal.h>
#include <string>

namespace {

// Turns the command line into fakes::Options, starts the sandbox and hands out its environment as
// shell export lines, on stdout or in a file. Its own messages go to stderr, so stdout can be
// evaluated by a shell. It then sleeps until SIGINT or SIGTERM, prints the summary, stops the
// servers and writes the request and counter files if asked. The exit status is 2 for a bad
// argument, 1 for a failed start or write and 0 otherwise.
constexpr const char* kUsage =
    "usage: quillmere-sandbox [--domains N] [--certificates N] [--crm-page-size N] [--http]\n"
    "                         [--crm-present-ratio R] [--dir DIR] [--env-file FILE]\n"
    "                         [--requests-file FILE] [--counters-file FILE]\n"
    "                         [--teams connector|workflow] [--latency-ms MS]\n"
    "                         [--auth soap|client_credentials|jwt]\n"
    "                         [--flaky] [--crm-api-limit N] [--crm-api-used N]\n"
    "                         [--crm-session-requests N]\n"
    "                         [--gandi-auth apikey|pat] [--es-auth basic|apikey]\n";

// Single quotes survive everything in a shell except a single quote itself.
std::string shellQuote(const std::string& v) {
  std::string out = "'";
  for (char c : v) {
    if (c == '\'') {
      // Closes the quoted part, adds an escaped quote and opens a new part: O'Neil becomes
      // 'O'\''Neil'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// Accepts whole numbers from 0 to 1000000 and leaves out untouched otherwise. The end checks
// refuse an empty text and trailing characters, as in "12x"; a number too large for long comes
// back from strtol as its largest value and fails the range test.
bool parseCount(const char* text, int& out) {
  char* end = nullptr;
  long v = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || v < 0 || v > 1000000) return false;
  out = static_cast<int>(v);
  return true;
}

// Goes through parseCount, so the API limit and usage options share its ceiling of 1000000.
bool parseLong(const char* text, long& out) {
  int value = 0;
  if (!parseCount(text, value)) return false;
  out = value;
  return true;
}

// The range test is written as a negation so that "nan", which strtod accepts, is refused too:
// every comparison with NaN is false.
bool parseRatio(const char* text, double& out) {
  char* end = nullptr;
  double v = std::strtod(text, &end);
  if (end == text || *end != '\0' || !(v >= 0.0 && v <= 1.0)) return false;
  out = v;
  return true;
}

// The stream is checked after close() because buffered bytes may only reach the disk there. A
// failed open shows up in the same test.
bool writeFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::trunc | std::ios::binary);
  out << content;
  out.close();
  if (!out) std::cerr << "quillmere-sandbox: cannot write " << path << "\n";
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  fakes::Options opt;
  std::string envFile;
  std::string requestsFile;
  std::string countersFile;
  bool flaky = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Each option's condition tests hasValue before it reads argv[i + 1], and includes the check
    // of the value. A missing or unacceptable value therefore matches no branch and ends in the
    // last else, which names the option.
    bool hasValue = i + 1 < argc;
    if (arg == "--http") {
      opt.tls = false;
    } else if (arg == "--domains" && hasValue && parseCount(argv[i + 1], opt.domains)) {
      ++i;
    } else if (arg == "--certificates" && hasValue && parseCount(argv[i + 1], opt.certificates)) {
      ++i;
    } else if (arg == "--crm-page-size" && hasValue && parseCount(argv[i + 1], opt.crmPageSize) &&
               opt.crmPageSize > 0) {
      // Zero passes parseCount but not the extra test, so "--crm-page-size 0" is reported as a bad
      // argument.
      ++i;
    } else if (arg == "--crm-present-ratio" && hasValue &&
               parseRatio(argv[i + 1], opt.crmPresentRatio)) {
      ++i;
    } else if (arg == "--latency-ms" && hasValue && parseCount(argv[i + 1], opt.latencyMs)) {
      ++i;
    } else if (arg == "--flaky") {
      // Each transient failure once, for a run with retries on to go through.
      flaky = true;
    } else if (arg == "--crm-api-limit" && hasValue && parseLong(argv[i + 1], opt.crmApiLimit)) {
      ++i;
    } else if (arg == "--crm-api-used" && hasValue && parseLong(argv[i + 1], opt.crmApiUsed)) {
      ++i;
    } else if (arg == "--crm-session-requests" && hasValue &&
               parseCount(argv[i + 1], opt.crmSessionRequests)) {
      ++i;
    } else if (arg == "--requests-file" && hasValue) {
      requestsFile = argv[++i];
    } else if (arg == "--counters-file" && hasValue) {
      countersFile = argv[++i];
    } else if (arg == "--teams" && hasValue &&
               (std::string(argv[i + 1]) == "connector" ||
                std::string(argv[i + 1]) == "workflow")) {
      // Which webhook TEAMS_URL names; the fake serves both kinds on the same port.
      opt.teamsWorkflow = std::string(argv[++i]) == "workflow";
    } else if (arg == "--dir" && hasValue) {
      opt.pkiDir = argv[++i];
    } else if (arg == "--env-file" && hasValue) {
      envFile = argv[++i];
    } else if (arg == "--auth" && hasValue &&
               (std::string(argv[i + 1]) == "soap" ||
                std::string(argv[i + 1]) == "client_credentials" ||
                std::string(argv[i + 1]) == "jwt")) {
      // Without the option sfAuth stays empty, which Options treats as a choice of its own: no
      // SALESFORCE_AUTH in the environment.
      opt.sfAuth = argv[++i];
    } else if (arg == "--gandi-auth" && hasValue &&
               (std::string(argv[i + 1]) == "apikey" || std::string(argv[i + 1]) == "pat")) {
      // Which registrar credential the environment names; the fake takes both.
      opt.gandiAuth = argv[++i];
    } else if (arg == "--es-auth" && hasValue &&
               (std::string(argv[i + 1]) == "basic" || std::string(argv[i + 1]) == "apikey")) {
      opt.esAuth = argv[++i];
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
  // New threads inherit the mask of the thread that creates them, so this must stay ahead of
  // start(). sigwait also needs the signals blocked.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  fakes::Sandbox sandbox(opt);
  if (!sandbox.start()) {
    std::cerr << "quillmere-sandbox: " << sandbox.error() << "\n";
    return 1;
  }
  // The argument is the number of seconds the 429 answers give in Retry-After.
  if (flaky) sandbox.setTransientFaults(1);

  std::string exports;
  for (const auto& [name, value] : sandbox.environment()) {
    exports += "export " + name + "=" + shellQuote(value) + "\n";
  }
  // The flush matters because the program blocks soon after: a reader on a pipe would otherwise
  // wait for lines still held in the buffer.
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
  // Printed after the exports are delivered, so a script that waits for this line can already load
  // the environment file.
  std::cerr << "quillmere-sandbox: ready (" << (opt.tls ? "https" : "http") << ", " << opt.domains
            << " domains, " << opt.certificates << " certificates); summary: curl"
            << (opt.tls ? " --cacert " + sandbox.caFile() : "") << " " << sandbox.registrarURL()
            << "/_sandbox/summary; stop with Ctrl-C\n";

  int received = 0;
  // sigwait consumes the signal instead of letting it end the process, which is why the code below
  // runs. The signals stay blocked, so a second Ctrl-C does not interrupt the shutdown.
  sigwait(&stopSignals, &received);
  std::cerr << "quillmere-sandbox: stopping\n" << sandbox.summary();
  sandbox.stop();
  bool written = true;
  // Written after the stop so that they hold every request that was answered.
  if (!requestsFile.empty()) written = writeFile(requestsFile, sandbox.requestsJsonLines());
  if (!countersFile.empty()) {
    // writeFile stands on the left of && so that the counters are written even when the requests
    // file failed; either failure gives exit status 1.
    written = writeFile(countersFile, sandbox.counters().dump(2) + "\n") && written;
  }
  return written ? 0 : 1;
}
