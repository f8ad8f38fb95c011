// Variables of the test process's environment changed for a scope.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace talvo::test {

// Sets (or with nullopt unsets) a variable, and puts the old value back when it goes.
class ScopedEnv {
public:
  // Changes nothing now: the variable, whatever the test does with it, is put back as it is now.
  explicit ScopedEnv(const char* name) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
  }
  ScopedEnv(const char* name, std::optional<std::string> value) : ScopedEnv(name) {
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_.c_str(), old_->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
  std::string name_;
  std::optional<std::string> old_;
};

// https_proxy for the scope, with nothing exempted from it (no_proxy) and no other proxy
// variable in the way; each as it was once this goes.
class ScopedHttpsProxy {
public:
  explicit ScopedHttpsProxy(const std::string& url) : https_("https_proxy", url) {}

private:
  ScopedEnv https_;
  ScopedEnv https_upper_{"HTTPS_PROXY", std::nullopt};
  ScopedEnv no_{"no_proxy", std::nullopt};
  ScopedEnv no_upper_{"NO_PROXY", std::nullopt};
  ScopedEnv all_{"all_proxy", std::nullopt};
  ScopedEnv all_upper_{"ALL_PROXY", std::nullopt};
};

} // namespace talvo::test
