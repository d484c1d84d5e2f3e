// Test helper: the proxy environment variables cleared for one test and restored after it.
// Header-only, for the tests of every library that reads them.
#pragma once

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

namespace tzl::testing {

class ScopedProxyEnvironment {
 public:
  // Every proxy variable is cleared; values then sets some, e.g. {{"http_proxy", "a:1"}}.
  explicit ScopedProxyEnvironment(const std::map<std::string, std::string>& values = {}) {
    for (const char* name : kNames) {
      const char* v = std::getenv(name);
      saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
      ::unsetenv(name);
    }
    for (const auto& [name, value] : values) Set(name.c_str(), value);
  }
  ~ScopedProxyEnvironment() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  ScopedProxyEnvironment(const ScopedProxyEnvironment&) = delete;
  ScopedProxyEnvironment& operator=(const ScopedProxyEnvironment&) = delete;

  void Set(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }

 private:
  static constexpr const char* kNames[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                           "no_proxy",   "NO_PROXY",   "all_proxy",   "ALL_PROXY"};
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace tzl::testing
