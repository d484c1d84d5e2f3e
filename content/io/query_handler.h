// Query handlers: a caller fills a query (what to do, under which key, over which byte span,
// with which buffer) and hands it to a handler, which answers with a result record. Tables
// are read and downloaded data is written through them.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "content/core/key.h"
#include "content/core/result.h"
#include "net/base/util.h"

namespace quarn {

class QueryContext;

// Intrusive count: the object starts at 0, the owner that shares it takes the first
// reference, and the release that brings the count to 0 deletes it.
class IRefCounted {
 public:
  virtual ~IRefCounted() = default;
  virtual void AddRef() = 0;
  virtual void Release() = 0;
};

template <class Interface>
class RefCounted : public Interface {
 public:
  void AddRef() override { m_refCount.fetch_add(1, std::memory_order_relaxed); }
  void Release() override {
    if (m_refCount.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }
  uint32_t RefCount() const { return m_refCount.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint32_t> m_refCount{0};
};

enum QueryKind : uint32_t {
  QUERY_MAX_SIZE = 1,  // maxSize is given
  QUERY_WRITE = 2,
  QUERY_READ = 4,
  QUERY_SIZE = 8,  // report the total size
};

struct QueryParams {
  uint32_t kind = 0;
  Key key;  // what the data is; handlers of plain buffers and files ignore it
  Span span;
  uint64_t maxSize = 0;
  void* buffer = nullptr;  // source of a write, destination of a read
  uint32_t hints = 0;
  QueryContext* context = nullptr;
};

struct QueryResult {
  Result result = E_SUCCESS;
  uint64_t transferred = 0;  // bytes read or written
  uint64_t totalSize = 0;    // size of the handler's data
  bool flag = false;
};

class IQueryHandler : public IRefCounted {
 public:
  virtual QueryResult Execute(const QueryParams& query) = 0;
};

using QueryHandlerPtr = tzl::RefPtr<IQueryHandler>;

// Writes size bytes at offset through the handler: E_SUCCESS, the handler's error, or
// E_IO_ERROR when it wrote fewer bytes (a short write loses bytes of the file).
Result WriteSpan(IQueryHandler* handler, uint64_t offset, const void* data, size_t size);

// A handler over a buffer in memory, which it owns (allocated with tzl::Allocate). Concurrent
// reads are safe.
class MemoryBufferHandler : public RefCounted<IQueryHandler> {
 public:
  MemoryBufferHandler() = default;
  MemoryBufferHandler(void* buffer, uint64_t size) : m_buffer(static_cast<uint8_t*>(buffer)), m_bufferSize(size) {}
  ~MemoryBufferHandler() override;
  MemoryBufferHandler(const MemoryBufferHandler&) = delete;
  MemoryBufferHandler& operator=(const MemoryBufferHandler&) = delete;

  // A handler over a copy of the bytes.
  static MemoryBufferHandler* MakeCopy(const void* data, uint64_t size);

  // Frees the old buffer and takes the new one.
  void SetBuffer(void* buffer, uint64_t size);

  // Reads copy what lies inside the buffer; a write that would pass the buffer's end is
  // refused with E_INSUFFICIENT_CAPACITY and writes nothing. A read or size query without a
  // buffer reports the buffer size as total.
  QueryResult Execute(const QueryParams& query) override;

  uint8_t* data() const { return m_buffer; }
  uint64_t size() const { return m_bufferSize; }

 private:
  uint8_t* m_buffer = nullptr;
  uint64_t m_bufferSize = 0;
};

}  // namespace quarn
