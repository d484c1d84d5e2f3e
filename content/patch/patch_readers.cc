/*
 * Turns patch input and output into handler queries and layers buffering on top. Output collects
 * in a buffer that goes out whenever it fills. Base reads try the current window first, then
 * either the block cache or a new window. Section reads pull in compressed pieces as zlib uses
 * them up. Both upper readers hold a plain reference to a PatchKeyedReader, which has to outlive
 * them. The output calls run in order: Begin, the Write calls, Flush for the tail, then
 * ContentMatches.
 */
#include "content/patch/patch_readers.h"

#include <algorithm>
#include <cstring>

#include "content/frames/window_allocator.h"

namespace quarn {

PatchKeyedReader::PatchKeyedReader(IQueryHandler* handler, const Key& key, uint32_t options)
    : m_handler(handler), m_key(key), m_options(options + OPTIONS) {}

QueryResult PatchKeyedReader::Query(uint32_t kind, uint64_t offset, uint64_t size, void* buffer) {
  QueryParams q;
  q.kind = kind;
  q.key = m_key;
  q.span = Span{offset, size};
  q.buffer = buffer;
  q.hints = m_options;
  q.context = &m_context;
  return m_handler->Execute(q);
}

PatchOutputWriter::PatchOutputWriter(IQueryHandler* handler, const Key& key) : m_handler(handler), m_key(key) {
  tzl::MD5Init(&m_md5);
}

Result PatchOutputWriter::Begin(uint64_t newSize, size_t bufferSize) {
  QueryParams q;
  q.kind = QUERY_MAX_SIZE;
  q.key = m_key;
  q.maxSize = newSize;
  q.context = &m_context;
  const QueryResult r = m_handler->Execute(q);
  // A refused size returns before the buffer, offsets and hash are reset, so the writer keeps its
  // earlier state.
  if (r.result != E_SUCCESS) return r.result;
  m_buffer = tzl::Buffer(bufferSize);
  m_used = 0;
  m_bufferOffset = 0;
  tzl::MD5Init(&m_md5);
  return E_SUCCESS;
}

Result PatchOutputWriter::WriteAt(uint64_t offset, const void* data, size_t length) {
  QueryParams q;
  q.kind = QUERY_WRITE;
  q.key = m_key;
  q.span = Span{offset, length};
  // QueryParams has one non-const buffer pointer for reads and writes alike, hence the cast.
  q.buffer = const_cast<void*>(data);
  q.context = &m_context;
  const QueryResult r = m_handler->Execute(q);
  if (r.result != E_SUCCESS) return r.result;
  // A write that stops short loses bytes of the file.
  return r.transferred == length ? E_SUCCESS : E_IO_ERROR;
}

Result PatchOutputWriter::Write(const void* data, size_t length) {
  // Hashing comes before storing, so after a failed write the digest already covers bytes that did
  // not reach the handler.
  tzl::MD5Update(&m_md5, data, length);
  if (m_buffer.empty()) {
    const Result r = WriteAt(m_bufferOffset, data, length);
    if (r == E_SUCCESS) m_bufferOffset += length;
    return r;
  }
  const uint8_t* p = static_cast<const uint8_t*>(data);
  while (length > 0) {
    const size_t n = std::min(length, m_buffer.size() - m_used);
    std::memcpy(m_buffer.data() + m_used, p, n);
    m_used += n;
    p += n;
    length -= n;
    // Flushing as soon as the buffer is full keeps room for the next pass, so n is not zero there.
    // With an 8-byte buffer, a 20-byte write sends 8 and 8 and leaves 4 for a later Flush.
    if (m_used == m_buffer.size()) {
      const Result r = Flush();
      if (r != E_SUCCESS) return r;
    }
  }
  return E_SUCCESS;
}

Result PatchOutputWriter::Flush() {
  if (m_used == 0) return E_SUCCESS;
  const Result r = WriteAt(m_bufferOffset, m_buffer.data(), m_used);
  // On failure the offset and the buffered bytes stay as they were, so another Flush writes the
  // same range again.
  if (r != E_SUCCESS) return r;
  m_bufferOffset += m_used;
  m_used = 0;
  return E_SUCCESS;
}

bool PatchOutputWriter::ContentMatches(uint8_t digest[16]) {
  // MD5Final alters its context, so it runs on a copy and further writes can still extend the
  // hash. The digest is filled in even when the key is empty. It includes bytes still buffered, so
  // a match does not show that Flush has run.
  tzl::MD5Context copy = m_md5;
  tzl::MD5Final(&copy, digest);
  if (m_key.empty()) return true;
  return m_key.size() <= 16 && std::memcmp(digest, m_key.data(), m_key.size()) == 0;
}

PatchBaseReader::PatchBaseReader(PatchKeyedReader& reader, size_t windowSize)
    : m_reader(reader), m_window(windowSize) {}

// The pointer leads into the window or a cache block and holds only until a later call refills
// that memory. A hit near the window's end returns fewer bytes than asked: with 4096 valid bytes
// from 1000, a request for 200 at 5000 gets 96.
Result PatchBaseReader::Get(int64_t p, size_t n, const uint8_t** data, size_t* got) {
  *got = 0;
  if (p < 0) return E_DATA_ERROR;
  const uint64_t at = static_cast<uint64_t>(p);
  if (m_hasWindow && at >= m_start && at - m_start < m_windowValid) {
    *data = m_window.data() + (at - m_start);
    *got = static_cast<size_t>(std::min<uint64_t>(n, m_windowValid - (at - m_start)));
    return E_SUCCESS;
  }
  // After a window read the counter is 0, so four small misses go to the cache and the fifth moves
  // the window. Window hits leave the counter alone, and a large request skips the increment.
  if (n <= SMALL_READ && ++m_smallReads < 5) return FromCache(at, n, data, got);
  m_smallReads = 0;
  ++m_windowReads;
  const QueryResult q = m_reader.Query(QUERY_READ, at, m_window.size(), m_window.data());
  if (q.result != E_SUCCESS) {
    // The failed query may have overwritten part of the window, so its old contents can't be
    // served any more.
    m_hasWindow = false;
    return q.result;
  }
  m_hasWindow = true;
  m_start = at;
  m_windowValid = std::min<uint64_t>(q.transferred, m_window.size());
  *data = m_window.data();
  *got = static_cast<size_t>(std::min<uint64_t>(n, m_windowValid));
  return E_SUCCESS;
}

// Serves from one block only, so a request that crosses a block boundary comes back short. For p =
// 1000 and n = 100, block 1 is used from byte 488 and 24 bytes are returned; the caller has to ask
// again for the rest.
Result PatchBaseReader::FromCache(uint64_t p, size_t n, const uint8_t** data, size_t* got) {
  const uint64_t number = p / BLOCK_SIZE;
  Block* slot = nullptr;
  for (Block& b : m_blocks) {
    if (b.stamp != 0 && b.number == number) {
      slot = &b;
      break;
    }
  }
  if (slot) {
    slot->stamp = ++m_useCounter;
  } else {
    slot = &m_blocks[0];
    // The lowest stamp marks the least recently used block. Empty blocks have stamp 0 and are
    // therefore taken first.
    for (Block& b : m_blocks) {
      if (b.stamp < slot->stamp) slot = &b;
    }
    ++m_blockReads;
    const QueryResult q = m_reader.Query(QUERY_READ, number * BLOCK_SIZE, BLOCK_SIZE, slot->data);
    if (q.result != E_SUCCESS) {
      // The block's data may be partly overwritten, so it is marked empty and its old number no
      // longer matches.
      slot->stamp = 0;
      return q.result;
    }
    slot->number = number;
    slot->stamp = ++m_useCounter;
    slot->valid = static_cast<uint32_t>(std::min<uint64_t>(q.transferred, BLOCK_SIZE));
  }
  const size_t inBlock = static_cast<size_t>(p % BLOCK_SIZE);
  if (inBlock < slot->valid) {
    *data = slot->data + inBlock;
    *got = std::min(n, slot->valid - inBlock);
  }
  return E_SUCCESS;
}

PatchSectionReader::PatchSectionReader(PatchKeyedReader& reader, uint64_t offset, uint64_t size, size_t chunkSize)
    : m_reader(reader), m_offset(offset), m_end(offset + size), m_buffer(std::min<uint64_t>(size, chunkSize)) {}

PatchSectionReader::~PatchSectionReader() {
  // inflateEnd is only valid on a stream that inflateInit2 has set up.
  if (m_setUp) inflateEnd(&m_zlib);
}

Result PatchSectionReader::Read(uint8_t* out, size_t n) {
  if (!m_setUp) {
    m_zlib.zalloc = WindowAlloc;
    m_zlib.zfree = WindowFree;
    if (inflateInit2(&m_zlib, 15) != Z_OK) return E_FAILURE;
    m_setUp = true;
  }
  size_t produced = 0;
  while (produced < n) {
    // The stream ended, or the section ran out, before the bytes asked of it.
    if (m_ended) return E_DATA_ERROR;
    // next_in points into m_buffer, so refilling before zlib has consumed it all would lose
    // compressed bytes.
    if (m_zlib.avail_in == 0) {
      const uint64_t want = std::min<uint64_t>(m_buffer.size(), m_end - m_offset);
      if (want == 0) return E_DATA_ERROR;
      const QueryResult q = m_reader.Query(QUERY_READ, m_offset, want, m_buffer.data());
      if (q.result != E_SUCCESS) return q.result;
      if (q.transferred == 0) return E_DATA_ERROR;
      const uint64_t read = std::min(q.transferred, want);
      m_zlib.next_in = m_buffer.data();
      m_zlib.avail_in = static_cast<uInt>(read);
      m_offset += read;
    }
    m_zlib.next_out = out + produced;
    m_zlib.avail_out = static_cast<uInt>(n - produced);
    const int zr = inflate(&m_zlib, Z_PARTIAL_FLUSH);
    // avail_out is the space left: with n = 100 and 40 bytes done, inflate gets 60, and if 10
    // remain, produced becomes 90.
    produced = n - m_zlib.avail_out;
    if (zr == Z_STREAM_END) {
      // If this call already has its n bytes it still succeeds; the next non-empty Read fails.
      m_ended = true;
    } else if (zr != Z_OK) {
      return E_DATA_ERROR;
    }
  }
  return E_SUCCESS;
}

}  // namespace quarn
