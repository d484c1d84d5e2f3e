/*
 * Carries out queries against a buffer in memory and offers a helper that turns a plain write into
 * a query. Execute first records the total size, then takes the write or the read path; a write is
 * refused whole if it does not fit, while a read is cut to what exists. WriteSpan accepts only a
 * full transfer as success, whichever handler it is given.
 */
#include "content/io/query_handler.h"

#include <cstring>

#include "net/base/diag_log.h"

namespace quarn {

Result WriteSpan(IQueryHandler* handler, uint64_t offset, const void* data, size_t size) {
  QueryParams q;
  q.kind = QUERY_WRITE;
  q.span = Span{offset, size};
  q.buffer = const_cast<void*>(data);
  const QueryResult r = handler->Execute(q);
  if (r.result != E_SUCCESS) return r.result;
  return r.transferred == size ? E_SUCCESS : E_IO_ERROR;
}

MemoryBufferHandler::~MemoryBufferHandler() { tzl::Free(m_buffer); }

MemoryBufferHandler* MemoryBufferHandler::MakeCopy(const void* data, uint64_t size) {
  void* copy = size ? tzl::Allocate(size) : nullptr;
  if (size) std::memcpy(copy, data, size);
  return new MemoryBufferHandler(copy, size);
}

// The new buffer must come from tzl::Allocate, as it is later released with tzl::Free. Pointers
// obtained earlier from data() become stale.
void MemoryBufferHandler::SetBuffer(void* buffer, uint64_t size) {
  tzl::Free(m_buffer);
  m_buffer = static_cast<uint8_t*>(buffer);
  m_bufferSize = size;
}

QueryResult MemoryBufferHandler::Execute(const QueryParams& query) {
  QueryResult r;
  r.totalSize = m_bufferSize;
  if (query.kind & QUERY_MAX_SIZE) TZL_CHECK(query.maxSize <= m_bufferSize);
  const Span c = query.span.ClampBelow(m_bufferSize);
  if (query.kind & QUERY_WRITE) {
    if (query.buffer) {
      // The sum can wrap: offset 8 with size 2^64 - 5 gives end 3, which looks in range, so end is
      // compared with offset too.
      const uint64_t end = query.span.offset + query.span.size;
      if (end < query.span.offset || end > m_bufferSize) {
        TZL_LOG(tzl::DIAG_ERROR, "MemoryBufferHandler", "Exceeded memory boundary: (%d, %d)", query.span.offset,
                query.span.size);
        r.result = E_INSUFFICIENT_CAPACITY;
        return r;
      }
      if (c.size) std::memcpy(m_buffer + c.offset, query.buffer, c.size);
      r.transferred = c.size;
    }
    return r;
  }
  if ((query.kind & (QUERY_READ | QUERY_SIZE)) && query.buffer) {
    if (c.size) std::memcpy(query.buffer, m_buffer + c.offset, c.size);
    r.transferred = c.size;
  }
  return r;
}

}  // namespace quarn
