// Helpers of the format tests: a key from fixture bytes, and a query handler over a byte vector
// that answers reads, size and capacity queries and in-range writes like a memory handler and
// records every query it is given (a hook may answer a query in its place).
#pragma once

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <vector>

#include "content/io/query_handler.h"

namespace quarn::testing {

inline Key KeyOf(const std::vector<uint8_t>& bytes) { return Key(bytes.data(), bytes.size()); }

class RecordingHandler : public RefCounted<IQueryHandler> {
 public:
  explicit RecordingHandler(std::vector<uint8_t> data) : m_data(std::move(data)) {}

  // A hook answering true has filled *result; the query is then recorded but not carried out.
  using Hook = std::function<bool(const QueryParams&, QueryResult*)>;
  void SetHook(Hook hook) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_hook = std::move(hook);
  }

  QueryResult Execute(const QueryParams& q) override {
    Hook hook;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_queries.push_back(q);
      if (q.context) m_contexts.insert(q.context);
      hook = m_hook;
    }
    if (q.kind & QUERY_READ) m_reads.fetch_add(1);
    QueryResult r;
    if (hook && hook(q, &r)) return r;
    std::lock_guard<std::mutex> lock(m_dataMutex);
    r.totalSize = m_data.size();
    const uint64_t offset = std::min<uint64_t>(q.span.offset, m_data.size());
    const uint64_t size = std::min<uint64_t>(q.span.size, m_data.size() - offset);
    if (q.kind & QUERY_WRITE) {
      if (!q.buffer) return r;  // invalidation: nothing to drop here
      if (q.span.offset + q.span.size > m_data.size()) m_data.resize(q.span.offset + q.span.size);
      std::memcpy(m_data.data() + q.span.offset, q.buffer, q.span.size);
      r.transferred = q.span.size;
      return r;
    }
    if ((q.kind & QUERY_READ) && q.buffer) {
      if (size) std::memcpy(q.buffer, m_data.data() + offset, size);
      r.transferred = size;
    }
    return r;
  }

  std::vector<QueryParams> Queries() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_queries;
  }
  // Queries whose hints equal options.
  size_t CountWithHints(uint32_t hints) {
    size_t n = 0;
    for (const auto& q : Queries()) n += q.hints == hints;
    return n;
  }
  size_t DistinctContexts() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_contexts.size();
  }
  void ClearRecord() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_queries.clear();
    m_contexts.clear();
  }
  uint64_t reads() const { return m_reads.load(); }
  std::vector<uint8_t>& data() { return m_data; }  // change only while no query runs

 private:
  std::mutex m_mutex;
  std::mutex m_dataMutex;
  std::vector<uint8_t> m_data;
  std::vector<QueryParams> m_queries;
  std::set<const void*> m_contexts;
  Hook m_hook;
  std::atomic<uint64_t> m_reads{0};
};

}  // namespace quarn::testing
