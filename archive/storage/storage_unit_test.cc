// Storage units over a real partial file and a counting remote source: which pieces of a read
// come from where, what is fetched and queued, the write-back by the worker (its turns shared
// between units), the staging buffer when it is full, failures, and readers on many threads.
#include "archive/storage/storage_unit.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "archive/partial/partial_file.h"
#include "archive/partial/storage_test_util.h"
#include "archive/storage/callback_guard.h"
#include "archive/storage/rate_meter.h"

namespace Halvorn::Storage {
namespace {

using namespace storagetest;

// Serves the source bytes and logs every read.
class FakeRemote final : public StorageSource {
 public:
  explicit FakeRemote(const Bytes* data) : data_(data) {}
  bool Read(void* buffer, uint64_t offset, uint32_t size) override {
    std::lock_guard<std::mutex> guard(lock_);
    reads_.emplace_back(offset, size);
    if (fail_ || offset + size > data_->size()) return false;
    std::memcpy(buffer, data_->data() + offset, size);
    return true;
  }
  bool SkipPresent(MissingRange*) override { return false; }
  bool MeasureMissing(MissingRange*) override { return false; }
  void AlignToChunks(MissingRange*) override {}
  std::vector<std::pair<uint64_t, uint32_t>> Reads() {
    std::lock_guard<std::mutex> guard(lock_);
    return reads_;
  }
  void Clear() {
    std::lock_guard<std::mutex> guard(lock_);
    reads_.clear();
  }
  void SetFailing(bool on) { fail_ = on; }

 private:
  const Bytes* data_;
  std::mutex lock_;
  std::vector<std::pair<uint64_t, uint32_t>> reads_;
  std::atomic<bool> fail_{false};
};

class StorageUnitTest : public storagetest::StorageTest {
 protected:
  void SetUp() override {
    StorageTest::SetUp();
    tracker_.Assign(new StorageTracker);
  }
  void TearDown() override {
    // The worker may still hold the unit, and through it the tracker, after the test's own
    // references go, and write with the clock this fixture takes down: it is joined first.
    tracker_->Stop();
    if (unit_) unit_->Release();
    tracker_.Release();
    StorageTest::TearDown();
  }
  // A unit over a new partial file of the source's size with the given chunks already present.
  void MakeUnit(const Bytes& source, const std::vector<int>& present, int32_t id = 1) {
    source_ = &source;
    PartialFile* file = OpenPartialFile(nullptr, P("f" + std::to_string(id)).c_str(), source.size(), 1, nullptr);
    ASSERT_NE(file, nullptr);
    for (int i : present) {
      const uint64_t at = static_cast<uint64_t>(i) * C;
      ASSERT_TRUE(
          file->WriteChunks(source.data() + at, at, static_cast<uint32_t>(std::min<uint64_t>(C, source.size() - at))));
    }
    remote_ = new FakeRemote(&source);
    unit_ = tracker_->GetUnit(id);
    unit_->ReplaceStorage(file, new CacheSource, remote_, source.size());
  }
  Bytes Fetch(uint64_t offset, uint32_t size, bool* ok = nullptr) {
    Bytes out(size);
    uint32_t n = size;
    const bool fetched = unit_->FetchData(offset, &n, out.data());
    if (ok) *ok = fetched;
    EXPECT_TRUE(!fetched || n == size);
    return out;
  }
  Bytes Slice(uint64_t offset, uint64_t size) const {
    return Bytes(source_->begin() + static_cast<long>(offset), source_->begin() + static_cast<long>(offset + size));
  }

