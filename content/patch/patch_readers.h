// The parties of a binary patch run, all reached through query handlers and keys: a keyed
// reader (base and patch), the output writer, and the two readers the applier builds on them:
// the windowed base reader with its small block cache, and the streaming reader of one zlib
// section of the patch. Memory is bounded by the chunk and window sizes whatever the file sizes.
#pragma once

#include <zlib.h>

#include <cstddef>
#include <cstdint>

#include "content/core/key.h"
#include "content/core/result.h"
#include "content/formats/query_context.h"
#include "content/io/query_handler.h"
#include "net/base/md5.h"
#include "net/base/util.h"

namespace quarn {

// Queries one handler under one key, with the caller's options plus 0x80 and a query context
// of its own. Holds a reference on the handler.
class PatchKeyedReader {
 public:
  static constexpr uint32_t OPTIONS = 0x80;

  PatchKeyedReader(IQueryHandler* handler, const Key& key, uint32_t options = 0);
  QueryResult Query(uint32_t kind, uint64_t offset, uint64_t size, void* buffer);

 private:
  QueryHandlerPtr m_handler;
  Key m_key;
  uint32_t m_options;
  QueryContext m_context;
};

// Appends the new file through write queries under the output key, buffered. It hashes what it
// writes: when the key is a content key (an MD5, or its first bytes), ContentMatches tells
// whether the output is that content.
class PatchOutputWriter {
 public:
  PatchOutputWriter(IQueryHandler* handler, const Key& key);

  // Tells the handler the final size (a check-capacity query) and makes a write buffer of
  // bufferSize bytes (none for 0: each write then goes to the handler at once).
  Result Begin(uint64_t newSize, size_t bufferSize);
  Result Write(const void* data, size_t length);
  Result Flush();
  // True when the bytes written hash to the key; an empty key is not checked.
  bool ContentMatches(uint8_t digest[16]);

  uint64_t position() const { return m_bufferOffset + m_used; }
  const Key& key() const { return m_key; }

 private:
  Result WriteAt(uint64_t offset, const void* data, size_t length);

  QueryHandlerPtr m_handler;
  Key m_key;
  QueryContext m_context;
  tzl::Buffer m_buffer;
  size_t m_used = 0;
  uint64_t m_bufferOffset = 0;  // output offset of the buffer's first byte
  tzl::MD5Context m_md5;
};

// Serves base bytes from a window read in one query; short reads away from the window come
// from a cache of 32 blocks of 512 bytes, at most four times in a row before the window moves.
class PatchBaseReader {
 public:
  static constexpr size_t BLOCK_SIZE = 512;
  static constexpr size_t BLOCK_COUNT = 32;
  static constexpr size_t SMALL_READ = 256;

  PatchBaseReader(PatchKeyedReader& reader, size_t windowSize);

  // Up to n bytes at position p: *data points at them and *got is their count, 0 when p lies
  // at or beyond the end of the base. A negative position is E_DATA_ERROR.
  Result Get(int64_t p, size_t n, const uint8_t** data, size_t* got);

  uint64_t windowReads() const { return m_windowReads; }
  uint64_t blockReads() const { return m_blockReads; }

 private:
  struct Block {
    uint64_t number = 0;
    uint64_t stamp = 0;  // 0: empty
    uint32_t valid = 0;
    uint8_t data[BLOCK_SIZE];
  };
  Result FromCache(uint64_t p, size_t n, const uint8_t** data, size_t* got);

  PatchKeyedReader& m_reader;
  tzl::Buffer m_window;
  bool m_hasWindow = false;
  uint64_t m_start = 0;
  uint64_t m_windowValid = 0;
  uint32_t m_smallReads = 5;  // the first request always reads a window
  uint64_t m_useCounter = 0;
  Block m_blocks[BLOCK_COUNT];
  uint64_t m_windowReads = 0;
  uint64_t m_blockReads = 0;
};

// Inflates one zlib section of the patch, reading its compressed bytes in pieces of at most
// the chunk size and never past the section's end.
class PatchSectionReader {
 public:
  PatchSectionReader(PatchKeyedReader& reader, uint64_t offset, uint64_t size, size_t chunkSize);
  ~PatchSectionReader();
  PatchSectionReader(const PatchSectionReader&) = delete;
  PatchSectionReader& operator=(const PatchSectionReader&) = delete;

  // Exactly n bytes, or E_DATA_ERROR when the stream is corrupt or ends short of them (the
  // read's own failure when the patch cannot be read).
  Result Read(uint8_t* out, size_t n);

 private:
  PatchKeyedReader& m_reader;
  uint64_t m_offset;  // next compressed byte to read
  uint64_t m_end;
  tzl::Buffer m_buffer;
  z_stream m_zlib{};
  bool m_setUp = false;
  bool m_ended = false;
};

}  // namespace quarn
