// Test helpers of the update transaction: a folder per test on tmpfs (flushes cost nothing
// there, and the crash sweeps run hundreds of updates), snapshots of a folder tree, and a
// reporter that records its calls.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "content/io/file_buffer_handler.h"
#include "content/update/file_ops.h"
#include "content/update/post_work_array.h"
#include "content/update/reporter.h"
#include "content/update/sweep.h"
#include "content/update/temp_names.h"
#include "net/base/file_functions.h"
#include "platform/fault/fault_injection.h"

namespace quarn_ContainerlessUpdate::testing {

// Relative path → "f:" and the content for a file, "d" for a folder, "l:" and the target for a
// link.
using Tree = std::map<std::string, std::string>;

inline void Collect(const std::string& root, const std::string& relative, Tree* out) {
  const std::string dir = relative.empty() ? root : root + "/" + relative;
  DIR* d = opendir(dir.c_str());
  if (!d) return;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string rel = relative.empty() ? name : relative + "/" + name;
    const std::string path = root + "/" + rel;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      (*out)[rel] = "d";
      Collect(root, rel, out);
    } else if (S_ISLNK(st.st_mode)) {
      char target[4096];
      ssize_t n = readlink(path.c_str(), target, sizeof target);
      (*out)[rel] = "l:" + std::string(target, n > 0 ? static_cast<size_t>(n) : 0);
    } else {
      std::ifstream in(path, std::ios::binary);
      (*out)[rel] = "f:" + std::string(std::istreambuf_iterator<char>(in), {});
    }
  }
  closedir(d);
}

inline Tree Snapshot(const std::string& root) {
  Tree t;
  Collect(root, "", &t);
  return t;
}

inline std::string Describe(const Tree& t) {
  std::string s;
  for (const auto& [k, v] : t) {
    const bool text = std::all_of(v.begin(), v.end(), [](char c) { return c >= ' ' && c < 127; });
    s += "  " + k + " = " + (text ? v.substr(0, 40) : v.substr(0, 2) + "<" + std::to_string(v.size() - 2) + " bytes>") +
         "\n";
  }
  return s;
}

inline void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
inline bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// Makes the tree under root (folders as needed); root itself must exist.
inline void MakeTree(const std::string& root, const Tree& tree) {
  for (const auto& [rel, what] : tree) {
    const std::string path = root + "/" + rel;
    for (size_t i = root.size() + 1; (i = path.find('/', i)) != std::string::npos; ++i) {
      mkdir(path.substr(0, i).c_str(), 0777);
    }
    if (what == "d") {
      mkdir(path.c_str(), 0777);
    } else if (what.compare(0, 2, "l:") == 0) {
      symlink(what.substr(2).c_str(), path.c_str());
    } else {
      WriteFile(path, what.substr(2));
    }
  }
}

class Recorder : public quarn::ContainerlessReporter {
 public:
  void OnError(quarn::clupdater::ErrorCode code, const char* text) override {
    errors.push_back(std::to_string(code) + " " + text);
  }
  bool OnProgress(int code, const char* name, uint64_t a, uint64_t b, uint64_t, uint64_t, int count) override {
    progress.push_back(std::to_string(code) + " " + (name ? name : "-") + " " + std::to_string(a) + " " +
                       std::to_string(b) + " " + std::to_string(count));
    return ++calls != stopAt;
  }
  void OnUndeletableFile(const char* path) override { undeletable.push_back(path); }

  std::vector<std::string> errors, progress, undeletable;
  int calls = 0;
  int stopAt = -1;  // the call (counted from 1) that answers false
};

