/*
 * Checks the registry through the order in which shutdown callbacks run. The callbacks append a
 * name to g_order, and the tests compare positions in it after taking and releasing uses. The
 * tests build their own Registry rather than use the process-wide one, and those that read g_order
 * clear it first, because it outlives a test.
 */
#include "base/module/using.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace Halvorn::Using {
namespace {

// Callbacks record their module's name in order; a plain function per module.
std::vector<std::string> g_order;
#define RECORDER(fn, text) \
  void fn() { g_order.push_back(text); }
RECORDER(ZendraDown, "Zendra")
RECORDER(DebugDown, "Debug")
RECORDER(FileDown, "File")
RECORDER(LogDown, "Log")
RECORDER(MemoryDown, "Memory")
RECORDER(ThreadDown, "Thread")
RECORDER(TlsDown, "ThreadLocalStorage")
RECORDER(TimeDown, "Time")
RECORDER(ADown, "A")
RECORDER(BDown, "B")
RECORDER(CDown, "C")
#undef RECORDER

size_t IndexOf(const std::string& name) {
  for (size_t i = 0; i < g_order.size(); ++i)
    if (g_order[i] == name) return i;
  // Past the last position, so a module that has not stopped compares as later than those that
  // have.
  return g_order.size();
}

void Register(Registry& r, const char* name, ShutdownCallback cb, std::initializer_list<const char*> deps) {
  r.AddUse(name);
  r.SetShutdown(name, cb);
  for (const char* d : deps) EXPECT_TRUE(r.Depend(name, d)) << name << " -> " << d;
}

TEST(Using, ProgramTableShutsDownInDependencyOrder) {
  struct Entry {
    const char* name;
    ShutdownCallback cb;
    std::initializer_list<const char*> deps;
  };
  const Entry table[] = {
      {"Halvorn::Zendra",
       ZendraDown,
       {"Halvorn::Memory", "Halvorn::File", "Halvorn::ThreadLocalStorage", "System_Zendra::IOStackManager"}},
      {"Halvorn::Debug", DebugDown, {}},
      {"Halvorn::File", FileDown, {"Halvorn::Memory", "Halvorn::ThreadLocalStorage"}},
      {"Halvorn::Log", LogDown, {"Halvorn::Time"}},
      {"Halvorn::Memory", MemoryDown, {"Halvorn::Debug"}},
      {"Halvorn::AllocatorStacks", nullptr, {"Halvorn::Memory"}},
      {"Halvorn::Thread", ThreadDown, {"Halvorn::Memory"}},
      {"Halvorn::ThreadLocalStorage", TlsDown, {"Halvorn::Memory", "Halvorn::Thread"}},
      {"Halvorn::Time", TimeDown, {}},
      {"Halvorn::Using::GlobalUse", nullptr, {"Halvorn::File", "Halvorn::Memory"}},
  };
  // Release in several orders; the dependency order must hold every time.
  std::vector<std::vector<int>> orders = {
      {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {9, 8, 7, 6, 5, 4, 3, 2, 1, 0}, {4, 1, 8, 2, 6, 9, 0, 3, 7, 5}};
  for (const auto& order : orders) {
    Registry r;
    g_order.clear();
    // An early entry names modules further down the table; Depend creates them, and their own
    // registration then adds to the same record.
    for (const Entry& e : table) Register(r, e.name, e.cb, e.deps);
    for (int i : order) r.Release(table[i].name);
    // Ten entries less the two with a null callback; IOStackManager exists only as a dependency
    // and records nothing. With all eight recorded, no comparison below meets a missing name.
    ASSERT_EQ(g_order.size(), 8u);
    auto before = [](const char* a, const char* b) { EXPECT_LT(IndexOf(a), IndexOf(b)) << a << " before " << b; };
    before("Zendra", "File");
    before("Zendra", "ThreadLocalStorage");
    before("Zendra", "Memory");
    before("File", "Memory");
    before("ThreadLocalStorage", "Thread");
    before("Thread", "Memory");
    before("Memory", "Debug");
    before("Log", "Time");
  }
}

TEST(Using, UsesAndReleases) {
  Registry r;
  g_order.clear();
  r.AddUse("A");
  r.SetShutdown("A", ADown);
  r.AddUse("A");
  r.Release("A");
  EXPECT_TRUE(g_order.empty());  // used twice, released once
  r.Release("A");
  EXPECT_EQ(g_order, std::vector<std::string>({"A"}));
  // The count drops below zero, but the module is no longer pending, so nothing runs.
  r.Release("A");  // at most once
  r.ShutdownUnused();
  EXPECT_EQ(g_order.size(), 1u);
  EXPECT_TRUE(r.IsShutDown("A"));

  // File stays while GlobalUse depends on it.
  Register(r, "File", FileDown, {});
  Register(r, "GlobalUse", nullptr, {"File"});
  // File has two uses, its own and GlobalUse's, so one is left.
  r.Release("File");
  EXPECT_EQ(IndexOf("File"), g_order.size());
  // The no-op module still drops its dependencies' uses when it goes.
  r.Release("GlobalUse");
  EXPECT_EQ(g_order.back(), "File");

  // A second Depend on the same module adds no use.
  Register(r, "B", BDown, {});
  Register(r, "C", CDown, {"B"});
  EXPECT_TRUE(r.Depend("C", "B"));
  // B's own use and one from C; a counted duplicate would give 3.
  EXPECT_EQ(r.UseCount("B"), 2);
}

TEST(Using, CycleIsRefused) {
  Registry r;
  g_order.clear();
  Register(r, "A", ADown, {"B"});
  Register(r, "B", BDown, {"C"});
  Register(r, "C", CDown, {});
  // The search goes from C to A, B and back to C, so C is the name in the text.
  EXPECT_FALSE(r.Depend("C", "A"));
  EXPECT_EQ(std::string(r.LastCycleText()), "Cycle involving C\n");
  EXPECT_EQ(r.UseCount("A"), 1);  // nothing changed
  EXPECT_TRUE(r.CheckCycles(r.GetModule("A")));
  EXPECT_FALSE(r.Depend("A", "A"));
  // C and B each keep one use from their dependent, so nothing runs until A is released; then all
  // three stop in one call.
  r.Release("C");
  r.Release("B");
  r.Release("A");
  EXPECT_EQ(g_order, std::vector<std::string>({"A", "B", "C"}));
}

TEST(Using, TablesAreBounded) {
  Registry r;
  EXPECT_EQ(r.GetModule(nullptr), -1);
  int made = 0;
  for (int i = 0; i < 100; ++i) {
    std::string name = "Module" + std::to_string(i);
    if (r.GetModule(name.c_str()) >= 0) ++made;
  }
  // The 64 names need 566 bytes with their terminators (10 of 8, 54 of 9), so the module table
  // fills before the 1,024-byte name pool.
  EXPECT_EQ(made, kMaxModules);
  EXPECT_FALSE(r.AddUse("one more"));
  EXPECT_GE(r.GetModule("Module3"), 0);  // existing names are still found
  EXPECT_EQ(HashName(""), 16777619u);
}

}  // namespace
}  // namespace Halvorn::Using
