// Tests: a fresh sandbox folder per test, put in place through TESSALINE_SANDBOX.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "platform/known_folders.h"

namespace platform::testing_util {

// A derived fixture with its own TearDown should stop its processes first and call this one last,
// because it deletes the folder they may be using.
class SandboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/corvale-sandbox-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    setenv(kSandboxVariable, dir_.c_str(), 1);
    unsetenv(kAdministratorVariable);
    SetAdministratorOverride(-1);
  }
  void TearDown() override {
    unsetenv(kSandboxVariable);
    unsetenv(kAdministratorVariable);
    SetAdministratorOverride(-1);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string dir_;
};

}  // namespace platform::testing_util
