// The context a caller hands to a query handler with each query. A handler may hang
// reference-counted objects on it (state it keeps between queries of one caller); they are
// released when the context is emptied or destroyed. Every live context is linked into one
// process-wide list.
#pragma once

#include <cstddef>
#include <mutex>
#include <vector>

#include "content/io/query_handler.h"

namespace quarn {

class QueryContext {
 public:
  QueryContext();
  ~QueryContext();
  QueryContext(const QueryContext&) = delete;
  QueryContext& operator=(const QueryContext&) = delete;

  // Takes a reference on object until the context is emptied.
  void Attach(IRefCounted* object);
  // Releases every attachment.
  void Clear();
  size_t AttachmentCount();

  // Contexts alive in the process.
  static size_t LiveCount();

 private:
  std::mutex m_mutex;
  std::vector<IRefCounted*> m_attachments;
  QueryContext* m_prev = nullptr;
  QueryContext* m_next = nullptr;
};

}  // namespace quarn
