// The write path end to end: archives created, members written and read back, attributes.
#include <cstring>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <zlib.h>

#include "archive/zfile/archive.h"
#include "archive/zfile/write_test_util.h"
#include "base/file/file.h"

namespace Zendra {
namespace {

using namespace testing_util;

class ArchiveWrite : public WriteTest {};

TEST_F(ArchiveWrite, MembersRoundTripEveryVersion) {
  for (int version = 0; version <= 3; ++version) {
    SCOPED_TRACE(version);
    CreateArchiveOptions o;
    o.version = version;
    o.rawChunkSize = version == 3 ? 4096 : 0;
    const uint64_t id = Create("v" + std::to_string(version) + ".znd", o);
    ASSERT_NE(id, 0u);
    const std::vector<Bytes> data = {SampleData(0, 1),    SampleData(1, 2),     SampleData(4095, 3),
                                     SampleData(4096, 4), SampleData(20000, 5), SampleData(70001, 6)};
    for (size_t i = 0; i < data.size(); ++i) {
      ASSERT_TRUE(Add(id, "dir\\m" + std::to_string(i), data[i], 1000))
          << (Halvorn::File::GetErrorMessages() ? Halvorn::File::GetErrorMessages()->text : "");
    }
    const uint64_t again = Reopen(id);
    ASSERT_NE(again, 0u);
    for (size_t i = 0; i < data.size(); ++i) {
      const std::string name = "dir\\m" + std::to_string(i);
      Bytes back;
      ASSERT_TRUE(ReadAll(name.c_str(), again, &back)) << name;
      EXPECT_EQ(back, data[i]) << name;
      uint64_t found = 0;
      Archive* a = nullptr;
      MemberEntry e;
      ASSERT_TRUE(GetMemberEntryByName(name.c_str(), nullptr, again, 0, &found, &a, &e));
      a->Release();
      EXPECT_EQ(e.crc32, static_cast<uint32_t>(crc32(0, data[i].data(), data[i].size()))) << name;
      // An empty member is never hashed: its attributes stay zero.
      uint8_t md5[16] = {};
      unsigned int length = 16;
      if (!data[i].empty()) EVP_Digest(data[i].data(), data[i].size(), md5, &length, EVP_md5(), nullptr);
      EXPECT_EQ(std::memcmp(e.md5, md5, 16), 0) << name;
    }
    Close(again);
  }
}

}  // namespace
}  // namespace Zendra
