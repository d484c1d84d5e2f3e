// The archive model test: seeded random sequences of creating, writing (whole, in pieces and
// short), rewriting in place, deleting, closing and reopening, against an in-memory model, over
// format versions 0-3, sector sizes of 512 to 4,096 bytes, digest trailers on and off,
// compressed tables on and off and every compression list. After every close the archive file
// is read by the independent inspector (members, free regions, trailers and tables tile the
// archive without overlap; every member decodes to the model's bytes), `zndtool dump` reads it,
// and the library reads every member back, with its CRC-32 and MD5, through classic and packed
// tables.
#include <openssl/evp.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

#include "archive/compression/zcomp.h"
#include "archive/zfile/archive.h"
#include "archive/zfile/write_test_util.h"
#include "base/file/file.h"
#include "testing/archive-fixtures/archive_inspector.h"

namespace Zendra {
namespace {

using namespace testing_util;
using System_ZComp::ListEntry;

constexpr int kOperationsPerSeed = 200;  // 2,000 in all
constexpr int kNames = 24;

struct ModelMember {
  Bytes data;
  bool hashed = false;  // written whole, so the checksum layer gave it attributes
};

struct Config {
  CreateArchiveOptions options;
  std::string text;
};

// One archive form per seed. Together they take every version, every sector size, every
// compression list, tables compressed and not, and version 3 with chunk digests off, smaller
// than a sector and larger than one.
struct Form {
  int version;
  int sectorShift;
  int32_t rawChunkSize;
  bool compressTables;
  size_t list;
};
constexpr Form kForms[] = {
    {0, 0, 0, false, 0}, {1, 1, 0, true, 1}, {2, 2, 0, false, 2},   {3, 3, 0, true, 3},    {0, 1, 0, true, 4},
    {1, 2, 0, false, 5}, {2, 3, 0, true, 6}, {3, 3, 512, false, 0}, {3, 0, 4096, true, 5}, {3, 1, 1024, false, 6},
};
constexpr int kSeeds = static_cast<int>(std::size(kForms));

Config MakeConfig(int seed) {
  static const std::vector<std::vector<uint16_t>> kLists = {
      {},
      {ListEntry(0x02)},
      {ListEntry(0x02, 1)},
      {ListEntry(0x20)},
      {ListEntry(0x22)},
      {ListEntry(0x02), ListEntry(0x20)},
      {ListEntry(0x20), ListEntry(0x22), ListEntry(0x02, 2)},
  };
  const Form& f = kForms[seed - 1];
  Config c;
  CreateArchiveOptions& o = c.options;
  o.version = f.version;
  o.sectorShift = f.sectorShift;
  o.rawChunkSize = f.rawChunkSize;
  o.compressTables = f.compressTables;
  o.compressionList = kLists[f.list];
  std::ostringstream text;
  text << "version " << o.version << " sector " << (512 << o.sectorShift) << " chunk " << o.rawChunkSize
       << " compressed tables " << o.compressTables << " list " << f.list;
  c.text = text.str();
  return c;
}

Bytes Data(std::mt19937& rng, size_t n) {
  Bytes out(n);
  const int kind = static_cast<int>(rng() % 4);
  for (size_t i = 0; i < n; ++i) {
    switch (kind) {
      case 0:
        out[i] = static_cast<uint8_t>("model member text "[i % 18] + (i / 101) % 4);
        break;
      case 1:
        out[i] = rng() % 9 == 0 ? static_cast<uint8_t>(rng()) : 0;
        break;
      case 2:
        out[i] = static_cast<uint8_t>(rng());
        break;
      default:
        out[i] = (i / 300) % 2 ? static_cast<uint8_t>(rng()) : 0;
    }
  }
  return out;
}

class ArchiveModel : public WriteTest, public ::testing::WithParamInterface<int> {
 protected:
  void SetUp() override {
    WriteTest::SetUp();
    const char* bin = std::getenv("CORVALE_BINARY_DIR");
    ASSERT_NE(bin, nullptr);
    tool_ = std::string(bin) + "/archive/tools/zndtool/zndtool";
  }

