/*
 * Keeps the objects attached to one context, and a doubly linked list of the live contexts.
 * Attachments are guarded by the context's own mutex, the list and its count by one process-wide
 * mutex, and no method holds both at once.
 */
#include "content/formats/query_context.h"

#include "net/base/diag_log.h"

namespace quarn {

namespace {
// The process-wide list; its mutex outlives every static context.
tzl::LazyMutex g_listMutex(true);
QueryContext* g_first = nullptr;
size_t g_count = 0;
}  // namespace

QueryContext::QueryContext() {
  tzl::LazyMutexLock lock(g_listMutex);
  m_next = g_first;
  if (g_first) g_first->m_prev = this;
  g_first = this;
  ++g_count;
}

QueryContext::~QueryContext() {
  Clear();
  tzl::LazyMutexLock lock(g_listMutex);
  if (m_prev) m_prev->m_next = m_next;
  if (m_next) m_next->m_prev = m_prev;
  if (g_first == this) g_first = m_next;
  --g_count;
}

void QueryContext::Attach(IRefCounted* object) {
  if (!object) return;
  object->AddRef();
  std::lock_guard<std::mutex> lock(m_mutex);
  m_attachments.push_back(object);
}

void QueryContext::Clear() {
  std::vector<IRefCounted*> released;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    released.swap(m_attachments);
  }
  // Runs on the swapped-out vector with m_mutex free, so a Release that leads back into this
  // context cannot deadlock on it.
  for (IRefCounted* o : released) o->Release();
}

size_t QueryContext::AttachmentCount() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_attachments.size();
}

size_t QueryContext::LiveCount() {
  tzl::LazyMutexLock lock(g_listMutex);
  return g_count;
}

}  // namespace quarn
