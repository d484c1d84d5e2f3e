// Test helpers of the content fetchers and their users: content-network trees made by the
// builder program of testing/content-network from a folder given as a tree, the summary it
// prints read back, and a reporter that records every call.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "content/formats/config.h"
#include "content/update/reporter.h"
#include "content/update/update_test_util.h"

namespace quarn_ContainerlessUpdate::testing {

// One file line of the builder's summary.
struct BuiltFile {
  std::string ckey, ekey;
  uint64_t csize = 0, esize = 0;
  std::string archive;  // "-" for a loose object
  uint64_t offset = 0;
  std::string path;
};

// One patch line of a build pair's summary: the patch from the old content (its source key)
// to the file's new content.
struct BuiltPatch {
  std::string targetCKey, sourceKey;
  uint64_t sourceSize = 0;
  std::string patchKey;
  uint64_t size = 0;
  std::string archive;  // "-" for a loose patch
  uint64_t offset = 0;
  std::string path;
};

struct BuiltTree {
  std::string summary;
  quarn::Key buildConfig, cdnConfig;
  std::vector<BuiltFile> files;
  std::vector<BuiltPatch> patches;
  size_t archives = 0;  // listed in the CDN configuration

  const BuiltFile* File(const std::string& path) const {
    for (const auto& f : files) {
      if (f.path == path) return &f;
    }
    return nullptr;
  }
  const BuiltPatch* Patch(const std::string& path) const {
    for (const auto& p : patches) {
      if (p.path == path) return &p;
    }
    return nullptr;
  }
  std::string Value(const char* name) const {
    const char* value = nullptr;
    size_t length = 0;
    if (quarn::Config::FindValue(summary.data(), summary.size(), name, &value, &length) != 1) return std::string();
    return std::string(value, length);
  }
  std::string Word(const char* name, size_t index) const {
    std::istringstream in(Value(name));
    std::string w;
    for (size_t i = 0; i <= index && in >> w;) {
      if (i++ == index) return w;
    }
    return std::string();
  }
};

// Runs the builder over the folder tree (written to input first) into cdn; extra options are
// passed as they are. Fails the test when the builder fails.
inline BuiltTree BuildCdn(const std::string& input, const Tree& files, const std::string& cdn,
                          const std::string& options = "") {
  BuiltTree b;
  EXPECT_EQ(std::system(("rm -rf '" + input + "' && mkdir -p '" + input + "'").c_str()), 0);
  MakeTree(input, files);
  const char* bin = std::getenv("CORVALE_BINARY_DIR");
  const std::string program = std::string(bin ? bin : ".") + "/testing/content-network/content-network";
  const std::string out = cdn + ".summary";
  const std::string cmd = "'" + program + "' --out '" + cdn + "' --input '" + input + "' --server http://127.0.0.1:1 " +
                          options + " >'" + out + "' 2>&1";
  const int rc = std::system(cmd.c_str());
  b.summary = ReadFile(out);
  EXPECT_EQ(rc, 0) << b.summary;
  b.buildConfig.FromHex(b.Value("build-config"));
  b.cdnConfig.FromHex(b.Value("cdn-config"));
  std::istringstream lines(b.summary);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("archive = ", 0) == 0) ++b.archives;
    if (line.rfind("patch = ", 0) == 0) {
      std::istringstream w(line.substr(8));
      BuiltPatch p;
      w >> p.targetCKey >> p.sourceKey >> p.sourceSize >> p.patchKey >> p.size >> p.archive >> p.offset;
      std::getline(w >> std::ws, p.path);
      b.patches.push_back(p);
      continue;
    }
    if (line.rfind("file = ", 0) != 0) continue;
    std::istringstream w(line.substr(7));
    BuiltFile f;
    uint64_t header = 0;
    std::string espec, tags;
    w >> f.ckey >> f.ekey >> f.csize >> f.esize >> header >> f.archive >> f.offset >> espec >> tags;
    std::getline(w >> std::ws, f.path);
    b.files.push_back(f);
  }
  return b;
}

// Every progress and error call, in order, from any thread.
class RecordingReporter : public quarn::ContainerlessReporter {
 public:
  struct Call {
    int code = 0;
    bool hasName = false;
    std::string name;
    uint64_t a = 0, b = 0, c = 0, d = 0;
    int count = 0;
    // A download's progress: its name is a URL path.
    bool IsDownload() const { return hasName && !name.empty() && name[0] == '/'; }
    std::string Text() const {
      return "(" + std::to_string(code) + "," + (hasName ? "\"" + name + "\"" : "-") + "," + std::to_string(a) + "," +
             std::to_string(b) + "," + std::to_string(c) + "," + std::to_string(d) + "," + std::to_string(count) + ")";
    }
  };

  void OnError(quarn::clupdater::ErrorCode code, const char* text) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_errors.push_back(std::to_string(code) + " " + text);
  }
  bool OnProgress(int code, const char* name, uint64_t a, uint64_t b, uint64_t c, uint64_t d, int count) override {
    Call call{code, name != nullptr, name ? name : "", a, b, c, d, count};
    std::function<bool(const Call&)> hook;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_calls.push_back(call);
      hook = m_hook;
    }
    return hook ? hook(call) : true;
  }
  void OnUndeletableFile(const char* path) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_undeletable.push_back(path);
  }

  // Answers progress calls from now on (true: go on).
  void SetHook(std::function<bool(const Call&)> hook) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_hook = std::move(hook);
  }
  std::vector<Call> Calls() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_calls;
  }
  // The calls that are not download progress, as text.
  std::vector<std::string> Steps() const {
    std::vector<std::string> out;
    for (const Call& c : Calls()) {
      if (!c.IsDownload()) out.push_back(c.Text());
    }
    return out;
  }
  std::vector<std::string> Errors() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_errors;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_calls.clear();
    m_errors.clear();
  }

 private:
  mutable std::mutex m_mutex;
  std::vector<Call> m_calls;
  std::vector<std::string> m_errors;
  std::vector<std::string> m_undeletable;
  std::function<bool(const Call&)> m_hook;
};

}  // namespace quarn_ContainerlessUpdate::testing