  std::string Name(int k) const { return k % 3 == 0 ? "m" + std::to_string(k) : "dir\\sub\\m" + std::to_string(k); }

  size_t SizeFor(std::mt19937& rng) const {
    const size_t s = 512u << config_.options.sectorShift;
    const size_t sizes[] = {0, 1, 17, s - 1, s, s + 1, 2 * s + 7, 5 * s + 3, rng() % (6 * s)};
    return sizes[rng() % 9];
  }

  void Expect(const Archive* a, const MemberEntry& e, const std::string& name, const ModelMember& m) {
    (void)a;
    uint32_t crc = 0;
    uint8_t md5[16] = {};
    if (m.hashed) {
      crc = static_cast<uint32_t>(crc32(0, m.data.data(), static_cast<uInt>(m.data.size())));
      unsigned int len = 16;
      EVP_Digest(m.data.data(), m.data.size(), md5, &len, EVP_md5(), nullptr);
    }
    EXPECT_EQ(e.crc32, crc) << name;
    EXPECT_EQ(std::memcmp(e.md5, md5, 16), 0) << name;
  }

  // Every model member reads back with its attributes; every other name is absent.
  void VerifyThroughLibrary(uint64_t id) {
    for (int k = 0; k < kNames; ++k) {
      const std::string name = Name(k);
      auto it = model_.find(name);
      if (it == model_.end()) {
        EXPECT_EQ(ZFileExists(name.c_str(), id), 0) << name;
        continue;
      }
      Bytes back;
      ASSERT_TRUE(ReadAll(name.c_str(), id, &back)) << name;
      ASSERT_EQ(back, it->second.data) << name;
      uint64_t found = 0;
      Archive* a = nullptr;
      MemberEntry e;
      ASSERT_TRUE(GetMemberEntryByName(name.c_str(), nullptr, id, 0, &found, &a, &e)) << name;
      Expect(a, e, name, it->second);
      a->Release();
    }
  }