// A folder of its own per test, on tmpfs when there is one; retries of the file functions are
// immediate and the fault table is empty at the start and the end.
class UpdateFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = Exists("/dev/shm") ? "/dev/shm/clupdate_XXXXXX" : "/tmp/clupdate_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    base = tmpl;
    dir = base + "/install";
    ASSERT_EQ(mkdir(dir.c_str(), 0777), 0);
    tzl_set_retry_scale_for_testing(0);
    platform::fault::Clear();
    ResetCaseSensitivityForTesting();
  }
  void TearDown() override {
    platform::fault::Clear();
    tzl_set_retry_scale_for_testing(1);
    ASSERT_EQ(system(("rm -rf '" + base + "'").c_str()), 0);
  }
  std::string P(const std::string& name) const { return dir + "/" + name; }
  // Empties the install folder and lays tree out in it.
  void Reset(const Tree& tree) {
    ASSERT_EQ(system(("rm -rf '" + dir + "' && mkdir '" + dir + "'").c_str()), 0);
    MakeTree(dir, tree);
  }
  // Runs the sweep in a child that stands for the next process (temp names of this process
  // are leftovers there).
  void SweepInNextProcess() {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      InitTempExtension();
      SweepLeftovers(dir, false);
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }

  std::string base;
  std::string dir;
};

// An update through the transaction as the engine drives it: the obsolete files are recorded
// for removal, then every file of the new build that is not current is written under a temp
// name and placed, then the run ends with FinishRun.
inline const Tree kOldBuild = {
    {"a.bin", "f:old a"},           {"sub", "d"}, {"sub/b.bin", "f:old b"}, {"c.bin", "f:old c, gone in the new build"},
    {"keep.bin", "f:same in both"},
};
inline const Tree kNewBuild = {
    {"a.bin", "f:the new content of a"},
    {"sub", "d"},
    {"sub/b.bin", "f:new b"},
    {"x", "d"},
    {"x/y", "d"},
    {"x/y/n.bin", "f:a new file in new folders"},
    {"d.bin", "f:another new file"},
    {"keep.bin", "f:same in both"},
};

struct UpdateOptions {
  bool useTempForNew = true;
  bool earlyCleanup = false;
  bool rollbackOnFailure = true;
  // The installation step ends with this after placing its files...
  quarn::Result installResult = quarn::E_SUCCESS;
  // ...or with E_NOT_AVAILABLE before the file of this number (from 0).
  int failBeforeFile = -1;
};

inline quarn::Result RunUpdate(const std::string& dir, const UpdateOptions& o = {}, Recorder* reporter = nullptr,
                               const Tree& from = kOldBuild, const Tree& to = kNewBuild) {
  PostWorkArray array(dir, dir, o.useTempForNew, o.earlyCleanup, reporter);
  quarn::Result install = quarn::E_SUCCESS;
  for (const auto& [rel, what] : from) {
    if (what == "d" || to.count(rel) || !Exists(dir + "/" + rel)) continue;
    if ((install = array.RemoveOldFile(dir + "/" + rel, std::string()))) break;
  }
  // The installation step starts with the sweep of leftovers.
  if (install == quarn::E_SUCCESS) SweepLeftovers(dir, false);
  int number = 0;
  for (const auto& [rel, what] : to) {
    if (install != quarn::E_SUCCESS) break;
    if (what == "d") continue;
    if (number++ == o.failBeforeFile) {
      install = quarn::E_NOT_AVAILABLE;
      break;
    }
    const std::string target = dir + "/" + rel;
    const std::string content = what.substr(2);
    if (Exists(target) && ReadFile(target) == content) continue;
    if ((install = array.CreateDirectories(target))) break;
    std::string temp;
    if (!MakeTempName(target, &temp) || !WriteWholeFile(temp, content.data(), content.size())) {
      tzl_unlink(temp.c_str());
      install = quarn::E_IO_ERROR;
      break;
    }
    quarn::FileBufferHandler handler(temp, false, false);
    if (!handler.Open()) {
      install = quarn::E_IO_ERROR;
      break;
    }
    install = array.PlaceNewFile(target, target, handler);
    handler.Close(install != quarn::E_SUCCESS);  // a file that was not placed is deleted
  }
  if (install == quarn::E_SUCCESS) install = o.installResult;
  return FinishRun(array, install, o.rollbackOnFailure, reporter);
}

}  // namespace quarn_ContainerlessUpdate::testing
