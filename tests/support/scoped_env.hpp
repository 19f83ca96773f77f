// Scoped changes of the process environment for tests: a variable, and the local time zone.
#pragma once

#include <ctime>
#include <optional>
#include <stdlib.h>
#include <string>
#include <utility>

namespace test_support {

// Sets (or, with nullopt, unsets) one environment variable and restores its earlier state,
// set or unset, when the scope ends.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = ::getenv(name_.c_str())) old_ = old;
    apply(value);
  }
  ~ScopedEnv() { apply(old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void apply(const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }

  std::string name_;
  std::optional<std::string> old_;
};

// Switches the local time zone (TZ, e.g. "UTC" or "Europe/Paris") for the scope, reloading the
// zone on entry and on exit.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(std::string zone) {
    env_.emplace("TZ", std::move(zone));
    ::tzset();
  }
  ~ScopedTimeZone() {
    env_.reset();
    ::tzset();
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::optional<ScopedEnv> env_;
};

}  // namespace test_support
