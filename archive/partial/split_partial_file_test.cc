// The split partial file: the ".meta" companion it writes, rewrites whole at every chunk write
// and resumes from, and the ".meta" files it refuses because they do not describe the file.
#include "archive/partial/split_partial_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "archive/partial/storage_test_util.h"
#include "platform/fault/fault_injection.h"

namespace Halvorn::Storage {
namespace {

using namespace storagetest;

// Gives each test a data folder in its own sandbox and fixed paths for the data file and its
// ".meta", so a test can plant or read either one directly. The clock member replaces the storage
// clock as long as the fixture lives: monotonic time stands still and sleeps are recorded, not
// slept.
class SplitPartialFileTest : public storagetest::StorageTest {
 protected:
  void SetUp() override {
    StorageTest::SetUp();
    ASSERT_EQ(::mkdir(P("data").c_str(), 0755), 0);
    path_ = P("data/file.bin");
    meta_ = path_ + ".meta";
  }
  // The caller owns the result, so resetting it or leaving its scope lets the file go before the
  // next open. Null means the open failed, hence the ASSERT after each call.
  std::unique_ptr<SplitPartialFile> OpenFile(uint64_t size, int32_t tag) {
    return std::unique_ptr<SplitPartialFile>(OpenSplitPartialFile(nullptr, path_.c_str(), size, tag, nullptr));
  }
  // Parses with the fixtures' own reader instead of the class under test, so a mistake in the
  // written layout cannot cancel itself out. A failed parse is recorded but does not stop the
  // test; the caller then compares a mostly default image.
  PartialImage Meta() {
    PartialImage image;
    EXPECT_TRUE(archivefixtures::ReadMetaFile(ReadAll(meta_), &image)) << "no valid .meta on disk";
    return image;
  }
  std::string path_, meta_;
  storagetest::FakeClock clock_;
};

TEST_F(SplitPartialFileTest, MetaIsWrittenAtEveryChunkAndResumedFrom) {
  // 32,773 bytes make three chunks, the last holding only 5 bytes.
  const uint64_t size = 2 * C + 5;
  const Bytes data = Sample(size, 1);
  {
    auto f = OpenFile(size, 3);
    ASSERT_NE(f, nullptr);
    // The data file has its full length right after the open, before any chunk is written.
    EXPECT_EQ(ReadAll(path_).size(), size);
    PartialImage m = Meta();
    EXPECT_EQ(m.size, size);
    EXPECT_EQ(m.tag, 3);
    EXPECT_EQ(m.chunkSize, C);
    EXPECT_EQ(m.present, std::vector<bool>(3, false));
    // Counting starts after the open, so the first ".meta" write is left out. The count is
    // cumulative: 1 after the first chunk write, 2 after the second.
    platform::fault::ScopedFaults faults;
    platform::fault::CountOperations("write", meta_);
    ASSERT_TRUE(f->WriteChunks(data.data() + C, C, C));
    EXPECT_EQ(platform::fault::CountedOperations(), 1u);  // one whole rewrite
    EXPECT_EQ(Meta().present, (std::vector<bool>{false, true, false}));
    // Five bytes are accepted as a whole chunk because 32,768 + 5 is the end of the file.
    ASSERT_TRUE(f->WriteChunks(data.data() + 2 * C, 2 * C, 5));
    EXPECT_EQ(platform::fault::CountedOperations(), 2u);
    EXPECT_TRUE(f->Close());
  }
  // The first object is gone by now, so what is present here can only come from the ".meta" on
  // disk.
  auto f = OpenFile(size, 3);
  ASSERT_NE(f, nullptr);
  EXPECT_FALSE(f->IsRangePresent(0, 1));
  EXPECT_TRUE(f->IsRangePresent(C, C + 5));
  Bytes got(C + 5);
  ASSERT_TRUE(f->Read(got.data(), C, static_cast<uint32_t>(got.size())));
  EXPECT_EQ(got, Bytes(data.begin() + C, data.end()));
}

TEST_F(SplitPartialFileTest, FinishedDataWithoutMetaStartsWithEveryChunkAbsent) {
  const Bytes data = Sample(3 * C, 2);
  ASSERT_TRUE(archivefixtures::WriteWholeFile(path_, data));
  // No ".meta" was planted, so complete data alone must not count as present.
  auto f = OpenFile(3 * C, 1);
  ASSERT_NE(f, nullptr);
  EXPECT_FALSE(f->IsRangePresent(0, 1));
  EXPECT_EQ(Meta().present, std::vector<bool>(3, false));
  EXPECT_EQ(ReadAll(path_), data);  // the data stays
}

// ".meta" files that do not describe this file are written anew with every chunk absent.
TEST_F(SplitPartialFileTest, MetaFilesThatDoNotDescribeTheFileAreRewritten) {
  const uint64_t size = 3 * C;
  // Starts from an image that matches the file and claims all three chunks, then spoils one thing.
  // If such a ".meta" were accepted, the present bytes would not be 0.
  auto image = [&](auto edit) {
    PartialImage i = storagetest::Image(size, 4, {true, true, true});
    edit(i);
    return archivefixtures::MetaFile(i);
  };
  struct Case {
    const char* name;
    Bytes meta;
  } cases[] = {
      {"magic",
       [&] {
         Bytes m = image([](PartialImage&) {});
         // Turns the last byte of the magic "PARTIAL1" into "PARTIAL2".
         m[7] = '2';
         return m;
       }()},
      {"larger size", image([](PartialImage& i) { i.size = 64 * C; })},
      {"smaller size", image([](PartialImage& i) { i.size = C; })},
      {"tag", image([](PartialImage& i) { i.tag = 5; })},
      {"chunk size beyond a staging slot", image([](PartialImage& i) { i.chunkSize = 32768; })},
      {"chunk size 0", image([](PartialImage& i) { i.chunkSize = 0; })},
      {"chunk size not a power of two", image([](PartialImage& i) { i.chunkSize = 3000; })},
      {"short",
       [&] {
         Bytes m = image([](PartialImage&) {});
         m.pop_back();
         return m;
       }()},
      {"long",
       [&] {
         Bytes m = image([](PartialImage&) {});
         m.push_back(0xFF);
         return m;
       }()},
      {"header only",
       [&] {
         Bytes m = image([](PartialImage&) {});
         // The chunk size occupies bytes 20 to 23, so 24 bytes keep the header and drop the
         // bitfield.
         m.resize(24);
         return m;
       }()},
      {"a bitfield sized for 512-byte chunks under a 16384 header",
       [&] {
         // 49,152 bytes are 96 chunks of 512 but 3 of 16384, so the bitfield is longer than the
         // edited header implies.
         PartialImage i;
         i.size = size;
         i.tag = 4;
         i.chunkSize = 512;
         Bytes m = archivefixtures::MetaFile(i);
         m[20] = 0x00;
         m[21] = 0x40;  // chunk size 16384 in the header
         return m;
       }()},
  };
  const Bytes data = Sample(size, 3);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both files are planted again for each case, since the open before it has replaced the
    // ".meta".
    ASSERT_TRUE(archivefixtures::WriteWholeFile(path_, data));
    ASSERT_TRUE(archivefixtures::WriteWholeFile(meta_, c.meta));
    auto f = OpenFile(size, 4);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->GetPresentBytes(), 0u);
    EXPECT_EQ(f->GetChunkSize(), static_cast<int32_t>(C));
    f.reset();
    PartialImage m = Meta();
    EXPECT_EQ(m.size, size);
    EXPECT_EQ(m.tag, 4);
    EXPECT_EQ(m.present, std::vector<bool>(3, false));
  }
}

