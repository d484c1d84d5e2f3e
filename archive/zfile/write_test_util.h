// Tests of the write path: archives made by CreateArchive in a sandbox, members added through
// the public interface.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "archive/format/archive_flags.h"
#include "archive/zfile/create_archive.h"
#include "archive/zfile/file_write.h"
#include "archive/zfile/read_test_util.h"

namespace Zendra::testing_util {

class WriteTest : public ArchiveTest {
 protected:
  uint64_t Create(const std::string& name, const CreateArchiveOptions& options = {}) {
    path_ = dir_ + "/" + name;
    std::string why;
    const uint64_t id = CreateArchive(path_.c_str(), options, &why);
    if (id) opened_.push_back(id);
    if (!id) ADD_FAILURE() << path_ << ": " << why;
    return id;
  }
  // Creates a member and writes it whole, in pieces of `piece` bytes (0: one write).
  bool Add(uint64_t id, const std::string& name, const Bytes& data, uint32_t piece = 0,
           uint32_t flags = MEMBER_NEW_MEMBER_FLAGS) {
    System_Zendra::ArchiveFileHandle h;
    if (!CreateMemberWithFlags(name.c_str(), data.size(), id, flags, &h)) return false;
    bool ok = true;
    for (size_t at = 0; at < data.size() && ok;) {
      const size_t n = piece ? std::min<size_t>(piece, data.size() - at) : data.size();
      ok = ZFileWriteAtPosition(&h, data.data() + at, static_cast<uint32_t>(n));
      at += n;
    }
    return ZFileCloseFile(&h) && ok;
  }
  uint64_t Reopen(uint64_t id, uint32_t flags = 0) {
    Close(id);
    OpenArchiveOptions o;
    o.flags = flags;
    return Open(path_, o);
  }
  std::string path_;
};

}  // namespace Zendra::testing_util
