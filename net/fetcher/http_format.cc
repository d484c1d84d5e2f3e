/*
 * Builds request headers, parses response headers and decodes chunked bodies on plain byte
 * buffers. FindHeaderEnd reports how many received bytes form a complete header;
 * HTTPResponseHeader::Parse then copies such bytes, reads the status line, rewrites the copy into
 * NUL-terminated lines and lets ParseFields derive sizes and codings with FindHeader and the value
 * parsers. For requests, SetRequestLine has to come first because it empties the buffer, followed
 * by AddHeader or AddRange and finally Close. The chunked decoder keeps its position between
 * calls, so a body may arrive in pieces of any size.
 */
#include "net/fetcher/http_format.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "net/base/util.h"

namespace tzl {

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }
bool IsBlank(char c) { return c == ' ' || c == '\t'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Leading decimal digits of outside input; false when there are none or the value would not
// fit in 64 bits.
bool ReadNumber(const char*& p, uint64_t* out) {
  // The text must be NUL-terminated, since the terminator is what stops the scan. On success p
  // stands on the first character after the digits; on overflow it stops partway and *out is left
  // alone.
  if (!IsDigit(*p)) return false;
  uint64_t v = 0;
  for (; IsDigit(*p); ++p) {
    uint64_t d = static_cast<uint64_t>(*p - '0');
    // Tests before multiplying, as v * 10 + d would wrap silently. With v = 1844674407370955161
    // the digit 5 still passes and gives 2^64 - 1, while the digit 6 lowers the bound to
    // 1844674407370955160 and is refused.
    if (v > (UINT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  *out = v;
  return true;
}

struct StatusEntry {
  HTTPStatus code;
  const char* name;
};

// The codes are used directly as indexes into StatusNameTable::table, so a new entry must stay
// below 600.
const StatusEntry kStatusNames[] = {
    {100, "HTTP_100_Continue"},
    {200, "HTTP_200_OK"},
    {204, "HTTP_204_No_Content"},
    {206, "HTTP_206_Partial_Content"},
    {300, "HTTP_300_Multiple_Choices"},
    {301, "HTTP_301_Moved_Permanently"},
    {302, "HTTP_302_Found"},
    {303, "HTTP_303_See_Other"},
    {304, "HTTP_304_Not_Modified"},
    {305, "HTTP_305_Use_Proxy"},
    {307, "HTTP_307_Temporary_Redirect"},
    {400, "HTTP_400_Bad_Request"},
    {401, "HTTP_401_Unauthorized"},
    {403, "HTTP_403_Forbidden"},
    {404, "HTTP_404_Not_Found"},
    {416, "HTTP_416_Request_Range_Not_Satisfiable"},
    {500, "HTTP_500_Internal_Server_Error"},
    {502, "HTTP_502_Bad_Gateway"},
    {503, "HTTP_503_Service_Unavailable"},
    {504, "HTTP_504_Gateway_Timeout"},
    {505, "HTTP_505_HTTP_Version_Not_Supported"},
};

// Maps each status below 600 to a name by plain indexing. The pointers in table refer to names
// inside the same object, so a copy would still point into the original.
struct StatusNameTable {
  char names[600][12];
  const char* table[600];
  StatusNameTable() {
    for (HTTPStatus i = 0; i < 600; ++i) {
      // A three-digit code needs 9 bytes with its terminator ("HTTP_429"), which fits the 12
      // available.
      snprintf(names[i], sizeof names[i], "HTTP_%u", i);
      table[i] = names[i];
    }
    // Runs after the loop so that the full names replace the generated ones.
    for (const auto& e : kStatusNames) table[e.code] = e.name;
  }
};

struct CodingEntry {
  HTTPTransferCoding value;
  const char* enumerator;
  const char* shortName;
};

// HTTP_TRANSFER_NONE has no row, which is why TransferCodingName returns null for it.
// ParseTransferCodings looks up tokens of at most 15 characters, so a longer short name added here
// would also need a larger token buffer there.
const CodingEntry kCodings[] = {
    {HTTP_TRANSFER_CHUNKED, "HTTP_TRANSFER_CHUNKED", "chunked"},
    {HTTP_TRANSFER_IDENTITY, "HTTP_TRANSFER_IDENTITY", "identity"},
    {HTTP_TRANSFER_GZIP, "HTTP_TRANSFER_GZIP", "gzip"},
    {HTTP_TRANSFER_COMPRESS, "HTTP_TRANSFER_COMPRESS", "compress"},
    {HTTP_TRANSFER_DEFLATE, "HTTP_TRANSFER_DEFLATE", "deflate"},
};

}  // namespace

const char* StatusName(HTTPStatus status) {
  // Built on the first call, with initialisation that C++ makes thread-safe, and kept until the
  // program ends, so callers may hold on to the returned pointer.
  static const StatusNameTable names;
  return status < 600 ? names.table[status] : nullptr;
}

HTTPTransferCoding TransferCodingFromName(const char* text) {
  if (!text) return HTTP_TRANSFER_NONE;
  for (const auto& e : kCodings) {
    if (StrCaseCmp(text, e.shortName) == 0 || std::strcmp(text, e.enumerator) == 0) return e.value;
  }
  return HTTP_TRANSFER_NONE;
}

const char* TransferCodingName(HTTPTransferCoding coding) {
  for (const auto& e : kCodings) {
    if (e.value == coding) return e.enumerator;
  }
  return nullptr;
}

// ---------------------------------------------------------------------------------------------
// Request header

char* HTTPRequestHeader::Append(uint32_t n) {
  // Growth can move the whole header, so a pointer from an earlier Append or from data() must not
  // be used after this call.
  const uint32_t capacity = dynamic() ? m_dynamicBufferSize : static_cast<uint32_t>(sizeof m_fixedBuffer);
  if (m_headerSize + n > capacity) {
    // The 256 spare bytes keep a run of short Put calls from allocating each time. With 250 bytes
    // used and n = 10, the fixed buffer is too small and the new block gets 516 bytes.
    const uint32_t size = m_headerSize + n + 256;
    std::unique_ptr<char[]> block(new char[size]);
    // The copy has to precede the move below, because m_header may point into the block that the
    // assignment frees.
    std::memcpy(block.get(), m_header, m_headerSize);
    m_dynamicBuffer = std::move(block);
    m_dynamicBufferSize = size;
    m_header = m_dynamicBuffer.get();
  }
  char* room = m_header + m_headerSize;
  m_headerSize += n;
  return room;
}

void HTTPRequestHeader::Put(const char* text, size_t n) { std::memcpy(Append(static_cast<uint32_t>(n)), text, n); }

void HTTPRequestHeader::SetRequestLine(const char* method, const URL& url, bool absoluteForm) {
  // Freeing the block and pointing m_header back to the fixed buffer belong together; otherwise
  // m_header would refer to released memory.
  m_dynamicBuffer.reset();
  m_dynamicBufferSize = 0;
  m_header = m_fixedBuffer;
  m_headerSize = 0;
  m_closed = false;
  Put(method, std::strlen(method));
  Put(" ", 1);
  const uint32_t mask = absoluteForm ? URL::kAbsoluteTarget : URL::kOriginTarget;
  // Write is called twice with the same mask: first without a buffer to learn the length, then
  // into room one byte larger for its terminator. The check below confirms that both passes agree,
  // because m_headerSize already counts that room.
  size_t targetLength = url.Write(nullptr, 0, mask);
  char* target = Append(static_cast<uint32_t>(targetLength + 1));
  size_t written = url.Write(target, targetLength + 1, mask);
  TZL_CHECK(written == targetLength);
  m_headerSize -= 1;  // the terminator Write added is overwritten by what follows
  Put(" HTTP/1.1\r\n", 11);
  Put("Host: ", 6);
  size_t hostLength = url.Write(nullptr, 0, URL::kHostLine);
  char* host = Append(static_cast<uint32_t>(hostLength + 1));
  written = url.Write(host, hostLength + 1, URL::kHostLine);
  TZL_CHECK(written == hostLength);
  m_headerSize -= 1;
  Put("\r\n", 2);
}

bool HTTPRequestHeader::AddHeader(const char* name, const char* value) {
  if (!TZL_CHECK(!m_closed)) return false;
  Put(name, std::strlen(name));
  Put(": ", 2);
  Put(value, std::strlen(value));
  Put("\r\n", 2);
  return true;
}

bool HTTPRequestHeader::AddRange(uint64_t offset, uint64_t size) {
  // The longest value takes 48 bytes: the 6-byte prefix, two numbers of up to 20 digits, the dash
  // and the terminator.
  char value[64] = "bytes=";
  char* p = value + 6;
  p += FormatDecimalUnbounded(p, offset);
  *p++ = '-';
  // The last position of a byte range is inclusive, so offset 100 and size 50 give
  // "bytes=100-149". The size must be at least 1.
  p += FormatDecimalUnbounded(p, offset + size - 1);
  *p = '\0';
  return AddHeader("Range", value);
}

void HTTPRequestHeader::Close() {
  // A repeated call adds nothing, since another empty line would already count as body bytes to
  // the receiver.
  if (m_closed) return;
  Put("\r\n", 2);
  m_closed = true;
}

// ---------------------------------------------------------------------------------------------
// Response header

size_t ParseStatusLine(const char* bytes, size_t count, uint32_t* major, uint32_t* minor, HTTPStatus* status) {
  // At least 14 bytes are required, the size of "HTTP/1.1 200" with a carriage return and line
  // feed.
  if (count <= 13 || std::memcmp(bytes, "HTTP/", 5) != 0) return 0;
  size_t i = 5;
  // Reads up to maxDigits digits at i and fails if there are none or if another digit follows. A
  // status of "2000" is therefore refused rather than read as 200. The version limit of 9 digits
  // keeps the values within 32 bits.
  auto number = [&](uint64_t* v, size_t maxDigits) {
    size_t start = i;
    *v = 0;
    while (i < count && IsDigit(bytes[i]) && i - start < maxDigits)
      *v = *v * 10 + static_cast<uint64_t>(bytes[i++] - '0');
    return i > start && (i >= count || !IsDigit(bytes[i]));
  };
  uint64_t ma, mi, st;
  if (!number(&ma, 9) || i >= count || bytes[i] != '.') return 0;
  ++i;
  if (!number(&mi, 9)) return 0;
  if (i >= count || !IsBlank(bytes[i])) return 0;
  while (i < count && IsBlank(bytes[i])) ++i;
  if (!number(&st, 3) || st < 100 || st > 599) return 0;
  // IsSpace also accepts line-end characters here, so a status line without a reason text passes.
  if (i >= count || !IsSpace(bytes[i])) return 0;
  // The reason text runs to the line end, which must be present.
  while (i < count && bytes[i] != '\r' && bytes[i] != '\n') ++i;
  if (i >= count) return 0;
  if (bytes[i] == '\r') {
    if (i + 1 >= count || bytes[i + 1] != '\n') return 0;
    ++i;
  }
  *major = static_cast<uint32_t>(ma);
  *minor = static_cast<uint32_t>(mi);
  *status = static_cast<HTTPStatus>(st);
  // The three outputs are written only once the whole line has been accepted; callers can't rely
  // on them after a result of 0.
  return i + 1;
}

int FindHeaderEnd(const char* bytes, size_t count) {
  // The end itself must lie within the cap, so nothing beyond this limit is examined even when
  // more bytes have arrived.
  const size_t limit = count < kMaxResponseHeaderSize ? count : kMaxResponseHeaderSize;
  for (size_t i = 0; i < limit; ++i) {
    if (bytes[i] != '\n') continue;
    size_t end = 0;
    // An empty line is a line feed followed by another, with or without a carriage return between.
    // For "HTTP/1.1 200 OK" and two CR LF pairs, the first line feed is at index 16 and the result
    // is 19.
    if (i + 1 < limit && bytes[i + 1] == '\n') {
      end = i + 2;
    } else if (i + 2 < limit && bytes[i + 1] == '\r' && bytes[i + 2] == '\n') {
      end = i + 3;
    }
    if (end) {
      uint32_t ma, mi;
      HTTPStatus st;
      // The status line is judged only once the end is found, so an invalid one still yields 0
      // while the header is incomplete.
      return ParseStatusLine(bytes, end, &ma, &mi, &st) ? static_cast<int>(end) : -1;
    }
  }
  return count >= kMaxResponseHeaderSize ? kHeaderTooLarge : 0;
}

size_t NormalizeHeader(char* text, size_t count) {
  // Writing in place works because q never passes p: each line feed becomes one NUL, or one blank
  // together with the white space it replaces.
  char* q = text;
  const char* p = text;
  const char* end = text + count;
  char* lineStart = q;
  while (p < end) {
    while (p < end && *p != '\n') *q++ = *p++;
    while (q > lineStart && (q[-1] == '\r' || IsBlank(q[-1]))) --q;
    if (p >= end) break;
    ++p;  // the line feed
    // An empty line can't be continued, hence the test that the current line holds text.
    if (q > lineStart && p < end && IsBlank(*p)) {
      const char* r = p;
      while (r < end && IsBlank(*r)) ++r;
      // A line of nothing but blanks is no continuation. It is left for the next pass, where
      // trimming makes it empty and it ends the header.
      if (r < end && *r != '\r' && *r != '\n') {
        // A continuation line: the break and its leading white space become one blank.
        *q++ = ' ';
        p = r;
        // lineStart stays where it was, so the continuation is appended to the same output line:
        // "X-Long: one" and "  two" become "X-Long: one two".
        continue;
      }
    }
    // Must be evaluated before the terminator is written, as that moves q off lineStart.
    const bool empty = q == lineStart;
    *q++ = '\0';
    lineStart = q;
    if (empty) break;  // the empty line ends the header
  }
  // Two closing NULs mean that the last line was ended and an empty one followed. FindHeader
  // relies on this to stop.
  if (!TZL_CHECK(q - text > 2 && q[-1] == 0 && q[-2] == 0)) return 0;
  return static_cast<size_t>(q - text);
}

const char* FindHeader(const char* text, size_t count, const char* name) {
  const size_t nameLength = std::strlen(name);
  const char* end = text + count;
  // Expects the output of NormalizeHeader. The walk stops at the empty line, and the returned
  // value points into text, so it lives only as long as that buffer.
  for (const char* line = text; line < end && *line;) {
    const size_t lineLength = strnlen(line, static_cast<size_t>(end - line));
    if (lineLength >= nameLength && StrNCaseCmp(line, name, nameLength) == 0) {
      const char* p = line + nameLength;
      while (IsBlank(*p)) ++p;
      // A name must be followed by optional blanks and a colon. Without this test "Content" would
      // match a "Content-Length" line.
      if (*p == ':') {
        ++p;
        while (IsBlank(*p)) ++p;
        return p;
      }
    }
    line += lineLength + 1;
  }
  return nullptr;
}

bool ParseTransferCodings(const char* value, HTTPTransferCoding codings[4], uint32_t* count) {
  *count = 0;
  const char* p = value;
  for (;;) {
    while (IsSpace(*p)) ++p;
    if (!*p) return true;
    // Empty list elements, as in "gzip,,chunked", are skipped.
    if (*p == ',') {
      ++p;
      continue;
    }
    const char* start = p;
    while (*p && !IsSpace(*p) && *p != ',') ++p;
    const size_t length = static_cast<size_t>(p - start);
    HTTPTransferCoding coding = HTTP_TRANSFER_NONE;
    // A longer token can't equal any short name in kCodings, so it counts as unknown without being
    // copied.
    if (length <= 15) {
      char token[16];
      std::memcpy(token, start, length);
      token[length] = '\0';
      coding = TransferCodingFromName(token);
    }
    // One unknown name discards the whole list, since a body can't be decoded with a step missing:
    // "chunked, br" yields the single entry HTTP_TRANSFER_NONE. This is still a successful parse.
    if (coding == HTTP_TRANSFER_NONE) {
      codings[0] = HTTP_TRANSFER_NONE;
      *count = 1;
      return true;
    }
    // Four entries fill the caller's array; a fifth recognised coding fails the call.
    if (*count == 4) return false;
    codings[(*count)++] = coding;
    while (*p && *p != ',') ++p;  // parameters after the token
  }
}

bool ParseContentRange(const char* value, uint64_t* first, uint64_t* last, uint64_t* total) {
  const char* p = value;
  while (IsSpace(*p)) ++p;
  // The sixth character is read only when the first five matched, so a shorter value is never read
  // past its terminator.
  if (std::strncmp(p, "bytes", 5) != 0 || !IsSpace(p[5])) return false;
  p += 6;
  while (IsSpace(*p)) ++p;
  if (*p == '*') return false;
  // The total starts as unknown and keeps that value when the header gives "*" in its place.
  uint64_t f, l, t = HTTPResponseHeader::kUnknownSize;
  if (!ReadNumber(p, &f)) return false;
  while (IsSpace(*p)) ++p;
  if (*p++ != '-') return false;
  while (IsSpace(*p)) ++p;
  if (!ReadNumber(p, &l)) return false;
  while (IsSpace(*p)) ++p;
  if (*p++ != '/') return false;
  while (IsSpace(*p)) ++p;
  if (*p == '*') {
    ++p;
  } else if (!ReadNumber(p, &t)) {
    return false;
  }
  while (IsSpace(*p)) ++p;
  // Anything after the total refuses the value, as in "bytes 1-2/3x". The order of first and last
  // is not compared here; ParseFields does that.
  if (*p) return false;
  *first = f;
  *last = l;
  *total = t;
  return true;
}

bool HTTPResponseHeader::Parse(const char* bytes, size_t count) {
  // A record takes one successful parse. After a failure the status is still HTTP_NONE, so another
  // attempt is allowed.
  if (!TZL_CHECK(m_statusCode == HTTP_NONE)) return false;
  if (count > kMaxResponseHeaderSize) return false;
  // A private copy is needed because NormalizeHeader rewrites its input, and Find later returns
  // pointers into it.
  m_text.reset(new char[count + 1]);
  std::memcpy(m_text.get(), bytes, count);
  m_text[count] = '\0';
  m_length = static_cast<uint32_t>(count);
  HTTPStatus status = HTTP_NONE;
  // Must run before NormalizeHeader, which replaces the line end that ParseStatusLine insists on.
  if (!ParseStatusLine(m_text.get(), count, &m_major, &m_minor, &status)) return false;
  m_length = static_cast<uint32_t>(NormalizeHeader(m_text.get(), count));
  if (m_length == 0) return false;
  // ParseFields switches on m_statusCode, so it is set first and taken back if the fields are
  // refused.
  m_statusCode = status;
  if (!ParseFields()) {
    m_statusCode = HTTP_NONE;
    return false;
  }
  return true;
}

bool HTTPResponseHeader::ParseFields() {
  const char* contentLength = Find("Content-Length");
  const char* transferEncoding = Find("Transfer-Encoding");
  // Records that either header is present, even if its value turns out to name no size, as with
  // "identity" alone.
  const bool hasLength = contentLength || transferEncoding;
  HTTPTransferCoding codings[4];
  uint32_t codingCount = 0;
  if (transferEncoding) {
    HTTPTransferCoding parsed[4];
    uint32_t parsedCount = 0;
    if (!ParseTransferCodings(transferEncoding, parsed, &parsedCount)) return false;
    for (uint32_t i = 0; i < parsedCount; ++i) {
      // Identity changes nothing in the body, so "identity, chunked" is kept as chunked alone.
      if (parsed[i] != HTTP_TRANSFER_IDENTITY) codings[codingCount++] = parsed[i];
    }
    if (codingCount > 0) {
      for (uint32_t i = 0; i + 1 < codingCount; ++i) {
        // Chunked is accepted only as the last coding, so "chunked, gzip" fails.
        if (codings[i] == HTTP_TRANSFER_CHUNKED) return false;
      }
      // Without chunked at the end, the list shrinks to one HTTP_TRANSFER_NONE entry: "gzip" gives
      // that, while "gzip, chunked" keeps both.
      if (codings[codingCount - 1] != HTTP_TRANSFER_CHUNKED) {
        codings[0] = HTTP_TRANSFER_NONE;
        codingCount = 1;
      }
    }
  }
  uint64_t length = kUnknownSize;
  // A remaining transfer coding overrides Content-Length, which is then not even parsed, and the
  // size stays unknown.
  if (codingCount == 0 && contentLength) {
    const char* p = contentLength;
    if (!ReadNumber(p, &length)) return false;
    while (IsSpace(*p)) ++p;
    if (*p) return false;
  }
  switch (m_statusCode) {
    case 200:
      // A 200 response with neither header is refused.
      if (!hasLength) return false;
      m_contentSize = length;
      m_contentOffset = 0;
      std::memcpy(m_codings, codings, sizeof codings);
      m_codingCount = codingCount;
      m_totalSize = m_contentSize;
      return true;
    case 204:
      if (hasLength) return false;
      m_contentSize = m_contentOffset = m_totalSize = 0;
      m_codingCount = 0;
      return true;
    case 206: {
      const char* range = Find("Content-Range");
      uint64_t first, last, total;
      if (!range || !ParseContentRange(range, &first, &last, &total)) return false;
      // Both positions are inclusive, so last may equal first but must stay below a known total:
      // 100-199 of 1000 gives offset 100 and size 100, while 100-1000 of 1000 is refused.
      if (last < first || (total != kUnknownSize && last >= total)) return false;
      m_contentOffset = first;
      m_contentSize = last - first + 1;
      m_totalSize = total;
      m_codingCount = 0;
      return true;
    }
    default:
      // Other statuses are accepted without any length header, leaving the size unknown. Only the
      // first m_codingCount entries of m_codings are meaningful.
      m_contentSize = length;
      m_contentOffset = 0;
      std::memcpy(m_codings, codings, sizeof codings);
      m_codingCount = codingCount;
      m_totalSize = 0;
      return true;
  }
}

// ---------------------------------------------------------------------------------------------
// Chunked decoder

bool HTTPChunkedDecoder::ParseChunkLine(uint32_t lineLength) {
  // The line comes without its line feed; a carriage return at the end is skipped as white space.
  // Leading zeros are skipped before counting, so they don't use up the digit limit.
  const char* p = reinterpret_cast<const char*>(m_buffer);
  const char* end = p + lineLength;
  while (p < end && IsSpace(*p)) ++p;
  while (p < end && *p == '0') ++p;
  uint64_t value = 0;
  int digits = 0;
  for (; p < end && HexDigitValue(static_cast<unsigned char>(*p)) >= 0; ++p) {
    // Sixteen hexadecimal digits fill 64 bits; one more would shift the top digit out.
    if (++digits > 16) return false;
    value = value << 4 | static_cast<uint64_t>(HexDigitValue(static_cast<unsigned char>(*p)));
  }
  while (p < end && IsSpace(*p)) ++p;
  if (p < end && *p != ';') return false;  // only extensions may follow
  if (!TZL_CHECK(m_crlfCount == 2)) return false;
  m_chunkSize = value;
  m_chunkOffset = 0;
  if (value == 0) {
    m_last = true;  // keeps 2: the final line end brings the count to 4
  } else {
    // The count goes to 0 because the data must be followed by a line end, which raises it to 2
    // and makes the next size line due.
    m_crlfCount = 0;
  }
  return true;
}

bool HTTPChunkedDecoder::Decode(const uint8_t* input, uint32_t* inputSize, uint8_t* output, uint32_t* outputSize,
                                bool flush) {
  const uint32_t inCap = *inputSize, outCap = *outputSize;
  uint32_t in = 0, out = 0;
  // Reports the bytes consumed and produced on failure as well as on success.
  auto finish = [&](bool ok) {
    *inputSize = in;
    *outputSize = out;
    return ok;
  };
  for (;;) {
    bool progress = false;
    const bool chunkDone = m_chunkOffset == m_chunkSize;
    // 1. A chunk-size line is due.
    if (chunkDone && !m_last && m_crlfCount == 2) {
      // The size line is gathered in m_buffer because it may be split across calls.
      uint32_t n = inCap - in;
      if (n > sizeof m_buffer - m_bufferOffset) n = static_cast<uint32_t>(sizeof m_buffer) - m_bufferOffset;
      std::memcpy(m_buffer + m_bufferOffset, input + in, n);
      // Bytes kept from earlier calls held no line feed, so only the new ones are searched.
      const uint32_t searchFrom = m_bufferOffset;
      m_bufferOffset += n;
      in += n;
      if (n) progress = true;
      const void* lf = std::memchr(m_buffer + searchFrom, '\n', m_bufferOffset - searchFrom);
      if (lf) {
        const uint32_t lineLength = static_cast<uint32_t>(static_cast<const uint8_t*>(lf) - m_buffer) + 1;
        // With "4", CR, LF, "abcd" in one call, 7 bytes are copied, the line takes 3 and the other
        // 4 go back to the input to be handled as data.
        const uint32_t extra = m_bufferOffset - lineLength;  // copied beyond the line: hand back
        TZL_CHECK(extra <= n && std::memcmp(m_buffer + lineLength, input + in - extra, extra) == 0);
        in -= extra;
        m_bufferOffset = 0;
        if (!ParseChunkLine(lineLength - 1)) return finish(false);
        progress = true;
      } else if (m_bufferOffset == sizeof m_buffer) {
        // A size line that fills all 256 bytes without a line feed is refused.
        return finish(false);
      }
    }
    // 2. Chunk data straight to the output.
    while (m_chunkOffset < m_chunkSize && in < inCap && out < outCap) {
      // Each copy is limited by the rest of the chunk, the input and the output room. The last two
      // are 32-bit, so the casts below lose nothing.
      uint64_t n = m_chunkSize - m_chunkOffset;
      if (n > inCap - in) n = inCap - in;
      if (n > outCap - out) n = outCap - out;
      std::memcpy(output + out, input + in, static_cast<size_t>(n));
      in += static_cast<uint32_t>(n);
      out += static_cast<uint32_t>(n);
      m_chunkOffset += n;
      progress = true;
    }
    // 3./4. Line ends after the data, the last chunk's final line end and trailer lines.
    if (m_chunkOffset == m_chunkSize && m_bufferOffset == 0 && !(m_crlfCount == 2 && !m_last)) {
      // An odd m_crlfCount means that a carriage return awaits its line feed. After the last chunk
      // the count runs from 2 to 4 at the closing empty line.
      while (m_crlfCount < 4 && in < inCap) {
        const uint8_t c = input[in];
        if (c == '\r') {
          if (m_crlfCount % 2 == 1) return finish(false);
          m_crlfCount += 1;
        } else if (c == '\n') {
          // Completes a pending carriage return with 1, or counts a bare line feed as a whole line
          // end with 2.
          m_crlfCount += m_crlfCount % 2 == 1 ? 1 : 2;
        } else if (m_last) {
          // Trailer text drops the count to 0, so its own line end only restores 2 and an empty
          // line is still needed to reach 4.
          m_crlfCount = 0;  // a trailer line
        } else {
          // Chunk data must be followed by its line end.
          return finish(false);
        }
        ++in;
        progress = true;
        // Leaves the following bytes for step 1, which reads the size line on the next pass.
        if (!m_last && m_crlfCount == 2) break;  // the next chunk-size line is due
      }
    }
    // Bytes after the body stay unconsumed, and further calls return true without taking anything.
    if (m_crlfCount == 4) return finish(m_last);
    // Nothing moved in this pass, so more input or more output room is needed.
    if (!progress) break;
  }
  // With flush set, using up all the input before the end is an error. Input left over because the
  // output is full is not.
  if (flush && in == inCap) return finish(false);
  return finish(true);
}

const char* SystemErrorText(int code) {
  thread_local char text[1024];
  const char* m = strerror_r(code, text, sizeof text);
  // strerror_r may return a pointer to a message outside text. Copying it means the result is in
  // the thread's buffer, where it lasts until the next call on that thread.
  if (m != text) snprintf(text, sizeof text, "%s", m);
  return text;
}

}  // namespace tzl