// A ".meta" of another (valid) chunk size is read with the bitfield its own header implies.
TEST_F(SplitPartialFileTest, MetaWithSmallerChunksIsReadWithItsOwnBitfieldSize) {
  const uint64_t size = 2 * C;
  PartialImage i;
  i.size = size;
  // The file is opened with tag 4 below and this ".meta" is still expected to be taken, so the
  // sign of the stored tag must not matter.
  i.tag = -4;
  i.chunkSize = 512;
  i.present.assign(64, false);
  // 32 chunks of 512 bytes are 16,384 bytes, exactly C, so the present part ends where the second
  // half of the file begins.
  for (int k = 0; k < 32; ++k) i.present[k] = true;  // the first 16 KiB
  const Bytes data = Sample(size, 4);
  ASSERT_TRUE(archivefixtures::WriteWholeFile(path_, data));
  ASSERT_TRUE(archivefixtures::WriteWholeFile(meta_, archivefixtures::MetaFile(i)));
  auto f = OpenFile(size, 4);
  ASSERT_NE(f, nullptr);
  // A refused ".meta" would show C here, as in the test above; 512 proves the stored chunk size
  // was adopted.
  EXPECT_EQ(f->GetChunkSize(), 512);
  EXPECT_TRUE(f->IsRangePresent(0, C));
  EXPECT_FALSE(f->IsRangePresent(C, 1));
  Bytes got(C);
  ASSERT_TRUE(f->Read(got.data(), 0, C));
  EXPECT_EQ(got, Bytes(data.begin(), data.begin() + C));
}

}  // namespace
}  // namespace Halvorn::Storage
