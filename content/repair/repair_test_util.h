// A folder per test for the loose-file check and the hashes.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "content/core/key.h"
#include "content/formats/install_manifest.h"
#include "net/base/md5.h"
#include "platform/fault/fault_injection.h"

namespace quarn_ContainerlessUpdate::testing {

class RepairFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/quarn_repair_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override {
    platform::fault::Clear();
    ASSERT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);
  }
  std::string P(const std::string& name) const { return dir + "/" + name; }
  static void Write(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
  }
  static quarn::Key Md5Key(const std::string& content) {
    uint8_t md5[16];
    tzl::MD5(md5, content.data(), content.size());
    return quarn::Key(md5, sizeof md5);
  }
  static quarn::InstallEntry Entry(const std::string& name, const std::string& content) {
    quarn::InstallEntry e;
    e.Install = name;
    e.CKey = Md5Key(content);
    e.CSize = content.size();
    return e;
  }
  std::string dir;
};

}  // namespace quarn_ContainerlessUpdate::testing
