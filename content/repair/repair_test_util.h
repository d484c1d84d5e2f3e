// Install entries for the tests of the loose-file check and the hashes.
#pragma once

#include <string>

#include "content/core/key.h"
#include "content/formats/install_manifest.h"
#include "net/base/md5.h"

namespace quarn_ContainerlessUpdate::testing {

inline quarn::Key Md5Key(const std::string& content) {
  uint8_t md5[16];
  tzl::MD5(md5, content.data(), content.size());
  return quarn::Key(md5, sizeof md5);
}

// An entry whose content key and size are those of content.
inline quarn::InstallEntry Entry(const std::string& name, const std::string& content, uint64_t encodedSize = 0) {
  quarn::InstallEntry e;
  e.Install = name;
  e.CKey = Md5Key(content);
  e.CSize = content.size();
  e.ESize = encodedSize;
  return e;
}

}  // namespace quarn_ContainerlessUpdate::testing