  // The file on disk through the independent inspector and zndtool.
  void VerifyFile() {
    std::ifstream in(path_, std::ios::binary);
    const Bytes file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const archivefixtures::Inspection inspection = archivefixtures::InspectArchive(file);
    ASSERT_EQ(inspection.error, "");
    for (const std::string& p : inspection.problems) ADD_FAILURE() << p;
    EXPECT_LT(inspection.unusedBytes, 1024u);
    EXPECT_EQ(inspection.tablesCompressed, config_.options.compressTables);
    for (const auto& [name, m] : model_) {
      const int index = inspection.Find(name);
      ASSERT_GE(index, 0) << name;
      const archivefixtures::InspectedMember& im = inspection.members[index];
      ASSERT_TRUE(im.decoded) << name;
      EXPECT_EQ(im.content, m.data) << name;
      MemberEntry e;
      e.crc32 = im.crc;
      std::memcpy(e.md5, im.md5, 16);
      Expect(nullptr, e, name, m);
    }
    const std::string out = dir_ + "/dump.txt";
    EXPECT_EQ(std::system((tool_ + " dump " + path_ + " >" + out + " 2>&1").c_str()), 0);
    std::ifstream dump(out);
    const std::string text((std::istreambuf_iterator<char>(dump)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("\ntables"), std::string::npos) << text;
  }

  // Closes (the changes are written), checks the file, reads it read-only with classic and
  // packed tables, and opens it for writing again.
  uint64_t Cycle(uint64_t id) {
    Close(id);
    VerifyFile();
    uint64_t ro = Open(path_);
    if (ro) VerifyThroughLibrary(ro);
    Close(ro);
    if (config_.options.version >= 2) {
      OpenArchiveOptions packed;
      packed.flags = ARCHIVE_PACKED_TABLES | ARCHIVE_KEEP_CRC | ARCHIVE_KEEP_MD5;
      ro = Open(path_, packed);
      if (ro) VerifyThroughLibrary(ro);
      Close(ro);
    }
    OpenArchiveOptions writable;
    writable.flags = ARCHIVE_WRITABLE;
    writable.compressionList = config_.options.compressionList;
    return Open(path_, writable);
  }

  void CreateOne(std::mt19937& rng, uint64_t id, const std::string& name, bool plain) {
    const bool exists = model_.count(name);
    const Bytes data = Data(rng, SizeFor(rng));
    System_Zendra::ArchiveFileHandle h;
    const uint32_t flags = plain ? 0u : uint32_t{MEMBER_NEW_MEMBER_FLAGS};
    const bool created = CreateMemberWithFlags(name.c_str(), data.size(), id, flags, &h);
    ASSERT_EQ(created, !exists) << name;
    if (!created) return;
    const bool shortWrite = data.size() > 1 && rng() % 10 == 0;
    const size_t total = shortWrite ? rng() % data.size() : data.size();
    for (size_t at = 0; at < total;) {
      const size_t piece = std::min<size_t>(total - at, 1 + rng() % (2 * (512u << config_.options.sectorShift)));
      ASSERT_TRUE(ZFileWriteAtPosition(&h, data.data() + at, static_cast<uint32_t>(piece))) << name;
      at += piece;
    }
    ASSERT_TRUE(ZFileCloseFile(&h)) << name;
    ModelMember m;
    m.data.assign(data.begin(), data.begin() + static_cast<long>(total));
    m.hashed = !shortWrite && !m.data.empty();
    model_[name] = m;
  }

  void RewriteInPlace(std::mt19937& rng, uint64_t id, const std::string& name) {
    auto it = model_.find(name);
    if (it == model_.end() || it->second.data.empty()) return;
    const Bytes data = Data(rng, 1 + rng() % it->second.data.size());
    System_Zendra::ArchiveFileHandle h;
    ASSERT_EQ(ZFileOpenFileEx(name.c_str(), id, OPEN_IN_PLACE, &h), 1)
        << name << ": " << (Halvorn::File::GetErrorMessages() ? Halvorn::File::GetErrorMessages()->text : "");
    // A rewrite that does not fit the member's extent fails and leaves it as it was.
    const bool fitted = ZFileWriteAtPosition(&h, data.data(), static_cast<uint32_t>(data.size()));
    ASSERT_TRUE(ZFileCloseFile(&h)) << name;
    if (fitted) it->second = {data, true};
  }

  Config config_;
  std::map<std::string, ModelMember> model_;
  std::string tool_;
};

TEST_P(ArchiveModel, SeededOperationsMatchTheModel) {
  std::mt19937 rng(0x5EED0000u + static_cast<uint32_t>(GetParam()));
  config_ = MakeConfig(GetParam());
  SCOPED_TRACE("seed " + std::to_string(GetParam()) + ": " + config_.text);
  uint64_t id = Create("model.znd", config_.options);
  ASSERT_NE(id, 0u);
  for (int op = 0; op < kOperationsPerSeed; ++op) {
    SCOPED_TRACE("operation " + std::to_string(op));
    const std::string name = Name(static_cast<int>(rng() % kNames));
    const uint32_t choice = rng() % 100;
    if (choice < 35) {
      CreateOne(rng, id, name, false);
    } else if (choice < 45) {
      CreateOne(rng, id, name, true);
    } else if (choice < 65) {
      const int result = ZFileDeleteFile(id, name.c_str());
      EXPECT_EQ(result, model_.count(name) ? 1 : 0) << name;
      model_.erase(name);
    } else if (choice < 73) {
      RewriteInPlace(rng, id, name);
    } else if (choice < 85) {
      id = Cycle(id);
    } else {
      // Members read back within the session that wrote them.
      auto it = model_.find(name);
      Bytes back;
      if (it != model_.end()) {
        ASSERT_TRUE(ReadAll(name.c_str(), id, &back)) << name;
        EXPECT_EQ(back, it->second.data) << name;
      }
    }
    if (HasFatalFailure() || !id) break;
  }
  if (id) Cycle(id);
}

INSTANTIATE_TEST_SUITE_P(Seeds, ArchiveModel, ::testing::Range(1, kSeeds + 1));

}  // namespace
}  // namespace Zendra
