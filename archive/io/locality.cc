/*
 * Answers whether a byte range is present locally and whether streaming is active, through two
 * function pointers that the streaming file system installs; until then ranges count as local and
 * streaming as inactive.
 */
#include "archive/io/locality.h"

#include <atomic>

#include "base/file/file.h"

namespace System_Zendra {
namespace {

std::atomic<RangeLocalFunction> g_rangeLocal{nullptr};
std::atomic<StreamingActiveFunction> g_streamingActive{nullptr};

}  // namespace

bool IsRangeLocal(Halvorn::File::StreamRecord* stream, uint64_t offset, uint64_t length) {
  // Loaded once, so the null test and the call see the same pointer.
  RangeLocalFunction f = g_rangeLocal.load(std::memory_order_acquire);
  if (!stream || !stream->streaming || !f) return true;
  return f(stream, offset, length);
}

void SetRangeLocalFunction(RangeLocalFunction function) { g_rangeLocal.store(function, std::memory_order_release); }

bool IsStreamedFile(const Halvorn::File::StreamRecord* stream) { return stream && stream->streaming; }

void SetStreamingActiveFunction(StreamingActiveFunction function) {
  g_streamingActive.store(function, std::memory_order_release);
}

bool IsStreamingActive() {
  StreamingActiveFunction f = g_streamingActive.load(std::memory_order_acquire);
  return f && f();
}

}  // namespace System_Zendra
