// A parsed URL: seven components kept in one owned block (128 bytes inline, a heap block
// beyond) and written back, percent-encoded, with a component mask.
//
// Scheme, userinfo, host, path and fragment are stored percent-decoded. The query is stored as
// it was written, so a query goes out byte for byte as it came in: escaping its "=" and "&"
// would change what a server reads from it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "net/base/diag_log.h"

namespace tzl {

namespace url {

bool IsUnreserved(int c);
bool IsSubDelim(int c);
bool IsPChar(int c);
bool IsHexDigit(int c);

// Writes into a bounded buffer and counts every byte, also those that did not fit.
struct Writer {
  char* buffer;
  size_t capacity;
  size_t length = 0;
  void Put(char c) {
    if (length < capacity) buffer[length] = c;
    ++length;
  }
  void Put(const char* text, size_t n) {
    for (size_t i = 0; i < n; ++i) Put(text[i]);
  }
};

// Each "%" followed by two hex digits becomes the byte they name; returns the decoded length.
size_t PercentDecode(char* out, const char* text, size_t length);
// True when every character is unreserved, a sub-delim, or part of a "%" hex hex triplet.
bool IsValidEncoded(const char* text, size_t length);
// Unreserved bytes and those in keep go out unchanged, every other byte as "%" and two
// lower-case hex digits.
void PercentEncode(Writer& writer, const char* text, const char* keep);

}  // namespace url

class URL {
 public:
  enum Component : uint32_t {
    kScheme = 1,
    kUserInfo = 2,
    kHost = 4,
    kPort = 8,
    kPath = 16,
    kQuery = 32,
    kFragment = 64,
    kAll = 127,
    kNoSlashes = 256,
    // Common masks: the absolute request target, the origin-form target, the "Host" line.
    kAbsoluteTarget = 63,
    kOriginTarget = 48,
    kHostLine = 268,
  };

  URL();
  URL(const URL& other);
  URL(URL&& other) noexcept;
  explicit URL(const char* text);
  explicit URL(const std::string& text);
  // From components, each of which may be none; the query is taken in its written form.
  URL(const char* scheme, const char* userinfo, const char* host, uint32_t port, const char* path, const char* query,
      const char* fragment);
  // Only the components of other that mask selects.
  URL(const URL& other, uint32_t mask);
  ~URL();

  URL& operator=(const URL& other);
  URL& operator=(URL&& other) noexcept;

  void Clear();
  // Empties the URL and keeps text as its path (leading "/" skipped, not decoded).
  void AssignPath(const char* text);

  // Parses text; a text that breaks the rules leaves the URL empty (and false is returned).
  bool Parse(const char* text);
  bool Parse(const std::string& text) { return Parse(text.c_str()); }

  // Writes the components selected by mask; never more than capacity bytes, NUL-terminated
  // when room remains. Returns the length the whole text needs.
  size_t Write(char* buffer, size_t capacity, uint32_t mask) const;
  std::string ToString(uint32_t mask = kAll) const;

  // True when all seven components are equal.
  bool Compare(const URL& other) const;
  friend bool operator==(const URL& a, const URL& b) { return a.Compare(b); }

  // Merges other into this URL (see the rules in url.cc); a conflict empties this URL.
  void Resolve(const URL& other);
  void AppendPath(const char* text);
  URL WithAppendedPath(const char* text) const;

  bool FindQueryParameter(const char* name, const char** value, size_t* length) const;
  bool GetQueryParameter(const char* name, uint32_t* value) const;

  bool IsValid() const { return m_buffer != nullptr && m_host != nullptr; }
  bool IsEmpty() const { return m_buffer == nullptr; }

  const char* scheme() const { return m_scheme; }
  const char* userinfo() const { return m_userinfo; }
  const char* host() const { return m_host; }
  uint32_t port() const { return m_port; }
  const char* path() const { return m_path; }
  const char* query() const { return m_query; }
  const char* fragment() const { return m_fragment; }

 private:
  struct Parts;
  void Pack(const Parts& parts);
  Parts GetParts() const;

  char* m_buffer = nullptr;
  char m_inline[128];
  char* m_heap = nullptr;
  uint32_t m_heapSize = 0;
  const char* m_scheme = nullptr;
  const char* m_userinfo = nullptr;
  const char* m_host = nullptr;
  uint32_t m_port = 0;
  const char* m_path = nullptr;
  const char* m_query = nullptr;
  const char* m_fragment = nullptr;
};

// Appends a URL to a diagnostics record. The userinfo is left out: it may carry a password.
void DiagAppendURL(DiagFormatter* record, const URL& url);
inline void DiagAppend(DiagFormatter& f, const URL& u) { DiagAppendURL(&f, u); }

}  // namespace tzl
