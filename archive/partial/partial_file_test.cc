// The one-file partial file: the trailer it writes and resumes from, the write rules, finished
// files, tags, hostile trailers, the truth of Close, the open's retries, cancellation and
// give-up, holes punched on the data file's own volume, and partial chunk bytes kept across a
// close in one process.
#include "archive/partial/partial_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "archive/partial/storage_test_util.h"
#include "platform/fault/fault_injection.h"

namespace Halvorn::Storage {
namespace {

using namespace storagetest;

class PartialFileTest : public storagetest::StorageTest {
 protected:
  std::unique_ptr<PartialFile> OpenFile(uint64_t size, int32_t tag, Halvorn::File::PreallocateRequest* r = nullptr) {
    return std::unique_ptr<PartialFile>(OpenPartialFile(nullptr, path_.c_str(), size, tag, r));
  }
  PartialImage Stored() {
    PartialImage image;
    EXPECT_TRUE(archivefixtures::ReadOnePartFile(ReadAll(path_), &image)) << "no valid trailer on disk";
    return image;
  }
  void SetUp() override {
    StorageTest::SetUp();
    path_ = P("data/file.bin");
  }
  std::string path_;
  storagetest::FakeClock clock_;
};

TEST_F(PartialFileTest, NewFileGetsItsTrailerAndReopensWithItsChunks) {
  const uint64_t size = 3 * C + 100;
  const Bytes data = Sample(size, 1);
  {
    auto f = OpenFile(size, 5);
    ASSERT_NE(f, nullptr);
    EXPECT_FALSE(f->IsLockMissing());
    EXPECT_EQ(ReadAll(path_).size(), size + 1 + 24);
    PartialImage image = Stored();
    EXPECT_EQ(image.size, size);
    EXPECT_EQ(image.tag, 5);
    EXPECT_EQ(image.chunkSize, C);
    EXPECT_EQ(image.present, std::vector<bool>(4, false));
    EXPECT_TRUE(f->WriteChunks(data.data(), 0, C));
    EXPECT_TRUE(f->WriteChunks(data.data() + 3 * C, 3 * C, 100));
    uint8_t got[10];
    EXPECT_FALSE(f->Read(got, C, 10));  // an absent chunk is refused
    EXPECT_TRUE(f->Close());
  }
  EXPECT_EQ(Stored().present, (std::vector<bool>{true, false, false, true}));
  EXPECT_NE(access((path_ + ".lock").c_str(), F_OK), 0);  // released with the file
  auto f = OpenFile(size, 5);
  ASSERT_NE(f, nullptr);
  EXPECT_TRUE(f->IsRangePresent(0, C));
  EXPECT_FALSE(f->IsRangePresent(C, 1));
  EXPECT_TRUE(f->IsRangePresent(3 * C, 100));
  Bytes got(100);
  ASSERT_TRUE(f->Read(got.data(), 3 * C, 100));
  EXPECT_EQ(got, Bytes(data.begin() + 3 * C, data.end()));
}

TEST_F(PartialFileTest, EmptyFileIsTrailerOnly) {
  auto f = OpenFile(0, 1);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(ReadAll(path_).size(), 24u);
  EXPECT_TRUE(f->IsRangePresent(0, 0));
  EXPECT_EQ(f->GetPresentBytes(), 0u);
  f.reset();
  f = OpenFile(0, 1);
  ASSERT_NE(f, nullptr);
  EXPECT_TRUE(f->IsAllPresent());
}

TEST_F(PartialFileTest, WriteChunksTakesWholeChunksOrTheEnd) {
  const uint64_t size = 2 * C + 10;
  auto f = OpenFile(size, 1);
  ASSERT_NE(f, nullptr);
  const Bytes data = Sample(3 * C, 2);
  struct Case {
    uint64_t offset;
    uint32_t size;
    bool taken;
  } cases[] = {
      {0, C, true},      {C, 2 * C, false},  // whole chunks past the end
      {1, C, false},     {2 * C, 10, true},  // the end exactly
      {2 * C, 9, false}, {2 * C, 11, false}, {C, C + 10, true}, {2 * C, 0, true}, {size, 0, false}, {3 * C, C, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(f->WriteChunks(data.data(), c.offset, c.size), c.taken) << c.offset << "+" << c.size;
  }
  EXPECT_TRUE(f->IsAllPresent() || f->IsRangePresent(0, size));
  EXPECT_FALSE(f->Write(data.data(), size - 5, 6));  // past the end
}

TEST_F(PartialFileTest, FinishedFileOpensCompleteAndGainsItsTrailer) {
  const uint64_t size = 2 * C + 7;
  const Bytes data = Sample(size, 3);
  ASSERT_EQ(::mkdir(P("data").c_str(), 0755), 0);
  ASSERT_TRUE(archivefixtures::WriteWholeFile(path_, data));
  auto f = OpenFile(size, 9);
  ASSERT_NE(f, nullptr);
  EXPECT_TRUE(f->IsAllPresent());
  EXPECT_TRUE(f->createdComplete());
  const Bytes disk = ReadAll(path_);
  ASSERT_EQ(disk.size(), size + 1 + 24);
  EXPECT_EQ(Bytes(disk.begin(), disk.begin() + size), data);
  EXPECT_EQ(Stored().present, std::vector<bool>(3, true));
}

TEST_F(PartialFileTest, TagsMatchByTheirAbsoluteValue) {
  const uint64_t size = 2 * C;
  ASSERT_EQ(::mkdir(P("data").c_str(), 0755), 0);
  const PartialImage image = storagetest::Image(size, -42, {true, false});
  const Bytes data = Sample(size, 4);
  ASSERT_TRUE(archivefixtures::WriteWholeFile(path_, archivefixtures::OnePartFile(image, data)));
  {
    auto f = OpenFile(size, 42);
    ASSERT_NE(f, nullptr);
    EXPECT_TRUE(f->IsRangePresent(0, C));
  }
  // Another tag: the file is another file's, and starts again.
  auto f = OpenFile(size, 43);
  ASSERT_NE(f, nullptr);
  EXPECT_FALSE(f->IsRangePresent(0, C));
  EXPECT_EQ(Stored().tag, 43);
}

// Trailers that do not describe the file are not taken: the file starts again with every chunk
// absent and a trailer of its own.
TEST_F(PartialFileTest, HostileTrailersAreNotTaken) {
  const uint64_t size = 3 * C;
  const Bytes data = Sample(size, 5);
  struct Case {
    const char* name;
    PartialImage image;
    Bytes file;
  };
  auto make = [&](auto edit) {
    PartialImage image = storagetest::Image(size, 1, {true, true, true});
    edit(image);
    return image;
  };
  std::vector<Case> cases;
  auto add = [&](const char* name, auto edit) {
    PartialImage image = make(edit);
    cases.push_back({name, image, archivefixtures::OnePartFile(image, data)});
  };
  add("magic", [](PartialImage& i) { i.magic = 0x34767470; });
  add("version", [](PartialImage& i) { i.version = 2; });
  add("chunk size 0", [](PartialImage& i) { i.chunkSize = 0; });
  add("chunk size beyond a staging slot", [](PartialImage& i) { i.chunkSize = 32768; });
  add("chunk size not a power of two", [](PartialImage& i) { i.chunkSize = 3000; });
  {
    // Stored size one more than the file's, with a length that fits the stored size.
    PartialImage image = make([](PartialImage& i) { i.size += 1; });
    cases.push_back({"size", image, archivefixtures::OnePartFile(image, Sample(size + 1, 6))});
  }
  {
    PartialImage image = make([](PartialImage&) {});
    Bytes file = archivefixtures::OnePartFile(image, data);
    file.insert(file.begin() + static_cast<long>(size), 0);  // one byte too many before the bitfield
    cases.push_back({"length", image, file});
  }
  {
    // A stored size near 2^64 whose bitfield length would wrap the sum.
    PartialImage image = make([](PartialImage& i) {
      i.size = ~0ull - 20;
      i.chunkSize = 1;
    });
    Bytes file = data;
    const Bytes t = archivefixtures::Trailer(image);
    file.insert(file.end(), t.begin(), t.end());
    cases.push_back({"wrapping size", image, file});
  }
  cases.push_back({"shorter than a trailer", PartialImage(), Bytes(10, 0x70)});
  ASSERT_EQ(::mkdir(P("data").c_str(), 0755), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(archivefixtures::WriteWholeFile(path_, c.file));
    auto f = OpenFile(size, 1);
    ASSERT_NE(f, nullptr);
    EXPECT_FALSE(f->IsRangePresent(0, 1));
    EXPECT_EQ(f->GetPresentBytes(), 0u);
    EXPECT_EQ(f->GetChunkSize(), static_cast<int32_t>(C));
    f.reset();
    PartialImage stored = Stored();
    EXPECT_EQ(stored.size, size);
    EXPECT_EQ(stored.chunkSize, C);
    EXPECT_EQ(stored.present, std::vector<bool>(3, false));
  }
}

TEST_F(PartialFileTest, PaddingBitsOfAStoredBitfieldAreIgnored) {
  const uint64_t size = 3 * C;
  ASSERT_EQ(::mkdir(P("data").c_str(), 0755), 0);
  const PartialImage image = storagetest::Image(size, 1, {false, true, false});
  Bytes file = archivefixtures::OnePartFile(image, Sample(size, 7));
  file[size] |= 0xF8;  // bits of chunks 3..7, which do not exist
  ASSERT_TRUE(archivefixtures::WriteWholeFile(path_, file));
  auto f = OpenFile(size, 1);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->GetPresentBytes(), C);
  EXPECT_FALSE(f->IsAllPresent());
}

TEST_F(PartialFileTest, CloseAnswersWhetherTheBitfieldReachedTheDisk) {
  const Bytes data = Sample(2 * C, 8);
  {
    auto f = OpenFile(2 * C, 1);
    ASSERT_NE(f, nullptr);
    ASSERT_TRUE(f->WriteChunks(data.data(), 0, C));
    EXPECT_TRUE(f->Close());
  }
  platform::fault::ScopedFaults faults;
  auto f = OpenFile(2 * C, 1);
  ASSERT_NE(f, nullptr);
  ASSERT_TRUE(f->WriteChunks(data.data() + C, C, C));
  platform::fault::Inject("flush", path_, EIO);
  EXPECT_FALSE(f->Close());
  platform::fault::Clear();
  f.reset();
  // The bit of the chunk whose data was not flushed did not reach the disk.
  EXPECT_EQ(Stored().present, (std::vector<bool>{true, false}));
}

TEST_F(PartialFileTest, BitfieldFlushesAreThrottledAndFollowTheData) {
  const Bytes data = Sample(4 * C, 9);
  auto f = OpenFile(4 * C, 1);
  ASSERT_NE(f, nullptr);
  ASSERT_TRUE(f->WriteChunks(data.data(), 0, C));
  EXPECT_EQ(Stored().present, std::vector<bool>(4, false));  // not yet flushed
  clock_.AdvanceMonotonic(28000);
  ASSERT_TRUE(f->WriteChunks(data.data() + C, C, C));
  EXPECT_EQ(Stored().present, (std::vector<bool>{true, true, false, false}));
}

TEST_F(PartialFileTest, PartialBytesSurviveACloseInOneProcess) {
  const uint64_t size = 2 * C;
  const Bytes data = Sample(size, 10);
  {
    auto f = OpenFile(size, 1);
    ASSERT_NE(f, nullptr);
    ASSERT_TRUE(f->Write(data.data() + C, C, 1000));
    EXPECT_FALSE(f->IsRangePresent(C, 1));
  }
  EXPECT_GE(PartialChunkRegistry::Size(), 1u);
  auto f = OpenFile(size, 1);
  ASSERT_NE(f, nullptr);
  ASSERT_TRUE(f->Write(data.data() + C + 1000, C + 1000, C - 1000));
  EXPECT_TRUE(f->IsRangePresent(C, C));
}

// Without the lock a file with no usable trailer cannot be set up; the open tries eleven times
// with the delays between, unless cancelled.
TEST_F(PartialFileTest, OpenRetriesWithTheDelaysAndStopsWhenCancelled) {
  ASSERT_EQ(::mkdir(P("data").c_str(), 0755), 0);
  ASSERT_TRUE(archivefixtures::WriteWholeFile(path_, Bytes(100, 1)));
  File::StreamRecord* holder = PartialFileBase::Locking::CreateLockFile(path_ + ".lock");
  ASSERT_NE(holder, nullptr);
  EXPECT_EQ(OpenFile(C, 1), nullptr);
  EXPECT_EQ(clock_.sleeps(), (std::vector<uint32_t>{100, 500, 1000, 2000, 3000, 5000, 7000, 10000, 12000, 15000}));

  File::PreallocateRequest request;
  request.state = File::kPreallocCancelled;
  EXPECT_EQ(OpenFile(C, 1, &request), nullptr);
  EXPECT_EQ(clock_.sleeps().size(), 10u);  // no attempt at all

  File::PreallocateRequest later;
  clock_.OnSleep(
      [](size_t n, void* r) {
        if (n == 12) static_cast<File::PreallocateRequest*>(r)->state = File::kPreallocCancelled;
      },
      &later);
  EXPECT_EQ(OpenFile(C, 1, &later), nullptr);
  EXPECT_EQ(clock_.sleeps().size(), 12u);
  clock_.OnSleep(nullptr, nullptr);
  File::Close(holder);
}

TEST_F(PartialFileTest, AWriteFailureWhileSettingUpGivesUpAtOnce) {
  platform::fault::ScopedFaults faults;
  platform::fault::Inject("write", path_, ENOSPC);
  EXPECT_EQ(OpenFile(C, 1), nullptr);
  EXPECT_TRUE(clock_.sleeps().empty());
  const File::ErrorRecord* e = File::GetErrorMessages();
  ASSERT_NE(e, nullptr);
  EXPECT_NE(e->text.find("Storage::PartialFile::RebuildHeader - Failed to write to disk"), std::string::npos);
  EXPECT_NE(e->text.find("Failed to create data archive - Insufficient disk space"), std::string::npos);
  EXPECT_NE(access((path_ + ".lock").c_str(), F_OK), 0);
}

// Holes are punched when the data file's own volume takes them, whatever volume the current
// directory is on.
TEST_F(PartialFileTest, HolesArePunchedOnTheDataFilesVolume) {
  const uint64_t size = 5 * C;
  ASSERT_EQ(::mkdir(P("data").c_str(), 0755), 0);
  const PartialImage image = storagetest::Image(size, 1, {true, false, false, true, false});
  const Bytes data = Sample(size, 11);
  ASSERT_TRUE(archivefixtures::WriteWholeFile(path_, archivefixtures::OnePartFile(image, data)));
  ::sync();
  char cwd[1024];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(::chdir("/proc"), 0);  // a volume without sparse files
  File::PreallocateRequest request;
  request.sparse = 1;
  auto f = OpenFile(size, 1, &request);
  ASSERT_EQ(::chdir(cwd), 0);
  ASSERT_NE(f, nullptr);
  f.reset();
  const Bytes disk = ReadAll(path_);
  EXPECT_EQ(Bytes(disk.begin(), disk.begin() + C), Bytes(data.begin(), data.begin() + C));
  EXPECT_EQ(Bytes(disk.begin() + C, disk.begin() + 3 * C), Bytes(2 * C, 0));  // the run inside
  EXPECT_EQ(Bytes(disk.begin() + 4 * C, disk.begin() + 5 * C),
            Bytes(data.begin() + 4 * C, data.end()));  // the run at the end stays
}

}  // namespace
}  // namespace Halvorn::Storage