  Halvorn::Lock::RefCountedPtr<StorageTracker> tracker_;
  StorageUnit* unit_ = nullptr;
  FakeRemote* remote_ = nullptr;
  const Bytes* source_ = nullptr;
  storagetest::FakeClock clock_;
};

TEST_F(StorageUnitTest, ReadIsServedLocalRemoteLocal) {
  const Bytes source = Sample(5 * C, 1);
  MakeUnit(source, {0, 3, 4});
  EXPECT_EQ(Fetch(100, static_cast<uint32_t>(4 * C - 200)), Slice(100, 4 * C - 200));
  EXPECT_EQ(remote_->Reads(), (std::vector<std::pair<uint64_t, uint32_t>>{{C, 2 * C}}));
}

TEST_F(StorageUnitTest, ASmallReadFetchesItsWholeChunkAndWritesItBack) {
  const Bytes source = Sample(3 * C + 300, 2);
  MakeUnit(source, {});
  EXPECT_EQ(Fetch(C + 5, 10), Slice(C + 5, 10));
  // The last chunk is cut at the end of the file.
  EXPECT_EQ(Fetch(source.size() - 3, 2), Slice(source.size() - 3, 2));
  EXPECT_EQ(remote_->Reads(), (std::vector<std::pair<uint64_t, uint32_t>>{{C, C}, {3 * C, 300}}));
  ASSERT_TRUE(unit_->Flush());
  EXPECT_TRUE(unit_->IsRangePresent(C, C));
  EXPECT_TRUE(unit_->IsRangePresent(3 * C, 300));
  remote_->Clear();
  EXPECT_EQ(Fetch(C, static_cast<uint32_t>(C)), Slice(C, C));
  EXPECT_TRUE(remote_->Reads().empty());
  // A read past the end is cut to it.
  Bytes out(1000);
  uint32_t n = 1000;
  ASSERT_TRUE(unit_->FetchData(source.size() - 100, &n, out.data()));
  EXPECT_EQ(n, 100u);
  EXPECT_FALSE(unit_->FetchData(source.size(), &n, out.data()));
}

TEST_F(StorageUnitTest, TheWorkerWritesQueuedDataAndTellsTheCompletion) {
  const Bytes source = Sample(4 * C, 3);
  MakeUnit(source, {});
  StagingSlots& slots = tracker_->slots();
  const SlotHandle h = slots.AllocateExact(2);
  ASSERT_EQ(SlotCount(h), 2u);
  std::memcpy(slots.Data(h), source.data() + C, 2 * C);
  auto* done = new WriteCompletion(unit_, C, 2 * C);
  ASSERT_TRUE(unit_->QueueWrite(done, C, 2 * C, h));
  slots.Release(h);
  ASSERT_TRUE(done->Wait(60000));
  EXPECT_EQ(done->result.load(), 1);
  done->Release();
  EXPECT_TRUE(unit_->IsRangePresent(C, 2 * C));
  EXPECT_EQ(slots.statistics().inUse, 0);
}

// With every staging slot referenced, fetches write back at once, on the reading thread.
TEST_F(StorageUnitTest, AFullStagingBufferMakesFetchesWriteBackAtOnce) {
  const Bytes source = Sample(4 * C, 4);
  MakeUnit(source, {});
  StagingSlots& slots = tracker_->slots();
  const SlotHandle a = slots.AllocateExact(127), b = slots.AllocateExact(1);
  ASSERT_EQ(SlotCount(a) + SlotCount(b), 128u);
  bool ok = false;
  EXPECT_EQ(Fetch(10, 10, &ok), Slice(10, 10));
  EXPECT_TRUE(ok);
  EXPECT_TRUE(unit_->IsRangePresent(0, C));
  EXPECT_EQ(Fetch(C, 2 * C, &ok), Slice(C, 2 * C));
  EXPECT_TRUE(ok);
  EXPECT_TRUE(unit_->IsRangePresent(C, 2 * C));
  EXPECT_EQ(unit_->PendingCount(), 0u);
  slots.Release(a);
  slots.Release(b);
}

TEST_F(StorageUnitTest, AnUnalignedFetchThatFailsNamesItsPiece) {
  const Bytes source = Sample(2 * C, 4);
  MakeUnit(source, {});
  remote_->SetFailing(true);
  bool ok = true;
  Fetch(10, 10, &ok);
  EXPECT_FALSE(ok);
  EXPECT_EQ(File::GetErrorMessages()->message,
            "Halvorn::Storage::StorageUnit::FetchData - fail to fetch remote unaligned data: offset 10 amount 10");
}

TEST_F(StorageUnitTest, ARemoteFailureFailsTheRead) {
  const Bytes source = Sample(3 * C, 5);
  MakeUnit(source, {0});
  remote_->SetFailing(true);
  bool ok = true;
  Bytes got = Fetch(100, static_cast<uint32_t>(2 * C), &ok);
  EXPECT_FALSE(ok);
  EXPECT_EQ(Bytes(got.begin(), got.begin() + C - 100), Slice(100, C - 100));  // what was local stays
  EXPECT_EQ(File::GetErrorMessages()->message,
            "Halvorn::Storage::StorageUnit::FetchData - fail to fetch remote aligned data: offset 16384 amount 16384");
}

TEST(StagingSlots, RunsAreFoundAndCounted) {
  StagingSlots slots;
  const SlotHandle a = slots.AllocateExact(3), b = slots.AllocateExact(2);
  EXPECT_EQ(a, MakeSlotHandle(0, 3));
  EXPECT_EQ(b, MakeSlotHandle(3, 2));
  slots.Release(a);
  EXPECT_EQ(slots.AllocateExact(2), MakeSlotHandle(0, 2));
  // Free now: slot 2 alone, then 5..127. The longest run wins unless one of exactly n comes.
  EXPECT_EQ(slots.AllocateUpTo(5), MakeSlotHandle(5, 5));
  EXPECT_EQ(slots.AllocateUpTo(200), MakeSlotHandle(10, 118));
  EXPECT_EQ(slots.AllocateUpTo(4), MakeSlotHandle(2, 1));
  EXPECT_EQ(slots.AllocateExact(1), 0u);
  const SlotHandle extra = slots.AddReference(5, 2 * C + 1);  // three slots
  EXPECT_EQ(extra, MakeSlotHandle(5, 3));
  EXPECT_EQ(slots.AddReference(5, 0), 0u);
  StagingSlots::Statistics s = slots.statistics();
  EXPECT_EQ(s.inUse, 128);
  EXPECT_EQ(s.peakInUse, 128);
  EXPECT_EQ(s.largestRun, 118);
  EXPECT_EQ(s.highestEnd, 128);
  EXPECT_EQ(s.totalHanded, 3 + 2 + 2 + 5 + 118 + 1);
  slots.Release(MakeSlotHandle(5, 5));
  EXPECT_EQ(slots.statistics().inUse, 126);  // three of them still have the extra reference
  slots.Release(extra);
  EXPECT_EQ(slots.statistics().inUse, 123);
  EXPECT_EQ(slots.FindFreeRun(10, 0), MakeSlotHandle(5, 5));
}

// A backing store that logs its writes (with its unit's name) and can hold the first one.
class LoggingBacking final : public PartialFileBase {
 public:
  struct Log {
    std::mutex lock;
    std::condition_variable cv;
    bool gateOpen = false;
    std::vector<char> order;
  };
  LoggingBacking(char name, Log* log, bool gate)
      : PartialFileBase(64 * C, 0, &record_), name_(name), log_(log), gate_(gate) {
    AdoptBitfield(GetLocalBitfieldFactory().Create(64));
  }
  bool WriteChunks(const void*, uint64_t, uint32_t) override {
    std::unique_lock<std::mutex> guard(log_->lock);
    if (gate_) log_->cv.wait(guard, [&] { return log_->gateOpen; });
    log_->order.push_back(name_);
    return true;
  }
  bool FlushBitfield() override { return true; }
  bool Close() override { return true; }

