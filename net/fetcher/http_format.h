// Byte-level HTTP/1.1 pieces of the fetcher, free of connections and threads: the request
// header builder, the response header parser with its helpers, and the chunked decoder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "net/net/url.h"

namespace tzl {

using HTTPStatus = uint32_t;
constexpr HTTPStatus HTTP_NONE = 0;

// Name of a status below 600 ("HTTP_200_OK", "HTTP_429", ...); none for 600 and above.
const char* StatusName(HTTPStatus status);

enum HTTPTransferCoding : uint32_t {
  HTTP_TRANSFER_NONE = 0,  // not recognised
  HTTP_TRANSFER_CHUNKED = 1,
  HTTP_TRANSFER_IDENTITY = 2,
  HTTP_TRANSFER_GZIP = 3,
  HTTP_TRANSFER_COMPRESS = 4,
  HTTP_TRANSFER_DEFLATE = 5,
};

// The short name compared without regard to case, or the enumerator name exactly.
HTTPTransferCoding TransferCodingFromName(const char* text);
const char* TransferCodingName(HTTPTransferCoding coding);

// Largest response header accepted; a header without its end within this many bytes is refused.
constexpr uint32_t kMaxResponseHeaderSize = 64 * 1024;

class HTTPRequestHeader {
 public:
  HTTPRequestHeader() = default;
  HTTPRequestHeader(const HTTPRequestHeader&) = delete;
  HTTPRequestHeader& operator=(const HTTPRequestHeader&) = delete;

  // Empties the header and writes "METHOD target HTTP/1.1" and the "Host" line; the target is
  // the absolute form (mask 63) or the origin form (mask 48).
  void SetRequestLine(const char* method, const URL& url, bool absoluteForm);
  // False (and nothing written) once the header is closed.
  bool AddHeader(const char* name, const char* value);
  bool AddRange(uint64_t offset, uint64_t size);
  void Close();
  // Room for n more bytes at the end; the caller fills it.
  char* Append(uint32_t n);

  const char* data() const { return m_header; }
  uint32_t size() const { return m_headerSize; }
  bool closed() const { return m_closed; }
  bool dynamic() const { return m_header == m_dynamicBuffer.get(); }

 private:
  void Put(const char* text, size_t n);

  char m_fixedBuffer[256];
  std::unique_ptr<char[]> m_dynamicBuffer;
  uint32_t m_dynamicBufferSize = 0;
  char* m_header = m_fixedBuffer;
  uint32_t m_headerSize = 0;
  bool m_closed = false;
};

// Result of FindHeaderEnd when no end was found within kMaxResponseHeaderSize bytes.
constexpr int kHeaderTooLarge = -2;

// Length of the header through its final line feed; 0 while no end is present yet; -1 when
// the status line is invalid; kHeaderTooLarge when the header exceeds the cap.
int FindHeaderEnd(const char* bytes, size_t count);
// Length of the status line including its line end, or 0 when invalid.
size_t ParseStatusLine(const char* bytes, size_t count, uint32_t* major, uint32_t* minor, HTTPStatus* status);
// Rewrites the header in place into NUL-terminated lines (continuations folded) followed by an
// empty line; returns the new length (0 for a text that does not end in an empty line).
size_t NormalizeHeader(char* text, size_t count);
// Value of the first line whose name matches (names compared without regard to case).
const char* FindHeader(const char* text, size_t count, const char* name);
bool ParseTransferCodings(const char* value, HTTPTransferCoding codings[4], uint32_t* count);
bool ParseContentRange(const char* value, uint64_t* first, uint64_t* last, uint64_t* total);

class HTTPResponseHeader {
 public:
  static constexpr uint64_t kUnknownSize = ~0ull;

  // Fills the record from the header bytes; on failure the status stays HTTP_NONE.
  bool Parse(const char* bytes, size_t count);

  const char* text() const { return m_text.get(); }
  uint32_t length() const { return m_length; }
  uint32_t majorVersion() const { return m_major; }
  uint32_t minorVersion() const { return m_minor; }
  HTTPStatus status() const { return m_statusCode; }
  uint32_t codingCount() const { return m_codingCount; }
  HTTPTransferCoding coding(uint32_t i) const { return m_codings[i]; }
  uint64_t contentSize() const { return m_contentSize; }
  uint64_t contentOffset() const { return m_contentOffset; }
  uint64_t totalSize() const { return m_totalSize; }
  const char* Find(const char* name) const { return m_text ? FindHeader(m_text.get(), m_length, name) : nullptr; }

 private:
  bool ParseFields();

  std::unique_ptr<char[]> m_text;
  uint32_t m_length = 0;
  uint32_t m_major = 0, m_minor = 0;
  HTTPStatus m_statusCode = HTTP_NONE;
  HTTPTransferCoding m_codings[4] = {};
  uint32_t m_codingCount = 0;
  uint64_t m_contentSize = kUnknownSize;
  uint64_t m_contentOffset = 0;
  uint64_t m_totalSize = kUnknownSize;
};

// A transfer-coding decoder.
class Coder {
 public:
  virtual ~Coder() = default;
  // inputSize and outputSize come in as the room and go out as the bytes consumed and
  // produced; false on a coding error.
  virtual bool Decode(const uint8_t* input, uint32_t* inputSize, uint8_t* output, uint32_t* outputSize, bool flush) = 0;
  virtual bool Finish() = 0;
  virtual bool IsDone() = 0;
};

class HTTPChunkedDecoder : public Coder {
 public:
  bool Decode(const uint8_t* input, uint32_t* inputSize, uint8_t* output, uint32_t* outputSize, bool flush) override;
  bool Finish() override { return IsDone(); }
  bool IsDone() override { return m_last && m_crlfCount == 4; }

 private:
  bool ParseChunkLine(uint32_t lineLength);

  uint8_t m_buffer[256];
  uint32_t m_bufferOffset = 0;
  uint64_t m_chunkSize = 0;
  uint64_t m_chunkOffset = 0;
  bool m_last = false;
  uint32_t m_crlfCount = 2;
};

// The system's message for an error code, in a buffer of the calling thread.
const char* SystemErrorText(int code);

}  // namespace tzl
