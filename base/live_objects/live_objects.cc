/*
 * Keeps sets of live pointers and writes one line for each pointer still in a set when a report is
 * asked for. Each set guards its buckets with its own lock, while ReportLeaked copies the pointers
 * out first and formats them unlocked. Lines go to the function in g_writer or, when that is null,
 * to standard error.
 */
#include "base/live_objects/live_objects.h"

#include <atomic>
#include <cinttypes>
#include <cstdio>

namespace Halvorn::LiveObjects {

namespace {
std::atomic<LeakWriter> g_writer{nullptr};
}

// Callers mask the hash with the bucket count minus one, so that count must stay a power of two;
// starting at 8 and doubling keeps it so.
uint32_t PointerHashSet::Hash(const void* pointer) {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pointer) * 2654435761u);
}

// Runs with mutex_ already held by Add and must not lock it again, as std::mutex is not recursive.
void PointerHashSet::Grow() {
  std::vector<std::vector<const void*>> grown(buckets_.size() * 2);
  for (auto& bucket : buckets_)
    for (const void* p : bucket) grown[Hash(p) & (grown.size() - 1)].push_back(p);
  buckets_.swap(grown);
}

bool PointerHashSet::Add(const void* pointer) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (buckets_.empty()) buckets_.resize(8);
  auto& bucket = buckets_[Hash(pointer) & (buckets_.size() - 1)];
  for (const void* p : bucket)
    if (p == pointer) return false;
  bucket.push_back(pointer);
  // A ninth pointer in 8 buckets gives 9 > 8 and doubles them to 16. Grow replaces the inner
  // vectors, so the bucket reference must not be used after this.
  ++size_;
  while (size_ > buckets_.size()) Grow();  // maximum load factor 1.0
  return true;
}

bool PointerHashSet::Remove(const void* pointer) {
  std::lock_guard<std::mutex> lock(mutex_);
  // With no buckets the mask below would wrap to the largest size_t and the index would be out of
  // range.
  if (buckets_.empty()) return false;
  auto& bucket = buckets_[Hash(pointer) & (buckets_.size() - 1)];
  for (size_t i = 0; i < bucket.size(); ++i) {
    if (bucket[i] == pointer) {
      bucket[i] = bucket.back();
      bucket.pop_back();
      --size_;
      return true;
    }
  }
  return false;
}

bool PointerHashSet::Contains(const void* pointer) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (buckets_.empty()) return false;
  for (const void* p : buckets_[Hash(pointer) & (buckets_.size() - 1)])
    if (p == pointer) return true;
  return false;
}

size_t PointerHashSet::Size() {
  std::lock_guard<std::mutex> lock(mutex_);
  return size_;
}

size_t PointerHashSet::BucketCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  return buckets_.empty() ? 8 : buckets_.size();
}

void PointerHashSet::ForEach(const std::function<void(const void*)>& fn) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& bucket : buckets_)
    for (const void* p : bucket) fn(p);
}

void PointerHashSet::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  buckets_.clear();
  size_ = 0;
}

PointerHashSet& OpenFiles() {
  static PointerHashSet* set = new PointerHashSet;
  return *set;
}

void SetLeakWriter(LeakWriter writer) { g_writer.store(writer); }

void WriteDebugLine(const char* text) {
  if (!text) return;
  // Loaded once, so that a reset to null between the test and the call cannot lead to a null call.
  LeakWriter writer = g_writer.load();
  if (writer) {
    writer(text);
  } else {
    std::fputs(text, stderr);
    std::fflush(stderr);
  }
}

void WriteLeak(const char* type_name, const void* address, const char* details) {
  char line[1200];
  std::snprintf(line, sizeof(line), "Leaked %s %016" PRIXPTR " {%.1023s}\n", type_name ? type_name : "",
                reinterpret_cast<uintptr_t>(address), details ? details : "");
  WriteDebugLine(line);
}

bool ReportLeaked(PointerHashSet& set, const char* type_name,
                  const std::function<void(const void*, char*, size_t)>& details) {
  // Working from a copy lets details and the writer use the set without deadlock; the objects must
  // stay alive until the report ends.
  std::vector<const void*> left;
  set.ForEach([&](const void* p) { left.push_back(p); });
  for (const void* p : left) {
    char text[1024];
    text[0] = '\0';
    details(p, text, sizeof(text));
    WriteLeak(type_name, p, text);
  }
  return left.empty();
}

}  // namespace Halvorn::LiveObjects
