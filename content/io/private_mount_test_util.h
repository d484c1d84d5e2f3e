// Test cases that need a small volume (a full disk) or a read-only one run inside a private
// mount namespace: a runner case starts the test program again under "unshare -m" with a
// filter, and the inner cases (skipped outside) mount what they need. Needs root and unshare;
// the runner skips cleanly without them.
#pragma once

#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace quarn::testing {

inline constexpr char kPrivateMountsVariable[] = "CORVALE_QUARN_PRIVATE_MOUNTS";

inline bool InsidePrivateMounts() { return std::getenv(kPrivateMountsVariable) != nullptr; }

// Inside: makes the mounts of this process private and mounts a tmpfs of size (e.g. "1m") at
// directory, which must exist. Returns the error text, empty on success.
inline std::string MountSmallVolume(const std::string& directory, const std::string& size) {
  if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return strerror(errno);
  if (mount("tmpfs", directory.c_str(), "tmpfs", 0, ("size=" + size).c_str()) != 0) return strerror(errno);
  return std::string();
}

// Runs the cases matching filter inside a private mount namespace and expects passed of them
// to pass there.
inline void RunInsidePrivateMounts(const std::string& filter, int passed) {
  if (InsidePrivateMounts()) GTEST_SKIP() << "already inside";
  if (geteuid() != 0 || access("/usr/bin/unshare", X_OK) != 0) GTEST_SKIP() << "needs root and unshare";
  char tmpl[] = "/tmp/quarn_ns_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string logPath = std::string(tmpl) + "/log";
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string cmd = std::string(kPrivateMountsVariable) + "=1 unshare -m " + self + " --gtest_filter='" + filter +
                          "' >" + logPath + " 2>&1";
  const int rc = std::system(cmd.c_str());
  std::ifstream in(logPath, std::ios::binary);
  const std::string log((std::istreambuf_iterator<char>(in)), {});
  std::filesystem::remove_all(tmpl);
  if (log.find("unshare:") != std::string::npos) GTEST_SKIP() << "no private mount namespace here: " << log;
  EXPECT_EQ(rc, 0) << log;
  EXPECT_NE(log.find("[  PASSED  ] " + std::to_string(passed) + " test"), std::string::npos) << log;
}

}  // namespace quarn::testing
