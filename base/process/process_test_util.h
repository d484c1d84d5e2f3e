// Tests of process launching: the fake-child program, its records, and copies of it.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/elements.h"
#include "base/json/reader.h"
#include "platform/process/sandbox_test_util.h"

namespace Halvorn::Process::testing_util {

inline std::string BinaryDir() {
  // getenv returns null for an unset variable, and a std::string must not be built from null.
  // SetUp checks the resulting fake-child path before a test body runs.
  const char* dir = std::getenv("CORVALE_BINARY_DIR");
  return dir ? dir : "";
}

inline std::string FakeChild() { return BinaryDir() + "/testing/fake-child/fake-child"; }
inline std::string SignTool() { return BinaryDir() + "/testing/sign/sign"; }

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Waits until the record file exists (the child writes it whole, by rename).
inline bool WaitForFile(const std::string& path, int milliseconds = 10000) {
  // Counts the sleeps, not the clock: the default of 10000 gives at most 1000 checks, 10 ms apart,
  // so the real wait can be somewhat longer. The file is looked for before the first sleep, so an
  // existing record costs no delay.
  for (int waited = 0; waited < milliseconds; waited += 10) {
    if (access(path.c_str(), F_OK) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

struct ChildRecord {
  std::vector<std::string> argv;
  std::string cwd;
  std::string elevated;
  int pid = 0;
  // Starts at -1 because 0 is a real uid, root's.
  int uid = -1;
};

// Arguments are appended to out->argv, so pass a fresh record. After a false return some fields
// may already be filled.
inline bool ReadRecord(const std::string& path, ChildRecord* out) {
  if (!WaitForFile(path)) return false;
  std::string text = ReadFile(path);
  try {
    json::Object object;
    json::Reader::Read(text, object);
    for (const json::UnknownElement& a : object["argv"].GetArray()) out->argv.push_back(a.GetString());
    out->cwd = object["cwd"].GetString();
    out->elevated = object["elevated"].GetString();
    out->pid = static_cast<int>(object["pid"].GetNumber());
    out->uid = static_cast<int>(object["uid"].GetNumber());
  } catch (...) {
    return false;
  }
  return true;
}

// A sandbox with a folder for child records; sets the fake-child's variables.
class LaunchTest : public platform::testing_util::SandboxTest {
 protected:
  // The base class goes first because record_ is built from dir_. The other variables are removed
  // so that values from the calling shell or an earlier test do not steer this one.
  void SetUp() override {
    SandboxTest::SetUp();
    // A failed ASSERT leaves SetUp at once; gtest then skips the test body but still runs
    // TearDown.
    ASSERT_EQ(access(FakeChild().c_str(), X_OK), 0) << "fake-child not built: " << FakeChild();
    record_ = dir_ + "/record.json";
    setenv("FAKE_CHILD_RECORD", record_.c_str(), 1);
    unsetenv("FAKE_CHILD_DELAY_MS");
    unsetenv("FAKE_CHILD_EXIT_CODE");
    unsetenv("TESSALINE_ELEVATION_POLICY");
  }
  void TearDown() override {
    unsetenv("FAKE_CHILD_RECORD");
    unsetenv("FAKE_CHILD_DELAY_MS");
    unsetenv("FAKE_CHILD_EXIT_CODE");
    unsetenv("TESSALINE_ELEVATION_POLICY");
    SandboxTest::TearDown();
  }
  // A copy of fake-child under another name.
  std::string CopyChild(const std::string& name) {
    const std::string path = dir_ + "/" + name;
    // Throws on failure, so a returned path names a finished copy.
    std::filesystem::copy_file(FakeChild(), path, std::filesystem::copy_options::overwrite_existing);
    chmod(path.c_str(), 0755);
    return path;
  }
  std::string record_;
};

}  // namespace Halvorn::Process::testing_util
