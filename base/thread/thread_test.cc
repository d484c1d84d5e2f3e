/*
 * Exercises the thread module, the reference-counted pointer, thread-local storage and the worker
 * pool with real threads. Small entry functions serve as thread bodies and report through a
 * pointer to an event, probe or counter on the test's stack, so a test has to see its threads
 * finish before it returns. Events hold threads at a known point while the checks run, and bounded
 * polls cover what happens just after a join. The live-record count, the shared slot and the
 * captured leak text outlast a single test, so tests compare with a count taken at the start or
 * reset the state first.
 */
#include "base/thread/thread.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/live_objects/live_objects.h"
#include "base/thread/ref_counted.h"
#include "base/thread/thread_pool.h"
#include "base/thread/tls.h"
#include "platform/clock.h"
#include "platform/thread.h"

namespace Halvorn::Thread {
namespace {

// The result differs from the record's initial 0, so reading 7 shows that the return value was
// stored.
int32_t ReturnSeven(void*) { return 7; }

int32_t WaitOnEvent(void* arg) {
  static_cast<platform::Event*>(arg)->Wait();
  return 1;
}

// Written by ReadNames on the new thread and read only after Join, so it needs no lock.
struct NameProbe {
  std::string whole;
  std::string kernel;
  ThreadRecord* current = nullptr;
};

int32_t ReadNames(void* arg) {
  auto* probe = static_cast<NameProbe*>(arg);
  probe->current = GetCurrent();
  probe->whole = probe->current ? probe->current->name : "";
  probe->kernel = platform::ReadKernelThreadName(platform::CurrentThreadId());
  return 0;
}

TEST(Thread, LifecycleJoinRelease) {
  // Adds the main thread's record before the count is taken. Left to Create, that extra record
  // would keep the count from ever coming back to its starting value.
  Initialize();
  size_t before = LiveThreadCount();
  ThreadRecord* record = nullptr;
  ASSERT_TRUE(Create(&ReturnSeven, nullptr, &record, "Wickstart"));
  ASSERT_NE(record, nullptr);
  EXPECT_TRUE(Join(record));
  EXPECT_FALSE(IsActive(record));
  EXPECT_EQ(record->result, 7);
  EXPECT_TRUE(Join(record));  // a finished record returns at once
  Release(record);
  // The thread drops its own reference just after it finishes.
  for (int i = 0; i < 5000 && LiveThreadCount() != before; ++i) platform::SleepMilliseconds(1);
  EXPECT_EQ(LiveThreadCount(), before);
  EXPECT_TRUE(Join(nullptr));
  // Without an out pointer there is nowhere to put the creator's reference, so Create has to
  // refuse.
  EXPECT_FALSE(Create(&ReturnSeven, nullptr, nullptr, "x"));
}

TEST(Thread, ReleaseWithoutJoinLeavesTheThreadRunning) {
  Initialize();
  size_t before = LiveThreadCount();
  platform::Event go;
  ThreadRecord* record = nullptr;
  ASSERT_TRUE(Create(&WaitOnEvent, &go, &record, "detached"));
  Release(record);
  EXPECT_EQ(LiveThreadCount(), before + 1);  // the thread still holds its reference
  go.Set();
  // The creator's reference is gone, so there is nothing to join. The count is polled instead,
  // with up to 5000 sleeps of 1 ms, until the ending thread has dropped the last reference.
  for (int i = 0; i < 5000 && LiveThreadCount() != before; ++i) platform::SleepMilliseconds(1);
  EXPECT_EQ(LiveThreadCount(), before);
}

TEST(Thread, LongNamesStayWholeInTheRecord) {
  for (const char* name : {"Policy Handler Thread", "Process Monitor Thread (PID: 1234)", "", "Analytics"}) {
    NameProbe probe;
    ThreadRecord* record = nullptr;
    ASSERT_TRUE(Create(&ReadNames, &probe, &record, name));
    Join(record);
    EXPECT_EQ(probe.current, record);
    EXPECT_EQ(probe.whole, name);
    // The kernel's copy is compared with the first 15 bytes: "Policy Handler Thread" becomes
    // "Policy Handler " with its trailing space, while "Analytics" has 9 and stays whole.
    std::string cut = std::string(name).substr(0, 15);
    if (cut.empty()) {
      EXPECT_FALSE(probe.kernel.empty());  // unnamed: keeps the process's name
    } else {
      EXPECT_EQ(probe.kernel, cut);
    }
    Release(record);
  }
}

TEST(Thread, CurrentOfTheInitialThreadAndOfOthers) {
  Initialize();
  ThreadRecord* main = GetCurrent();
  ASSERT_NE(main, nullptr);
  EXPECT_EQ(main->thread_id, platform::CurrentThreadId());
  EXPECT_TRUE(IsActive(main));
  // Starts out non-null, so the null checked below must have been written by the unmanaged thread.
  ThreadRecord* other = main;
  std::thread unmanaged([&] { other = GetCurrent(); });
  unmanaged.join();
  EXPECT_EQ(other, nullptr);
}

TEST(Thread, PriorityLevels) {
  platform::Event go;
  ThreadRecord* record = nullptr;
  ASSERT_TRUE(Create(&WaitOnEvent, &go, &record, "prio"));
  int32_t level = -1;
  if (GetPriority(record, &level)) {
    EXPECT_EQ(level, kNormal);  // unless the tests run under nice
  }
  for (int32_t l : {kLowest, kBelowNormal, kIdle}) {
    ASSERT_TRUE(SetPriority(record, l));
    ASSERT_TRUE(GetPriority(record, &level));
    EXPECT_EQ(level, l);
  }
  // Levels run from 0 to 6, so 7 and -1 are the first values past either end.
  EXPECT_FALSE(SetPriority(record, 7));
  EXPECT_FALSE(SetPriority(record, -1));
  // Raising needs privilege (CI has it; an ordinary user does not).
  if (SetPriority(record, kTimeCritical)) {
    ASSERT_TRUE(GetPriority(record, &level));
    EXPECT_EQ(level, kTimeCritical);
  }
  // A nice value off the table: false, level untouched.
  ASSERT_TRUE(platform::SetThreadIdle(record->thread_id, false));
  // The highest nice value in the table is 10, so 13 matches no level. The thread has left the
  // idle class first, because idle is a scheduling class and not a nice value. The 99 is no level
  // either, so a stray write would show.
  if (platform::SetThreadNice(record->thread_id, 13)) {
    level = 99;
    EXPECT_FALSE(GetPriority(record, &level));
    EXPECT_EQ(level, 99);
  }
  go.Set();
  Join(record);
  Release(record);
}

TEST(Thread, AffinityAndProcessors) {
  int32_t count = GetProcessorCount();
  EXPECT_GE(count, platform::OnlineProcessorCount());
  ThreadRecord* main = GetCurrent();
  Affinity one{Affinity::kOne, 0};
  ASSERT_TRUE(SetAffinity(main, one));
  Affinity got;
  ASSERT_TRUE(GetAffinity(main, &got));
  EXPECT_EQ(got.kind, Affinity::kOne);
  // Indexes run from 0 to count - 1, which makes count the first one refused above and -1 the
  // first below. In the third call the kind is at fault: 5 is neither kOne nor kAll.
  EXPECT_FALSE(SetAffinity(main, Affinity{Affinity::kOne, count}));
  EXPECT_FALSE(SetAffinity(main, Affinity{Affinity::kOne, -1}));
  EXPECT_FALSE(SetAffinity(main, Affinity{5, 0}));
  // The changes were made to the main thread itself, so it must get all processors back or the
  // tests after this one would run confined to processor 0.
  EXPECT_TRUE(SetAffinity(main, Affinity{Affinity::kAll, 0}));
  ASSERT_TRUE(GetAffinity(main, &got));
  EXPECT_EQ(got.kind, Affinity::kAll);
}

TEST(Thread, EventsRunOnceAtomics) {
  EventHandle e = nullptr;
  ASSERT_TRUE(CreateEvent(&e));
  // A time of 0 polls without waiting. The new event is unsignalled, one SetEvent lets a single
  // wait through, and the next wait finds it reset.
  EXPECT_FALSE(WaitEvent(e, 0));
  SetEvent(e);
  EXPECT_TRUE(WaitEvent(e, 0));
  EXPECT_FALSE(WaitEvent(e, 0));  // auto-reset
  CloseEvent(&e);
  EXPECT_EQ(e, nullptr);

  OnceGuard guard;
  std::atomic<int> runs{0};
  std::atomic<int> after{0};
  std::vector<std::thread> threads;
  // The function sleeps for 20 ms so that many of the 32 threads arrive while it is still running.
  // A caller that came back too early would read 0 runs and be missing from after.
  for (int i = 0; i < 32; ++i)
    threads.emplace_back([&] {
      RunOnce(
          &guard,
          [](void* arg) {
            platform::SleepMilliseconds(20);
            ++*static_cast<std::atomic<int>*>(arg);
          },
          &runs);
      if (runs.load() == 1) ++after;  // every caller returns after the function ran
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(after.load(), 32);

  int32_t counter = 0;
  threads.clear();
  // Each pass adds 2 and takes 1 away, so 8 threads of 10000 passes must end at 80000. A lost
  // update would change the total.
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      for (int j = 0; j < 10000; ++j) {
        AtomicIncrement(&counter);
        AtomicIncrement(&counter);
        AtomicDecrement(&counter);
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 80000);

  platform::CriticalSection cs;
  EXPECT_TRUE(TryEnterCriticalSection(&cs));
  bool other = true;
  // Tried from a second thread, since a second try by the owner would prove nothing if the section
  // allowed re-entry. The flag starts true, so false can only come from the refused try.
  std::thread t([&] { other = TryEnterCriticalSection(&cs); });
  t.join();
  EXPECT_FALSE(other);
  cs.Leave();
}

// Adds one to the test's counter when it is destroyed, which shows the moment the last reference
// goes. The counter is not owned and must outlive the object.
class Counted : public Halvorn::Lock::RefCounted {
 public:
  explicit Counted(int* deleted) : deleted_(deleted) {}
  ~Counted() override { ++*deleted_; }

 private:
  int* deleted_;
};

TEST(RefCounted, AssignAndRelease) {
  int deleted = 0;
  Halvorn::Lock::RefCountedPtr<Counted> a(new Counted(&deleted));
  EXPECT_EQ(a->UseCount(), 1);
  a.Assign(a.get());  // self-assignment keeps the object
  EXPECT_EQ(a->UseCount(), 1);
  Halvorn::Lock::RefCountedPtr<Counted> b = a;
  EXPECT_EQ(a->UseCount(), 2);
  // Moves a to a second object and leaves b as the sole owner of the first. Nothing is deleted
  // until b releases the first object, and the second goes when a releases it.
  a.Assign(new Counted(&deleted));
  EXPECT_EQ(deleted, 0);
  b.Release();
  EXPECT_EQ(deleted, 1);
  a.Release();
  EXPECT_EQ(deleted, 2);
}

// ---- thread-local storage ----

std::atomic<int> g_destroyed{0};
// The stored pointers are really small integers, and destroying one adds its value. The total
// therefore tells which values were destroyed as well as how many.
void CountDestroy(void* value) { g_destroyed += static_cast<int>(reinterpret_cast<intptr_t>(value)); }
Halvorn::ThreadLocalStorage::Slot g_slot;

int32_t SetTlsValue(void*) {
  Halvorn::ThreadLocalStorage::Set(&g_slot, reinterpret_cast<void*>(intptr_t{1}));
  return 0;
}

TEST(ThreadLocalStorage, DestructorRunsWhenAManagedThreadExits) {
  ASSERT_TRUE(Halvorn::ThreadLocalStorage::Allocate(&g_slot, &CountDestroy));
  g_destroyed = 0;
  for (int i = 0; i < 3; ++i) {
    ThreadRecord* record = nullptr;
    ASSERT_TRUE(Create(&SetTlsValue, nullptr, &record, "tls"));
    Join(record);
    Release(record);
  }
  // Read without polling: the destructors have to run before Join reports the thread finished.
  // Three threads that each stored 1 give 3.
  EXPECT_EQ(g_destroyed.load(), 3);
  EXPECT_EQ(Halvorn::ThreadLocalStorage::UnmanagedCount(), 0);
}

TEST(ThreadLocalStorage, EveryUnmanagedValueIsRememberedAndDestroyedAtItsThreadsExit) {
  Initialize();  // this thread has a record; the std::threads below do not
  ASSERT_TRUE(Halvorn::ThreadLocalStorage::Allocate(&g_slot, &CountDestroy));
  g_destroyed = 0;
  constexpr int kThreads = 40;
  std::atomic<int> stored{0};
  // Both events are gates. The last thread to store opens all_stored, and may_exit keeps all 40
  // alive while their values are counted. The second needs manual reset, because one Set has to
  // let every waiter through.
  platform::Event all_stored(platform::Event::Reset::kManual);
  platform::Event may_exit(platform::Event::Reset::kManual);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&] {
      Halvorn::ThreadLocalStorage::Set(&g_slot, reinterpret_cast<void*>(intptr_t{1}));
      if (++stored == kThreads) all_stored.Set();
      may_exit.Wait();
    });
  all_stored.Wait();
  EXPECT_EQ(Halvorn::ThreadLocalStorage::UnmanagedCount(), kThreads);
  EXPECT_EQ(g_destroyed.load(), 0);
  may_exit.Set();
  for (auto& t : threads) t.join();
  EXPECT_EQ(g_destroyed.load(), kThreads);
  EXPECT_EQ(Halvorn::ThreadLocalStorage::UnmanagedCount(), 0);
}

// What an unmanaged thread does with its value before it ends, and what its exit destroys.
TEST(ThreadLocalStorage, UnmanagedValuesClearedOrDestroyedEarlyAreNotDestroyedAgain) {
  Initialize();
  ASSERT_TRUE(Halvorn::ThreadLocalStorage::Allocate(&g_slot, &CountDestroy));
  // The body is a plain function pointer, so the lambdas capture nothing and reach the slot and
  // the counter as globals.
  struct Case {
    const char* what;
    void (*body)();
    int destroyed_at_exit;
  };
  const Case cases[] = {
      {"kept", [] { Halvorn::ThreadLocalStorage::Set(&g_slot, reinterpret_cast<void*>(intptr_t{1})); }, 1},
      {"replaced",
       [] {
         Halvorn::ThreadLocalStorage::Set(&g_slot, reinterpret_cast<void*>(intptr_t{100}));
         // Set drops the old value without destroying it. If the 100 were destroyed too, the total
         // would be 101 and not 1.
         Halvorn::ThreadLocalStorage::Set(&g_slot, reinterpret_cast<void*>(intptr_t{1}));
       },
       1},
      {"cleared",
       [] {
         Halvorn::ThreadLocalStorage::Set(&g_slot, reinterpret_cast<void*>(intptr_t{1}));
         Halvorn::ThreadLocalStorage::Set(&g_slot, nullptr);
       },
       0},
      {"destroyed early",
       [] {
         Halvorn::ThreadLocalStorage::Set(&g_slot, reinterpret_cast<void*>(intptr_t{1}));
         // Adds 1, which the next line takes off again. A second destruction at thread exit would
         // bring the count back to 1 where 0 is expected.
         Halvorn::ThreadLocalStorage::RunDestructors();
         g_destroyed -= 1;  // counts only what the exit destroys
       },
       0},
  };
  for (const Case& c : cases) {
    g_destroyed = 0;
    std::thread(c.body).join();
    EXPECT_EQ(g_destroyed.load(), c.destroyed_at_exit) << c.what;
    EXPECT_EQ(Halvorn::ThreadLocalStorage::UnmanagedCount(), 0) << c.what;
  }
}

// Values of std::threads are destroyed when each ends even when one of them is the first to
// use the module: the main record stays the process's main thread's. Run in a fresh process,
// so that nothing has started the module yet.
TEST(ThreadLocalStorage, AStdThreadThatStartsTheModuleIsNotTheMainThread) {
  // This style runs the test binary again for the child and does not merely fork, so the child
  // inherits no module state from earlier tests.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        static Halvorn::ThreadLocalStorage::Slot slot;
        static std::atomic<int> made{0};
        static std::atomic<int> freed{0};
        bool had_record = false;
        for (int i = 0; i < 8; ++i)
          std::thread([&] {
            // Each thread finds its own value missing and makes one, so eight threads make 8. The
            // first of them also starts the module. Were it taken for the main thread, had_record
            // would turn true.
            Halvorn::ThreadLocalStorage::Get(
                &slot,
                []() -> void* {
                  ++made;
                  return new int(1);
                },
                [](void* v) {
                  ++freed;
                  delete static_cast<int*>(v);
                });
            // A plain bool is enough here, because each thread is joined before the next one
            // starts.
            had_record |= GetCurrent() != nullptr;
          }).join();
        ThreadRecord* main = GetCurrent();
        bool ok = made == 8 && freed == 8 && !had_record && main && main->thread_id == platform::CurrentThreadId() &&
                  Halvorn::ThreadLocalStorage::UnmanagedCount() == 0;
        if (!ok)
          std::fprintf(stderr, "made %d freed %d had_record %d main %p\n", made.load(), freed.load(), had_record,
                       static_cast<void*>(main));
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(ThreadLocalStorage, GetMakesTheValueOnce) {
  static Halvorn::ThreadLocalStorage::Slot slot;
  // Static, so that the factory can count without a capture and still convert to a plain function
  // pointer.
  static std::atomic<int> made{0};
  auto factory = []() -> void* {
    ++made;
    return new int(5);
  };
  auto destroy = [](void* v) { delete static_cast<int*>(v); };
  void* a = Halvorn::ThreadLocalStorage::Get(&slot, factory, destroy);
  void* b = Halvorn::ThreadLocalStorage::Get(&slot, factory, destroy);
  EXPECT_EQ(a, b);
  EXPECT_EQ(made.load(), 1);
  EXPECT_EQ(*static_cast<int*>(a), 5);
  Halvorn::ThreadLocalStorage::RunDestructors();
  // Without a factory Get makes nothing, so null shows that RunDestructors emptied the slot as
  // well as freeing the value.
  EXPECT_EQ(Halvorn::ThreadLocalStorage::Get(&slot), nullptr);
}

// ---- thread pool ----

struct PoolTask {
  std::atomic<int>* done;
  int sleep_ms;
};

int32_t SleepThenCount(void* arg) {
  auto* task = static_cast<PoolTask*>(arg);
  platform::SleepMilliseconds(task->sleep_ms);
  // Counted last, so the number stands for tasks that got through their sleep.
  ++*task->done;
  return 3;
}

TEST(ThreadPool, SubmitJoinAndCurrent) {
  ThreadPool pool(1, 0);
  NameProbe probe;
  ThreadRecord* task = nullptr;
  ASSERT_TRUE(ThreadPool::Submit(&pool, &ReadNames, &probe, &task));
  ASSERT_TRUE(Join(task));
  EXPECT_EQ(probe.current, task);  // a worker's current record is its task
  // The worker keeps its own thread name while it runs a task; these are the first 15 bytes of
  // "Halvorn Thread Pool Worker".
  EXPECT_EQ(probe.kernel, "Halvorn Thread ");
  Release(task);
  std::atomic<int> done{0};
  PoolTask work{&done, 0};
  // Joining a task does not wait for its worker to be idle again: wait for that (bounded) so
  // that the next Submit can reuse it.
  auto wait_idle = [&pool] {
    // Gives up after 2000 sleeps of 1 ms. The pool has no maximum, so a Submit made too early
    // would start a second worker and break the count checked at the end.
    for (int i = 0; i < 2000 && pool.IdleCount() < 1; ++i) platform::SleepMilliseconds(1);
  };
  for (int i = 0; i < 5; ++i) {
    wait_idle();
    ASSERT_TRUE(ThreadPool::Submit(&pool, &SleepThenCount, &work, &task));
    Join(task);
    EXPECT_EQ(task->result, 3);
    Release(task);
  }
  EXPECT_EQ(done.load(), 5);
  EXPECT_EQ(pool.WorkerCount(), 1);  // the idle worker was reused
}

TEST(ThreadPool, MaximumOfOneBusyWorkerRefuses) {
  // Starts empty with room for one, so the first Submit starts the only worker allowed. It stays
  // busy until go is set, which makes the refusal below independent of timing.
  ThreadPool pool(0, 1);
  platform::Event go;
  ThreadRecord* task = nullptr;
  ASSERT_TRUE(ThreadPool::Submit(&pool, &WaitOnEvent, &go, &task));
  ThreadRecord* second = nullptr;
  EXPECT_FALSE(ThreadPool::Submit(&pool, &ReturnSeven, nullptr, &second));
  EXPECT_EQ(second, nullptr);
  go.Set();
  Join(task);
  Release(task);
}

struct GatedTask {
  platform::Event* gate;
  std::atomic<int>* done;
};

int32_t WaitGateSleepCount(void* arg) {
  auto* task = static_cast<GatedTask*>(arg);
  task->gate->Wait();
  // Keeps the tasks unfinished for a while after the gate opens, so a Shutdown that did not wait
  // would find fewer than 6 done.
  platform::SleepMilliseconds(30);
  ++*task->done;
  return 0;
}

TEST(ThreadPool, ShutdownDrainsRunningTasks) {
  std::atomic<int> done{0};
  // Manual reset, because a single Set has to release all six tasks.
  platform::Event gate(platform::Event::Reset::kManual);
  GatedTask work{&gate, &done};
  Initialize();
  size_t before = LiveThreadCount();
  {
    ThreadPool pool(2, 0);
    // The closed gate keeps every accepted task running: two take the initial workers and four
    // more workers are started. With no out pointer, the worker's reference is the only one on
    // each task record.
    for (int i = 0; i < 6; ++i) ASSERT_TRUE(ThreadPool::Submit(&pool, &WaitGateSleepCount, &work, nullptr));
    EXPECT_EQ(pool.WorkerCount(), 6);  // every worker busy: new ones were started
    gate.Set();
    pool.Shutdown();
    EXPECT_EQ(done.load(), 6);
    // The pool is already closed, so the Shutdown in its destructor at the end of this block
    // returns at once.
    EXPECT_FALSE(ThreadPool::Submit(&pool, &WaitGateSleepCount, &work, nullptr));
  }
  for (int i = 0; i < 5000 && LiveThreadCount() != before; ++i) platform::SleepMilliseconds(1);
  EXPECT_EQ(LiveThreadCount(), before);
}

TEST(ThreadPool, DefaultPool) {
  std::atomic<int> done{0};
  PoolTask work{&done, 0};
  ThreadRecord* task = nullptr;
  ASSERT_TRUE(ThreadPool::Submit(nullptr, &SleepThenCount, &work, &task));
  Join(task);
  Release(task);
  EXPECT_EQ(done.load(), 1);
  // Stops the default pool's worker, whose live record would otherwise add a line to the leak
  // report counted in the last test.
  ThreadPool::ShutdownDefault();
}

// ---- leak report ----

std::string g_leaks;
// Appends, so the text of all calls is kept and the lines can be counted.
void CaptureLeak(const char* text) { g_leaks += text; }

TEST(Thread, LeakReportNamesAThreadLeftRunning) {
  Halvorn::LiveObjects::SetLeakWriter(&CaptureLeak);
  g_leaks.clear();
  Initialize();
  // The initial thread's own record is there until the module shuts down.
  ThreadRecord* main = GetCurrent();
  platform::Event go;
  ThreadRecord* record = nullptr;
  ASSERT_TRUE(Create(&WaitOnEvent, &go, &record, "Process Monitor Thread (PID: 42)"));
  EXPECT_FALSE(ReportLeakedThreads());
  EXPECT_NE(g_leaks.find("Leaked struct Halvorn::Thread::ThreadRecord "), std::string::npos) << g_leaks;
  EXPECT_NE(g_leaks.find("name=\"Process Monitor Thread (PID: 42)\""), std::string::npos) << g_leaks;
  // The report is searched for the address as 16 upper-case hex digits: a record at 0x7f00 gives "
  // 0000000000007F00 {". That takes 19 characters and the terminator, well within 32.
  char address[32];
  std::snprintf(address, sizeof(address), " %016llX {",
                static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(record)));
  EXPECT_NE(g_leaks.find(address), std::string::npos) << g_leaks;
  size_t lines = 0;
  for (char c : g_leaks) lines += c == '\n';
  EXPECT_EQ(lines, 2u);  // the running thread and the initial thread
  (void)main;
  // The thread is let go only after the checks, since the report had to find it still registered.
  go.Set();
  Join(record);
  Release(record);
  Halvorn::LiveObjects::SetLeakWriter(nullptr);
}

}  // namespace
}  // namespace Halvorn::Thread
