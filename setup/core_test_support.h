#pragma once

// Helpers for the setup core's tests: the built programs and tools, settings documents, a
// code-signing test PKI, and running one test of this program again in a child process.

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "setup/text_compiler_test_support.h"
#include "testing/sign/code_signing_pki.h"

namespace Wickstart::testing_support {

inline std::string BinaryDir() {
  const char* dir = std::getenv("CORVALE_BINARY_DIR");
  return dir ? dir : "";
}
inline std::string SetupProgram() { return BinaryDir() + "/corvale-setup"; }
inline std::string SignTool() { return BinaryDir() + "/testing/sign/sign"; }
inline std::string SetVersionTool() { return BinaryDir() + "/testing/set-version/set-version"; }
inline std::string FakeChild() { return BinaryDir() + "/testing/fake-child/fake-child"; }

// Runs a shell command with its output discarded; its exit status, -1 when it did not exit.
inline int Shell(const std::string& command) {
  const int status = std::system((command + " >/dev/null 2>&1").c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A settings document with the required keys and `extra` members ("\"Key\": value, ...").
inline std::string SettingsText(const std::string& extra = "") {
  return std::string("{\"BaseSetupName\": \"Corvale-Setup\", \"ClientProductCode\": \"Tza\", ") +
         "\"ProductCode\": \"mesk\", \"ProductUid\": \"mesk\"" + (extra.empty() ? "" : ", " + extra) + "}";
}

// A name for a copy of the setup program that no other running copy has: a setup counts other
// running processes of its own file name as another instance (other tests run copies at the
// same time).
inline std::string UniqueSetupName() { return "Corvale-Setup-" + std::to_string(getpid()) + ".exe"; }

// A copy of a built program, made executable.
inline std::string CopyProgram(const std::string& from, const std::string& to) {
  std::filesystem::create_directories(std::filesystem::path(to).parent_path());
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
  std::filesystem::permissions(to, std::filesystem::perms(0755));
  return to;
}

// The code-signing test PKI (testing/sign/code_signing_pki.h).
using codesign::CodeSigningPki;
using codesign::MakeCodeSigningPki;

// Runs the tests matching `filter` of this program in a child with `environment` ("NAME=value
// ...", put in front of the command) and `wrapper` (e.g. "unshare -m") around it. Answers the
// child's exit status; its output goes to `log`.
inline int RunThisProgram(const std::string& filter, const std::string& environment, const std::string& wrapper,
                          const std::string& log) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string command =
      environment + " " + wrapper + " '" + self + "' --gtest_filter='" + filter + "' >'" + log + "' 2>&1";
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace Wickstart::testing_support
