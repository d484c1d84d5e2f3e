// Registries of live objects that must be released before the process ends, and the leak
// report of what is left in them when the owning module shuts down.
//
// The open-files registry (OpenFiles) is filled by the file layer on every open and emptied on
// every close; the thread module keeps its own registry of thread records
// (Halvorn::Thread::ReportLeakedThreads). A report line reads
//   Leaked <type name> <address, 16 hex digits> {<details>}
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace Halvorn::LiveObjects {

// A hash set of pointers with its own lock: hash = address x 2,654,435,761 (mod 2^32),
// 8 buckets to start, doubled while the element count exceeds the bucket count.
class PointerHashSet {
 public:
  PointerHashSet() = default;
  PointerHashSet(const PointerHashSet&) = delete;
  PointerHashSet& operator=(const PointerHashSet&) = delete;

  bool Add(const void* pointer);     // false when already present
  bool Remove(const void* pointer);  // false when not present
  bool Contains(const void* pointer);
  size_t Size();
  size_t BucketCount();
  // Calls fn for every pointer, under the lock (fn must not touch the set).
  void ForEach(const std::function<void(const void*)>& fn);
  void Clear();

 private:
  static uint32_t Hash(const void* pointer);
  void Grow();

  std::mutex mutex_;
  std::vector<std::vector<const void*>> buckets_;
  size_t size_ = 0;
};

// The process-wide open-files registry (made on first use, never freed).
PointerHashSet& OpenFiles();

// Where leak lines go: standard error unless replaced (tests capture them).
using LeakWriter = void (*)(const char* text);
void SetLeakWriter(LeakWriter writer);  // null: back to standard error
void WriteDebugLine(const char* text);

// Formats and writes one leak line; details are cut at 1,024 bytes.
void WriteLeak(const char* type_name, const void* address, const char* details);

// Reports every pointer of the set: details(pointer, buffer, size) fills the details.
// True when the set was empty (nothing reported).
bool ReportLeaked(PointerHashSet& set, const char* type_name,
                  const std::function<void(const void*, char*, size_t)>& details);

}  // namespace Halvorn::LiveObjects
