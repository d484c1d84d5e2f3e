// What the proxy tests share: a sandbox for the settings store, the proxy environment
// variables cleared and restored (scoped_proxy_environment.h), and a name table that answers
// instead of the resolver.
#pragma once

#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "net/net/network.h"
#include "net/proxy/scoped_proxy_environment.h"
#include "testing/net-bench/files.h"

namespace tzl::testing {

// TESSALINE_SANDBOX points at a fresh folder while the object lives.
class ScopedSandbox {
 public:
  ScopedSandbox() {
    const char* old = std::getenv("TESSALINE_SANDBOX");
    if (old) old_ = old;
    ::setenv("TESSALINE_SANDBOX", dir_.path().c_str(), 1);
  }
  ~ScopedSandbox() {
    if (old_) {
      ::setenv("TESSALINE_SANDBOX", old_->c_str(), 1);
    } else {
      ::unsetenv("TESSALINE_SANDBOX");
    }
  }
  const std::string& path() const { return dir_.path(); }

 private:
  netbench::TempDir dir_;
  std::optional<std::string> old_;
};

// Names answered from a table (address literals by the system); the others fail.
class NameTable {
 public:
  void Add(const std::string& name, const NetworkAddress& address) {
    std::lock_guard<std::mutex> lock(mutex_);
    names_[name] = address;
  }
  std::vector<std::string> Asked() {
    std::lock_guard<std::mutex> lock(mutex_);
    return asked_;
  }
  ResolveFunction Function() {
    return [this](const ResolveRequest& r, std::vector<ResolvedAddress>* list) {
      std::lock_guard<std::mutex> lock(mutex_);
      asked_.push_back(r.hostName);
      auto it = names_.find(r.hostName);
      if (it == names_.end()) return NET_ERR_FAILURE;
      ResolvedAddress a;
      a.address = it->second;
      a.address.port = static_cast<uint16_t>(std::stoi(r.service.empty() ? "0" : r.service));
      list->push_back(a);
      return NET_OK;
    };
  }

 private:
  std::mutex mutex_;
  std::map<std::string, NetworkAddress> names_;
  std::vector<std::string> asked_;
};

}  // namespace tzl::testing