 private:
  static inline File::StreamRecord record_;
  char name_;
  Log* log_;
  bool gate_;
};

// One busy unit does not keep the worker from the others: after a turn of about 1 MiB the
// worker serves the next unit with queued writes.
TEST(StorageTracker, TurnsPassBetweenUnits) {
  Halvorn::Lock::RefCountedPtr<StorageTracker> tracker(new StorageTracker);
  LoggingBacking::Log log;
  StorageUnit* units[3];
  const char names[3] = {'Z', 'A', 'B'};
  for (int i = 0; i < 3; ++i) {
    units[i] = tracker->GetUnit(i);
    units[i]->ReplaceStorage(new LoggingBacking(names[i], &log, i == 0), nullptr, nullptr, 64 * C);
  }
  std::vector<WriteCompletion*> done;
  auto queue = [&](StorageUnit* unit, int count) {
    auto* completion = new WriteCompletion(unit, 0, 1);
    done.push_back(completion);
    for (int k = 0; k < count; ++k) {
      const SlotHandle h = tracker->slots().AllocateExact(4);
      ASSERT_NE(h, 0u);
      unit->QueueWrite(completion, static_cast<uint64_t>(k) * 4 * C, 4 * C, h);
      tracker->slots().Release(h);
    }
  };
  queue(units[0], 1);  // the worker starts and waits in this write
  queue(units[1], 24);
  queue(units[2], 4);
  {
    std::lock_guard<std::mutex> guard(log.lock);
    log.gateOpen = true;
  }
  log.cv.notify_all();
  for (WriteCompletion* c : done) {
    EXPECT_TRUE(c->Wait(60000));
    c->Release();
  }
  std::string order(log.order.begin(), log.order.end());
  EXPECT_EQ(order, "Z" + std::string(17, 'A') + "BBBB" + std::string(7, 'A'));
  for (StorageUnit* u : units) u->Release();
  tracker->Stop();  // the worker lets go of the unit it served last
  EXPECT_EQ(tracker->UnitCount(), 0u);
}

TEST_F(StorageUnitTest, ReadersOnManyThreadsGetTheSourceBytes) {
  const Bytes source = Sample(64 * C + 77, 6);
  MakeUnit(source, {3, 4, 10, 40});
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(t);
      for (int k = 0; k < 150; ++k) {
        const uint64_t offset = rng() % source.size();
        const uint32_t size = static_cast<uint32_t>(1 + rng() % std::min<uint64_t>(5 * C, source.size() - offset));
        Bytes out(size);
        uint32_t n = size;
        if (!unit_->FetchData(offset, &n, out.data()) || out != Slice(offset, size)) ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  ASSERT_TRUE(unit_->Flush());
  EXPECT_EQ(tracker_->slots().statistics().inUse, 0);
}

TEST(CallbackGuard, CallsOnceUnlessCancelled) {
  int calls = 0;
  auto count = [](void* n, int32_t by) { *static_cast<int*>(n) += by; };
  { CallbackGuard g(count, &calls, 2); }
  EXPECT_EQ(calls, 2);
  {
    CallbackGuard g(count, &calls, 5);
    g.Invoke();
  }
  EXPECT_EQ(calls, 7);
  {
    CallbackGuard g(count, &calls, 100);
    g.Cancel();
  }
  EXPECT_EQ(calls, 7);
  {
    CallbackGuard g([](void*, int32_t) { throw 1; }, nullptr, 0);
  }
}

namespace meter {
int g_reports = 0;
int32_t g_rate = 0;
void Report(const uint32_t*, uint32_t, uint32_t, int32_t rate) {
  ++g_reports;
  g_rate = rate;
}
}  // namespace meter

TEST(DownloadRateMeter, ReportsAfterFiveSecondsAndSamplesEveryHundredMilliseconds) {
  storagetest::FakeClock clock;
  DownloadRateMeter::Reset();
  DownloadRateMeter::SetReporting(true, &meter::Report);
  meter::g_reports = 0;
  // 10,000 bytes every 50 ms: a sample at most every 100 ms.
  for (int i = 0; i < 98; ++i) {
    clock.AdvanceMonotonic(50);
    DownloadRateMeter::Add(10000);
  }
  EXPECT_EQ(meter::g_reports, 0);  // 4,900 ms
  clock.AdvanceMonotonic(150);
  DownloadRateMeter::Add(10000);
  EXPECT_EQ(meter::g_reports, 1);
  // 200,000 bytes per second, from the samples held.
  EXPECT_NEAR(meter::g_rate, 200000, 20000);
  EXPECT_EQ(DownloadRateMeter::TotalBytes(), 990000u);
  DownloadRateMeter::Reset();
  EXPECT_EQ(DownloadRateMeter::Rate(), 0);
  EXPECT_EQ(DownloadRateMeter::TotalBytes(), 0u);
}

}  // namespace
}  // namespace Halvorn::Storage
