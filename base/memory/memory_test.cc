/*
 * Checks the allocator chain in two ways: private chains, built layer by layer, and the
 * process-wide chain. Small test layers are placed between the standard ones to refuse requests,
 * record their path or look at a block just before the heap frees it. The fixture's helpers fill
 * in a Request and run it from head_, and TearDown frees that chain, but blocks and other chains
 * are released by the tests themselves. g_budget and g_trace are globals, so a test sets them
 * before it relies on them.
 */
#include "base/memory/memory.h"

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace Halvorn::Memory {
namespace {

bool Fails(Layer*, Request*) { return false; }

// A heap that refuses every request beyond a budget.
std::atomic<int> g_budget{0};
// Each request that arrives takes one from the budget, refused ones too; when it is used up, the
// layers below are not called.
bool BudgetAllocate(Layer* layer, Request* r) { return g_budget-- > 0 && PassDown(layer, r); }
bool BudgetReallocate(Layer* layer, Request* r) { return g_budget-- > 0 && PassDown(layer, r); }
const LayerTemplate kBudget = {"budget", {BudgetAllocate, nullptr, nullptr, BudgetReallocate, nullptr}};

// Records which layers a request passed through, top to bottom.
std::vector<std::string> g_trace;
bool Trace(Layer* layer, Request* r) {
  // The layer given is the handler's owner, so an inherited Trace records the name of the layer it
  // came from.
  g_trace.push_back(layer->identity->name);
  return PassDown(layer, r);
}
const LayerTemplate kTraceA = {"A", {Trace, Trace, Trace, Trace, Trace}};
const LayerTemplate kTraceB = {"B", {Trace, nullptr, nullptr, nullptr, nullptr}};

class ChainTest : public ::testing::Test {
 protected:
  // Runs after failed assertions too, and a null head_ is accepted.
  void TearDown() override { DestroyChain(&head_); }
  void* Alloc(uint64_t size, uint32_t flags = 0) {
    Request r;
    r.operation = kOpAllocate;
    r.size = size;
    r.flags = flags;
    return RunChain(head_, &r) ? r.block : nullptr;
  }
  bool Realloc(void** block, uint64_t size, uint32_t flags = 0) {
    Request r;
    r.operation = kOpReallocate;
    r.size = size;
    r.block = *block;
    r.flags = flags;
    if (!RunChain(head_, &r)) return false;
    *block = r.block;
    return true;
  }
  uint64_t Size(void* block) {
    Request r;
    r.operation = kOpQuerySize;
    r.block = block;
    return RunChain(head_, &r) ? r.size : kUnknownSize;
  }
  void FreeBlock(void* block, uint32_t flags = 0) {
    Request r;
    r.operation = kOpFree;
    r.block = block;
    r.flags = flags;
    RunChain(head_, &r);
  }
  Layer* head_ = nullptr;
};

TEST_F(ChainTest, StandardChainEdges) {
  ASSERT_TRUE(BuildStandardChain(&head_));
  EXPECT_STREQ(head_->identity->name, "lock");
  // The size header asks the heap for 16 bytes here, so even an empty block has an address of its
  // own and a stored size of 0.
  void* empty = Alloc(0);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(Size(empty), 0u);
  FreeBlock(empty);

  auto* block = static_cast<unsigned char*>(Alloc(10, kFillZero));
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 16, 0u);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(block[i], 0);
  std::memset(block, 'k', 10);
  void* grown = block;
  ASSERT_TRUE(Realloc(&grown, 20, kFillZero));
  block = static_cast<unsigned char*>(grown);
  EXPECT_EQ(Size(block), 20u);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(block[i], 'k');
  // The old size, 10, comes from the header and marks where zero filling begins.
  for (int i = 10; i < 20; ++i) EXPECT_EQ(block[i], 0);
  FreeBlock(block);

  // Debug fill: 0xDD on allocation; 0xBB over the whole block before it is freed. The block
  // is inspected through a layer placed under the fill layer.
  auto* debug = static_cast<unsigned char*>(Alloc(16, kFillDebug));
  for (int i = 0; i < 16; ++i) EXPECT_EQ(debug[i], 0xDD);
  FreeBlock(debug, 0);
}

unsigned char g_seen_at_free[32];
bool PeekFree(Layer* layer, Request* r) {
  // Copies 32 bytes whatever the size, so blocks freed through this layer must be at least that
  // long.
  std::memcpy(g_seen_at_free, r->block, sizeof(g_seen_at_free));
  return PassDown(layer, r);
}
const LayerTemplate kPeek = {"peek", {nullptr, nullptr, PeekFree, nullptr, nullptr}};

TEST_F(ChainTest, FreeWithDebugFlagOverwritesTheBlock) {
  ASSERT_TRUE(PushLayer(&head_, HeapLayer()));
  ASSERT_TRUE(PushLayer(&head_, SizeHeaderLayer()));
  // Above the size header, the block address is still the caller's; below the fill layer, the 0xBB
  // bytes are already written.
  ASSERT_TRUE(PushLayer(&head_, &kPeek));
  ASSERT_TRUE(PushLayer(&head_, FillLayer()));
  auto* block = static_cast<unsigned char*>(Alloc(32));
  std::memset(block, 'x', 32);
  FreeBlock(block, kFillDebug);
  for (unsigned char c : g_seen_at_free) EXPECT_EQ(c, 0xBB);
}

TEST_F(ChainTest, InheritedSlotsRunOnTheirOwnLayer) {
  ASSERT_TRUE(PushLayer(&head_, HeapLayer()));
  ASSERT_TRUE(PushLayer(&head_, &kTraceA));
  ASSERT_TRUE(PushLayer(&head_, &kTraceB));
  g_trace.clear();
  void* block = Alloc(8);
  EXPECT_EQ(g_trace, std::vector<std::string>({"B", "A"}));
  g_trace.clear();
  FreeBlock(block);  // B has no free handler: it takes A's, which runs once
  EXPECT_EQ(g_trace, std::vector<std::string>({"A"}));
  const LayerTemplate kNothing = {"nothing", {nullptr, nullptr, nullptr, nullptr, nullptr}};
  Layer* empty = nullptr;
  Request r;
  EXPECT_FALSE(RunChain(empty, &r));
  ASSERT_TRUE(PushLayer(&empty, &kNothing));
  EXPECT_FALSE(RunChain(empty, &r));  // no handler anywhere
  r.operation = 13;
  EXPECT_FALSE(RunChain(head_, &r));
  DestroyChain(&empty);
}

TEST_F(ChainTest, FailingLayerLeavesEverythingSound) {
  ASSERT_TRUE(PushLayer(&head_, HeapLayer()));
  // Under the size header, so a refusal comes after the header has changed size and block and must
  // put them back.
  ASSERT_TRUE(PushLayer(&head_, &kBudget));
  ASSERT_TRUE(PushLayer(&head_, SizeHeaderLayer()));
  ASSERT_TRUE(PushLayer(&head_, FillLayer()));
  ASSERT_TRUE(PushLayer(&head_, LockLayer()));
  g_budget = 0;
  EXPECT_EQ(Alloc(64, kFillZero), nullptr);  // no fill of a block that is not there
  g_budget = 1;
  void* block = Alloc(8);
  ASSERT_NE(block, nullptr);
  std::memcpy(block, "keepme!", 8);
  void* same = block;
  // The budget of 1 went to the allocation above, so this finds 0.
  EXPECT_FALSE(Realloc(&same, 4096, kFillZero));  // refused below
  EXPECT_EQ(same, block);
  EXPECT_STREQ(static_cast<char*>(block), "keepme!");
  EXPECT_EQ(Size(block), 8u);
  // Leaves enough budget that the next refusal can come only from the size header.
  g_budget = 10;
  EXPECT_EQ(Alloc(kMaxBlockSize + 1), nullptr);  // the 32-bit size header cannot hold it
  FreeBlock(block);

  Layer* failing = nullptr;
  const LayerTemplate kFails = {"fails", {Fails, Fails, Fails, Fails, Fails}};
  ASSERT_TRUE(PushLayer(&failing, &kFails));
  ASSERT_TRUE(PushLayer(&failing, SizeHeaderLayer()));
  Request r;
  r.size = 10;
  EXPECT_FALSE(RunChain(failing, &r));
  EXPECT_EQ(r.block, nullptr);
  DestroyChain(&failing);
}

TEST(Memory, ProcessChainAcrossThreads) {
  std::vector<std::thread> threads;
  std::atomic<bool> ok{true};
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&ok, t] {
      for (int i = 0; i < 20000; ++i) {
        void* block = nullptr;
        if (!Allocate(&block, 8 + (i % 100)) || reinterpret_cast<uintptr_t>(block) % 16 != 0) ok = false;
        static_cast<unsigned char*>(block)[0] = static_cast<unsigned char>(t);
        if (QuerySize(block) != static_cast<uint64_t>(8 + (i % 100))) ok = false;
        Free(block);
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_TRUE(ok.load());
  void* block = nullptr;
  ASSERT_TRUE(AllocateTagged(&block, 4, "test", kFillZero));
  ASSERT_TRUE(Reallocate(&block, 100));
  EXPECT_EQ(QuerySize(block), 100u);
  EXPECT_TRUE(FreeEx(block, kFillDebug, "test", false));
  // A null block gives back the default result, here true, without touching the chain.
  EXPECT_TRUE(FreeEx(nullptr, 0, "", true));
}

TEST(Memory, AfterShutdownRequestsFail) {
  // The statement runs in a child process, so its shutdown leaves the other tests' chain alone.
  // The address 16 is not a real block, but with no chain FreeEx returns before reading it.
  EXPECT_EXIT(
      {
        void* block = nullptr;
        Allocate(&block, 10);
        Free(block);
        Shutdown();
        void* after = reinterpret_cast<void*>(1);
        bool ok = Allocate(&after, 10);
        std::exit(!ok && after == nullptr && !FreeEx(reinterpret_cast<void*>(16), 0, "", false) ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace Halvorn::Memory
