// Test support of the network content fetcher: a fetcher for servers on loopback, the objects
// of a builder-made tree on disk and in nginx's access log, and small helpers.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "content/core/key.h"
#include "content/fetch/fetch_test_util.h"
#include "content/fetch/network_content_fetcher.h"
#include "testing/content-fixtures/fixtures.h"
#include "testing/net-bench/nginx.h"

namespace quarn_ContainerlessUpdate::testing {

inline quarn::Key HexKey(const std::string& hex) {
  quarn::Key k;
  EXPECT_TRUE(k.FromHex(hex)) << hex;
  return k;
}

// A fetcher for servers on loopback: no proxy lookups.
inline std::unique_ptr<NetworkContentFetcher> MakeFetcher(const ContentFetcherConfig& config) {
  quarn::DownloadUtilConfig extra;
  extra.adjustParams = [](tzl::DownloaderParams* p) { p->noProxy = true; };
  return std::make_unique<NetworkContentFetcher>(config, std::move(extra));
}

// The object's file in a tree: "<tree>/<cdn path>/<kind>/<k0>/<k1>/<hex><suffix>".
inline std::string ObjectFile(const std::string& tree, const BuiltTree& b, const char* kind, const std::string& hex,
                              const std::string& suffix = "") {
  return tree + "/" + b.Value("cdn-path") + "/" + kind + "/" + hex.substr(0, 2) + "/" + hex.substr(2, 2) + "/" + hex +
         suffix;
}

// Flips one byte of a file.
inline void Corrupt(const std::string& path, uint64_t at) {
  std::string bytes = ReadFile(path);
  ASSERT_LT(at, bytes.size()) << path;
  bytes[static_cast<size_t>(at)] ^= 0x5a;
  WriteFile(path, bytes);
}

// GET requests of a URL path in nginx's access log, retries (the path with a query) included.
inline size_t Gets(const netbench::Nginx& nginx, const std::string& urlPath) {
  size_t n = 0;
  const std::string get = "GET " + urlPath;
  for (const auto& e : nginx.AccessLog()) {
    n += e.request.compare(0, get.size(), get) == 0 && e.request.size() > get.size() &&
         (e.request[get.size()] == ' ' || e.request[get.size()] == '?');
  }
  return n;
}

inline std::string Random(uint32_t seed, size_t size) {
  const fixtures::Bytes b = fixtures::PseudoRandomBytes(seed, size);
  return std::string(b.begin(), b.end());
}

// Numbered lines: text that compresses.
inline std::string Lines(size_t size, uint32_t seed) {
  std::string out;
  for (uint64_t i = 0; out.size() < size; ++i) out += "line " + std::to_string(i * seed) + " of the sample\n";
  out.resize(size);
  return out;
}

// The names in a folder (not recursive), sorted.
inline std::vector<std::string> FolderNames(const std::string& folder) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(folder)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// A flag one thread raises and another waits for.
class Signal {
 public:
  void Raise() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_raised = true;
    m_cv.notify_all();
  }
  bool Wait(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cv.wait_for(lock, timeout, [this] { return m_raised; });
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  bool m_raised = false;
};

}  // namespace quarn_ContainerlessUpdate::testing
