// Where the decoded bytes of a fetch go: into the digest that checks them, then into a file
// (the decoded copy of a file object) or a memory buffer that never grows beyond its limit. A
// large file's bytes are digested and written on a thread of their own, a few buffers of 1 MiB
// behind the decoder, so that download, decoding and digest run at once.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "content/core/result.h"
#include "net/base/md5.h"

namespace quarn {
class FileBufferHandler;
}

namespace quarn_ContainerlessUpdate {

class DecodedOutput {
 public:
  static constexpr size_t kChunk = 1 << 20;
  static constexpr size_t kChunksInFlight = 4;

  // Into the file through its handler; threaded: digested and written on a thread of its own,
  // in chunks of chunkSize bytes (at most kChunksInFlight of them held).
  DecodedOutput(quarn::FileBufferHandler* file, bool digest, bool threaded, size_t chunkSize = kChunk);
  // Into memory, at most limit bytes.
  DecodedOutput(uint64_t limit, bool digest);
  ~DecodedOutput();
  DecodedOutput(const DecodedOutput&) = delete;
  DecodedOutput& operator=(const DecodedOutput&) = delete;

  // E_SUCCESS; a file's write error (also one of an earlier write on the thread), or
  // E_INSUFFICIENT_CAPACITY beyond the memory limit.
  quarn::Result Write(const uint8_t* data, size_t size);
  // Waits until every byte is written: the first write error, else E_SUCCESS; the digest of
  // the bytes when asked for one.
  quarn::Result Finish(uint8_t digest[16]);

  uint64_t size() const { return m_size; }
  // The memory buffer (from tzl::Allocate; never none) for its new owner.
  uint8_t* TakeMemory();

 private:
  quarn::Result Hand();
  void WriterLoop();

  quarn::FileBufferHandler* m_file = nullptr;
  bool m_digest;
  size_t m_chunkSize = kChunk;
  tzl::MD5Context m_md5{};
  uint64_t m_size = 0;  // bytes taken so far

  // Memory.
  uint8_t* m_memory = nullptr;
  uint64_t m_capacity = 0;
  uint64_t m_limit = 0;

  // The writer thread: full chunks in order, free buffers, the first error.
  std::thread m_thread;
  std::mutex m_mutex;
  std::condition_variable m_cv;
  std::deque<std::vector<uint8_t>> m_full;
  std::vector<std::vector<uint8_t>> m_free;
  size_t m_buffers = 0;
  bool m_closing = false;
  quarn::Result m_error = quarn::E_SUCCESS;
  std::vector<uint8_t> m_current;
  uint64_t m_written = 0;  // file offset of the writer (thread side)
};

}  // namespace quarn_ContainerlessUpdate
