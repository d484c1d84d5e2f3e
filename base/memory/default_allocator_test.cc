/*
 * Checks the aligned heap allocator through its function table, then containers over the separate
 * allocator chain. The table test runs size and alignment pairs and the null and overflow cases;
 * the reallocate test follows one block from a null start through growth and a refused growth to
 * its release.
 */
#include "base/memory/default_allocator.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/memory/alloc_stl.h"

namespace hvz {
namespace {

TEST(DefaultAllocator, AlignmentTable) {
  allocator* a = default_allocator();
  ASSERT_EQ(a, default_allocator());
  struct Row {
    size_t size, alignment, expected_alignment;
  } rows[] = {{10, 16, 16}, {1, 4, 16}, {100, 8, 16}, {7, 64, 64}, {33, 4096, 4096}, {5, 48, 64}, {0, 0, 16}};
  for (const Row& r : rows) {
    void* block = a->allocate(a, r.size, r.alignment);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % r.expected_alignment, 0u) << r.alignment;
    EXPECT_GE(a->usable_size(a, block), r.size);
    std::memset(block, 0x5A, r.size);
    a->free(a, block);
  }
  EXPECT_EQ(a->usable_size(a, nullptr), 0u);
  EXPECT_EQ(a->query(a), 0u);
  a->free(a, nullptr);
  a->destroy(a);
  // SIZE_MAX - 8 exceeds SIZE_MAX - 16 - 16, the largest size with room for the alignment and a
  // 16-byte prefix, so malloc is not asked.
  EXPECT_EQ(a->allocate(a, SIZE_MAX - 8, 16), nullptr);
}

TEST(DefaultAllocator, Reallocate) {
  allocator* a = default_allocator();
  char* block = static_cast<char*>(a->reallocate(a, nullptr, 8, 16));
  ASSERT_NE(block, nullptr);
  std::memcpy(block, "content", 8);
  block = static_cast<char*>(a->reallocate(a, block, 4000, 32));
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 32, 0u);
  EXPECT_STREQ(block, "content");
  void* same = block;
  EXPECT_EQ(a->reallocate(a, block, SIZE_MAX - 8, 16), nullptr);  // fails: the old block stays
  EXPECT_STREQ(static_cast<char*>(same), "content");
  EXPECT_EQ(a->reallocate(a, block, 0, 16), nullptr);  // frees
}

TEST(AllocSTL, ContainersOverTheChain) {
  std::vector<int, Halvorn::Memory::AllocSTL<int>> v;
  for (int i = 0; i < 1000; ++i) v.push_back(i);
  EXPECT_EQ(v[999], 999);
  std::basic_string<char, std::char_traits<char>, Halvorn::Memory::AllocSTL<char>> s(200, 'x');
  // 200 characters and the terminator make 201 bytes; the size header reports the requested size,
  // without its own 16 bytes.
  EXPECT_EQ(Halvorn::Memory::QuerySize(s.data()), 201u);
}

}  // namespace
}  // namespace hvz
