/*
 * Collects the decoded bytes of one fetch in order, adds them to an optional MD5 and stores them
 * in a file or a growing memory block. In the threaded form Write only fills the current chunk;
 * Hand queues it, and the writer thread digests it, writes it and gives the vector back for reuse.
 * One mutex and one condition variable cover the queue, the free buffers, the closing flag and the
 * first error.
 */
#include "content/fetch/decoded_output.h"

#include <algorithm>
#include <cstring>

#include "content/io/file_buffer_handler.h"
#include "net/base/util.h"

namespace quarn_ContainerlessUpdate {

namespace {
// The first room a memory buffer gets; it doubles towards its limit as the bytes need it.
constexpr uint64_t kFirstRoom = 1u << 20;
}  // namespace

// A chunk size of 0 becomes 1, because Write would otherwise copy nothing on each turn and never
// leave its loop.
DecodedOutput::DecodedOutput(quarn::FileBufferHandler* file, bool digest, bool threaded, size_t chunkSize)
    : m_file(file), m_digest(digest), m_chunkSize(std::max<size_t>(chunkSize, 1)) {
  if (m_digest) tzl::MD5Init(&m_md5);
  if (threaded) {
    m_current.reserve(m_chunkSize);
    m_buffers = 1;
    // Started in the body because m_thread is declared before the mutex and queue that the loop
    // uses.
    m_thread = std::thread([this] { WriterLoop(); });
  }
}

DecodedOutput::DecodedOutput(uint64_t limit, bool digest) : m_digest(digest), m_limit(limit) {
  if (m_digest) tzl::MD5Init(&m_md5);
}

DecodedOutput::~DecodedOutput() {
  if (m_thread.joinable()) {
    // Not finished: what is still queued is dropped.
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_closing = true;
      // The error makes the loop skip writing while it empties the queue; an earlier error is
      // kept.
      if (m_error == quarn::E_SUCCESS) m_error = quarn::E_CANCEL;
    }
    m_cv.notify_all();
    m_thread.join();
  }
  tzl::Free(m_memory);
}

quarn::Result DecodedOutput::Write(const uint8_t* data, size_t size) {
  if (size == 0) return quarn::E_SUCCESS;
  if (m_thread.joinable()) {
    while (size) {
      const size_t n = std::min(size, m_chunkSize - m_current.size());
      m_current.insert(m_current.end(), data, data + n);
      data += n;
      size -= n;
      m_size += n;
      if (m_current.size() == m_chunkSize) {
        if (const quarn::Result r = Hand()) return r;
      }
    }
    return quarn::E_SUCCESS;
  }
  if (m_digest) tzl::MD5Update(&m_md5, data, size);
  if (m_file) {
    if (const quarn::Result r = quarn::WriteSpan(m_file, m_size, data, size)) return r;
  } else {
    // Subtracting cannot wrap, as m_size never passes m_limit. With a limit of 10 and 6 bytes
    // held, 5 more are refused and 4 still fit.
    if (size > m_limit - m_size) return quarn::E_INSUFFICIENT_CAPACITY;
    if (m_size + size > m_capacity) {
      // With a limit of 3 MiB and small writes the capacity goes 1, 2, then 3 MiB.
      uint64_t capacity = std::max<uint64_t>(m_capacity * 2, std::min(m_limit, kFirstRoom));
      capacity = std::min(m_limit, std::max<uint64_t>(capacity, m_size + size));
      auto* grown = static_cast<uint8_t*>(tzl::Allocate(static_cast<size_t>(capacity)));
      if (m_size) std::memcpy(grown, m_memory, static_cast<size_t>(m_size));
      tzl::Free(m_memory);
      m_memory = grown;
      m_capacity = capacity;
    }
    std::memcpy(m_memory + m_size, data, size);
  }
  m_size += size;
  return quarn::E_SUCCESS;
}

// Gives the current chunk to the writer and takes a buffer for the next one: a new one while
// fewer than kChunksInFlight exist, else one the writer gave back.
quarn::Result DecodedOutput::Hand() {
  std::unique_lock<std::mutex> lock(m_mutex);
  if (m_error != quarn::E_SUCCESS) return m_error;
  m_full.push_back(std::move(m_current));
  m_cv.notify_all();
  // Three buffers can be added to the first; after that the decoder waits below for the writer,
  // which bounds the chunks held to four.
  if (m_free.empty() && m_buffers < kChunksInFlight) {
    ++m_buffers;
    m_current = std::vector<uint8_t>();
    m_current.reserve(m_chunkSize);
    return quarn::E_SUCCESS;
  }
  m_cv.wait(lock, [this] { return !m_free.empty() || m_error != quarn::E_SUCCESS; });
  if (m_error != quarn::E_SUCCESS) return m_error;
  m_current = std::move(m_free.back());
  m_free.pop_back();
  m_current.clear();
  return quarn::E_SUCCESS;
}

void DecodedOutput::WriterLoop() {
  for (;;) {
    std::vector<uint8_t> chunk;
    {
      std::unique_lock<std::mutex> lock(m_mutex);
      m_cv.wait(lock, [this] { return !m_full.empty() || m_closing; });
      // An empty queue here means closing: queued chunks go first, so Finish leaves none behind.
      if (m_full.empty()) return;
      chunk = std::move(m_full.front());
      m_full.pop_front();
    }
    quarn::Result r = quarn::E_SUCCESS;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      r = m_error;
    }
    // After a failed write the rest is dropped: the fetch fails with the first error.
    if (r == quarn::E_SUCCESS) {
      if (m_digest) tzl::MD5Update(&m_md5, chunk.data(), chunk.size());
      r = quarn::WriteSpan(m_file, m_written, chunk.data(), chunk.size());
      m_written += chunk.size();
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_error == quarn::E_SUCCESS) m_error = r;
    m_free.push_back(std::move(chunk));
    m_cv.notify_all();
  }
}

quarn::Result DecodedOutput::Finish(uint8_t digest[16]) {
  quarn::Result r = quarn::E_SUCCESS;
  if (m_thread.joinable()) {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      if (!m_current.empty()) m_full.push_back(std::move(m_current));
      m_closing = true;
    }
    m_cv.notify_all();
    m_thread.join();
    r = m_error;
  }
  // The writer is joined by now, so nothing else touches the digest.
  if (m_digest && digest) tzl::MD5Final(&m_md5, digest);
  return r;
}

uint8_t* DecodedOutput::TakeMemory() {
  // Without a written byte there is no block yet, so a zero-size one is made for the caller to
  // free.
  if (!m_memory) m_memory = static_cast<uint8_t*>(tzl::Allocate(0));
  m_capacity = 0;
  return std::exchange(m_memory, nullptr);
}

}  // namespace quarn_ContainerlessUpdate
