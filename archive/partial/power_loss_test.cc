// Power-loss order: a driver on top of the default stack records every write and flush of a
// partial file's files. For every point of the run a power loss is then played the worst way:
// what was flushed stays, of the rest the metadata writes (bitfield, trailer, ".meta") reach
// the disk and the data writes do not. Present bits must never cover data that is not there.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "archive/partial/partial_file.h"
#include "archive/partial/split_partial_file.h"
#include "archive/partial/storage_test_util.h"

namespace Halvorn::Storage {
namespace {

namespace File = Halvorn::File;
using namespace storagetest;

struct Op {
  std::string path;
  bool flush = false;
  uint64_t offset = 0;
  Bytes data;
};

std::mutex g_lock;
std::vector<Op>* g_ops = nullptr;
std::string g_prefix;

bool Watched(const File::StreamRecord* s) { return s && s->path.rfind(g_prefix, 0) == 0; }

bool RecordWrite(File::Stack* stack, File::Request* r) {
  if (Watched(r->stream)) {
    std::lock_guard<std::mutex> guard(g_lock);
    const auto* p = static_cast<const uint8_t*>(r->buffer);
    g_ops->push_back({r->stream->path, false, r->offset, Bytes(p, p + r->count)});
  }
  return File::DispatchNext(stack, r);
}

bool RecordFlush(File::Stack* stack, File::Request* r) {
  if (Watched(r->stream)) {
    std::lock_guard<std::mutex> guard(g_lock);
    g_ops->push_back({r->stream->path, true, 0, {}});
  }
  return File::DispatchNext(stack, r);
}

const File::Driver& Recorder() {
  static const File::Driver d = [] {
    File::Driver x;
    x.handlers[File::kOpWriteAt / 4] = &RecordWrite;
    x.handlers[File::kOpFlush / 4] = &RecordFlush;
    return x;
  }();
  return d;
}

class PowerLossTest : public storagetest::StorageTest, public ::testing::WithParamInterface<storagetest::Form> {
 protected:
  void SetUp() override {
    StorageTest::SetUp();
    g_ops = &ops_;
    g_prefix = dir_;
    File::GetDefaultStack()->Push(&Recorder());
  }
  void TearDown() override {
    File::GetDefaultStack()->Remove(&Recorder());
    g_ops = nullptr;
    StorageTest::TearDown();
  }
  std::vector<Op> ops_;
  storagetest::FakeClock clock_;
};

TEST_P(PowerLossTest, PresentBitsNeverCoverDataLostWithThePower) {
  const uint64_t size = 12 * C + 500;
  const std::string path = P("file.bin");
  const Bytes data = Sample(size, 1);
  {
    std::unique_ptr<PartialFileBase> f(
        GetParam().split ? static_cast<PartialFileBase*>(OpenSplitPartialFile(nullptr, path.c_str(), size, 2, nullptr))
                         : OpenPartialFile(nullptr, path.c_str(), size, 2, nullptr));
    ASSERT_NE(f, nullptr);
    const int order[] = {3, 0, 7, 12, 1, 8, 4, 11, 2, 5, 9, 6, 10};
    for (int i : order) {
      const uint64_t at = static_cast<uint64_t>(i) * C;
      ASSERT_TRUE(f->WriteChunks(data.data() + at, at, static_cast<uint32_t>(std::min<uint64_t>(C, size - at))));
      if (i % 3 == 0) clock_.AdvanceMonotonic(30000);  // a throttled flush on the next write
    }
    ASSERT_TRUE(f->Close());
  }
  ASSERT_GT(ops_.size(), 10u);
  const std::string meta = path + ".meta";
  auto isMetadata = [&](const Op& op) { return GetParam().split ? op.path == meta : op.offset >= size; };
  for (size_t k = 0; k <= ops_.size(); ++k) {
    // The files at a power loss after the first k operations.
    std::map<std::string, Bytes> disk;
    std::map<std::string, size_t> lastFlush;
    for (size_t i = 0; i < k; ++i) {
      if (ops_[i].flush) lastFlush[ops_[i].path] = i + 1;
    }
    for (size_t i = 0; i < k; ++i) {
      const Op& op = ops_[i];
      if (op.flush) continue;
      const bool durable = i < lastFlush[op.path];
      if (!durable && !isMetadata(op)) continue;  // the data written since the last flush is gone
      Bytes& file = disk[op.path];
      if (file.size() < op.offset + op.data.size()) file.resize(op.offset + op.data.size());
      std::copy(op.data.begin(), op.data.end(), file.begin() + static_cast<long>(op.offset));
    }
    Bytes& file = disk[path];
    file.resize(std::max<size_t>(file.size(), size));
    archivefixtures::PartialImage image;
    if (GetParam().split) {
      if (!archivefixtures::ReadMetaFile(disk[meta], &image)) continue;
    } else if (!archivefixtures::ReadOnePartFile(file, &image)) {
      continue;
    }
    for (size_t i = 0; i < image.present.size(); ++i) {
      if (!image.present[i]) continue;
      const size_t at = i * C, n = std::min<size_t>(C, size - at);
      EXPECT_TRUE(std::equal(data.begin() + static_cast<long>(at), data.begin() + static_cast<long>(at + n),
                             file.begin() + static_cast<long>(at)))
          << "power lost after operation " << k << ": chunk " << i << " present without its data";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Forms, PowerLossTest, storagetest::BothForms(), storagetest::FormName);

}  // namespace
}  // namespace Halvorn::Storage
