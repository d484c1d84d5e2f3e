/*
 * Parses, stores, edits and writes URLs as six optional strings and a port. Parse checks its text
 * and percent-decodes each component but the query, which keeps its written form; Write escapes
 * what it must on the way out. The strings sit NUL-terminated in one block, either m_inline or
 * m_heap, and the component pointers point into that block, so repacking invalidates them. Resolve
 * and AppendPath copy everything out with GetParts, change the copy and hand it to Pack, which
 * rebuilds the block. A null pointer means a missing component and an empty string a present one,
 * while port 0 means no port.
 */
#include "net/net/url.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "net/base/util.h"

namespace tzl {

namespace url {

bool IsUnreserved(int c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// strchr also matches the terminating NUL, so without the test for 0 a NUL byte would count as a
// delimiter.
bool IsSubDelim(int c) { return c != 0 && std::strchr("!$&'()*+,;=", c) != nullptr; }

bool IsPChar(int c) { return IsUnreserved(c) || IsSubDelim(c) || c == ':' || c == '@'; }

bool IsHexDigit(int c) { return HexDigitValue(c) >= 0; }

// Returns the decoded length and writes no terminator. The output never outgrows the input, so
// length bytes of room are enough: "a%2Fb" takes 5 bytes in and gives the 3 bytes "a/b", with 2 <<
// 4 | 15 = 0x2F. A "%" without two hex digits after it is copied as it stands, so "%4" stays "%4".
size_t PercentDecode(char* out, const char* text, size_t length) {
  size_t n = 0;
  for (size_t i = 0; i < length; ++i) {
    if (text[i] == '%' && i + 2 < length && IsHexDigit(text[i + 1]) && IsHexDigit(text[i + 2])) {
      out[n++] = static_cast<char>(HexDigitValue(text[i + 1]) << 4 | HexDigitValue(text[i + 2]));
      i += 2;
    } else {
      out[n++] = text[i];
    }
  }
  return n;
}

// Stricter than the path rule in Parse: ":", "@" and "/" must be escaped here, so "a%2Fb" passes
// and "a/b" does not. Empty text passes, and a cut-off escape such as "%2" fails.
bool IsValidEncoded(const char* text, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (IsUnreserved(c) || IsSubDelim(c)) continue;
    if (c == '%' && i + 2 < length && IsHexDigit(text[i + 1]) && IsHexDigit(text[i + 2])) {
      i += 2;
      continue;
    }
    return false;
  }
  return true;
}

// Expects decoded text: a "%" is itself escaped unless keep lists it, so passing "%20" would give
// "%2520". The keep string names extra characters that go out as they are, and null means that
// only unreserved ones do.
void PercentEncode(Writer& writer, const char* text, const char* keep) {
  for (const char* p = text; *p; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (IsUnreserved(c) || (keep && std::strchr(keep, c))) {
      writer.Put(static_cast<char>(c));
    } else {
      writer.Put('%');
      writer.Put(tzl::HexDigit(c >> 4));
      writer.Put(tzl::HexDigit(c));
    }
  }
}

}  // namespace url

namespace {

using std::string_view;

bool IsTriplet(string_view s, size_t i) {
  return s[i] == '%' && i + 2 < s.size() && url::IsHexDigit(s[i + 1]) && url::IsHexDigit(s[i + 2]);
}

// Checks a run against a character rule; percent triplets are always allowed, except an
// escaped NUL, which would cut the stored component short.
template <class Allowed>
bool ValidRun(string_view s, Allowed allowed) {
  for (size_t i = 0; i < s.size(); ++i) {
    // The unsigned cast hands bytes from 0x80 up to the rule as 128 to 255 rather than as negative
    // numbers; none of the rules used in Parse accepts them unescaped.
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (IsTriplet(s, i)) {
      if (s[i + 1] == '0' && s[i + 2] == '0') return false;
      i += 2;
      continue;
    }
    // A "%" that starts no triplet ends up here and fails, since no rule passed in by Parse allows
    // a bare "%".
    if (!allowed(c)) return false;
  }
  return true;
}

std::string Decoded(string_view s) {
  // Decoding can only shrink the text, so a string of the input's size has room, and the resize
  // then cuts it to the real length.
  std::string out(s.size(), '\0');
  out.resize(url::PercentDecode(out.data(), s.data(), s.size()));
  return out;
}

// A decimal port from 1 to 65535; digits only.
bool ParsePort(string_view s, uint32_t* port) {
  // Five digits at most keep v at or below 99999, so the sum cannot overflow before the range
  // test. Leading zeros count as digits: "00080" gives 80. On failure *port is left alone.
  if (s.empty() || s.size() > 5) return false;
  uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  if (v < 1 || v > 65535) return false;
  *port = v;
  return true;
}

// Writes a stored query: its written form goes out unchanged; bytes that may not stand in a
// query (blanks, controls, a "%" that starts no escape) are escaped.
void WriteQuery(url::Writer& w, const char* q) {
  string_view s(q);
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // Only the "%" of a triplet needs the look-ahead; its two hex digits then pass as ordinary
    // unreserved characters. So "a%20b" goes out unchanged, while "100%" becomes "100%25".
    if (url::IsPChar(c) || c == '/' || c == '?' || IsTriplet(s, i)) {
      w.Put(static_cast<char>(c));
    } else {
      w.Put('%');
      w.Put(tzl::HexDigit(c >> 4));
      w.Put(tzl::HexDigit(c));
    }
  }
}

}  // namespace

// The seven components while a URL is being (re)built; a null pointer is a missing component.
struct URL::Parts {
  std::string scheme, userinfo, host, path, query, fragment;
  // The flags tell a missing component from an empty one, and Pack goes by them alone, so a string
  // whose flag is false is ignored whatever it holds.
  bool hasScheme = false, hasUserinfo = false, hasHost = false, hasPath = false, hasQuery = false, hasFragment = false;
  uint32_t port = 0;
};

URL::URL() = default;

URL::URL(const URL& other) { *this = other; }

URL::URL(URL&& other) noexcept { *this = std::move(other); }

URL::URL(const char* text) { Parse(text); }

URL::URL(const std::string& text) { Parse(text.c_str()); }

// Takes the components as they are, without the checks and decoding of Parse, so all but the query
// should be given in decoded form. Null leaves a component out, while "" stores an empty one.
URL::URL(const char* scheme, const char* userinfo, const char* host, uint32_t port, const char* path, const char* query,
         const char* fragment) {
  Parts p;
  if (scheme) p.hasScheme = true, p.scheme = scheme;
  if (userinfo) p.hasUserinfo = true, p.userinfo = userinfo;
  if (host) p.hasHost = true, p.host = host;
  if (path) {
    while (*path == '/') ++path;  // stored without its leading "/", as Parse stores it
    p.hasPath = true, p.path = path;
  }
  if (query) p.hasQuery = true, p.query = query;
  if (fragment) p.hasFragment = true, p.fragment = fragment;
  p.port = port;
  Pack(p);
}

URL::URL(const URL& other, uint32_t mask) {
  Parts p = other.GetParts();
  // Clearing the flag is enough to drop a component, because Pack skips strings that are not
  // marked present.
  if (!(mask & kScheme)) p.hasScheme = false;
  if (!(mask & kUserInfo)) p.hasUserinfo = false;
  if (!(mask & kHost)) p.hasHost = false;
  if (!(mask & kPort)) p.port = 0;
  if (!(mask & kPath)) p.hasPath = false;
  if (!(mask & kQuery)) p.hasQuery = false;
  if (!(mask & kFragment)) p.hasFragment = false;
  Pack(p);
}

// m_heap is null while the strings fit in m_inline, and free accepts null.
URL::~URL() { std::free(m_heap); }

URL& URL::operator=(const URL& other) {
  if (this != &other) {
    // A buffer that is neither the inline array nor the heap block breaks the storage rule, so
    // nothing is read through its pointers and this URL ends up empty.
    if (other.m_buffer != nullptr && other.m_buffer != other.m_inline && other.m_buffer != other.m_heap) {
      TZL_CHECK(other.m_buffer == nullptr);
      Clear();
      return *this;
    }
    Pack(other.GetParts());
  }
  return *this;
}

URL& URL::operator=(URL&& other) noexcept {
  if (this == &other) return *this;
  // A heap block can change owner as it is: the component pointers point into it and stay valid.
  // Setting other.m_heap to null before other.Clear() keeps that call from freeing the block now
  // held here.
  if (other.m_buffer != nullptr && other.m_buffer == other.m_heap) {
    std::free(m_heap);
    m_heap = std::exchange(other.m_heap, nullptr);
    m_heapSize = std::exchange(other.m_heapSize, 0);
    m_buffer = m_heap;
    m_scheme = other.m_scheme;
    m_userinfo = other.m_userinfo;
    m_host = other.m_host;
    m_port = other.m_port;
    m_path = other.m_path;
    m_query = other.m_query;
    m_fragment = other.m_fragment;
    other.Clear();
  } else {
    // Inline strings live inside the other object, so its pointers cannot be taken over; the text
    // is copied into this object's own storage before the other is cleared.
    Pack(other.GetParts());
    other.Clear();
  }
  return *this;
}

void URL::Clear() {
  std::free(m_heap);
  m_heap = nullptr;
  m_heapSize = 0;
  m_buffer = nullptr;
  m_scheme = m_userinfo = m_host = m_path = m_query = m_fragment = nullptr;
  m_port = 0;
}

// Copies the strings, so the result stays valid when the URL is cleared or repacked afterwards.
URL::Parts URL::GetParts() const {
  Parts p;
  if (m_scheme) p.hasScheme = true, p.scheme = m_scheme;
  if (m_userinfo) p.hasUserinfo = true, p.userinfo = m_userinfo;
  if (m_host) p.hasHost = true, p.host = m_host;
  if (m_path) p.hasPath = true, p.path = m_path;
  if (m_query) p.hasQuery = true, p.query = m_query;
  if (m_fragment) p.hasFragment = true, p.fragment = m_fragment;
  p.port = m_port;
  return p;
}

// Replaces the whole content with the given parts, laid end to end. Scheme "http", host "a.b" and
// path "x" take 5 + 4 + 2 = 11 bytes with their terminators. Since Parts owns its strings,
// clearing the old block first cannot harm the input, even when it came from this same URL. If
// malloc fails, the URL is already empty when bad_alloc is thrown.
void URL::Pack(const Parts& p) {
  const std::string* strings[6] = {&p.scheme, &p.userinfo, &p.host, &p.path, &p.query, &p.fragment};
  const bool present[6] = {p.hasScheme, p.hasUserinfo, p.hasHost, p.hasPath, p.hasQuery, p.hasFragment};
  size_t total = 0;
  for (int i = 0; i < 6; ++i) {
    // The extra byte is the terminator; it also makes a present but empty component count, so
    // total is 0 only when no string is present.
    if (present[i]) total += strings[i]->size() + 1;
  }
  Clear();
  if (total == 0) {
    // Only a port (or nothing): an empty block still marks the URL as having storage when a
    // port was given.
    if (p.port != 0) {
      m_buffer = m_inline;
      m_port = p.port;
    }
    return;
  }
  if (total <= sizeof m_inline) {
    m_buffer = m_inline;
  } else {
    m_heap = static_cast<char*>(std::malloc(total));
    if (!m_heap) throw std::bad_alloc();
    m_heapSize = static_cast<uint32_t>(total);
    m_buffer = m_heap;
  }
  const char** targets[6] = {&m_scheme, &m_userinfo, &m_host, &m_path, &m_query, &m_fragment};
  char* q = m_buffer;
  for (int i = 0; i < 6; ++i) {
    if (!present[i]) continue;
    std::memcpy(q, strings[i]->data(), strings[i]->size());
    q[strings[i]->size()] = '\0';
    *targets[i] = q;
    q += strings[i]->size() + 1;
  }
  m_port = p.port;
}

// Starts from empty parts, so the scheme, host, port, query and the rest are dropped, and null
// text leaves the URL empty. The text is copied before Pack clears the old storage.
void URL::AssignPath(const char* text) {
  Parts p;
  if (text) {
    while (*text == '/') ++text;
    p.hasPath = true;
    p.path = text;
  }
  Pack(p);
}

bool URL::Parse(const char* text) {
  // The old content goes before the text is read, so a failed parse leaves an empty URL, and text
  // must not point into this URL's own storage.
  Clear();
  if (!text) return false;
  while (*text == ' ' || *text == '\t' || *text == '\r' || *text == '\n' || *text == '\f' || *text == '\v') ++text;
  string_view s(text);
  Parts p;
  auto fail = [this]() {
    Clear();
    return false;
  };

  // Scheme: letters, digits, "+", "-" and "." directly followed by ":".
  size_t i = 0;
  while (i < s.size() && (std::isalnum(static_cast<unsigned char>(s[i])) || s[i] == '+' || s[i] == '-' || s[i] == '.'))
    ++i;
  string_view rest = s;
  if (i > 0 && i < s.size() && s[i] == ':') {
    p.hasScheme = true;
    p.scheme = std::string(s.substr(0, i));
    rest = s.substr(i + 1);
  }

  const bool slashes = rest.substr(0, 2) == "//";
  if (p.hasScheme && !slashes) {
    // After a scheme without "//" only "name:port" makes an authority: the "scheme" was the
    // host name. Otherwise the rest is a path.
    size_t end = rest.find_first_of(":/?#");
    string_view run = rest.substr(0, end);
    const bool colonFollows = end != string_view::npos && rest[end] == ':';
    uint32_t port = 0;
    // "localhost:8080/x" becomes host "localhost", port 8080 and rest "/x". "mailto:bob" keeps its
    // scheme and takes "bob" as the path, as does "a:80:b" with "80:b", because a second colon
    // rules out a port.
    if (!colonFollows && ParsePort(run, &port)) {
      p.hasHost = true;
      p.host = std::move(p.scheme);
      p.hasScheme = false;
      p.scheme.clear();
      p.port = port;
      rest = rest.substr(run.size());
    }
  } else if (slashes || (!rest.empty() && rest[0] != '/')) {
    // Text without a scheme that does not start with "/" is read as an authority, not as a
    // relative path: "example.com/x" gives host "example.com" and path "x".
    string_view auth = slashes ? rest.substr(2) : rest;
    bool hasAuthority = true;
    // Userinfo: everything ahead of the first "@" when it is made of allowed characters.
    size_t at = auth.find('@');
    // The character rule keeps an "@" further on from being taken for the userinfo mark: in
    // "//h/p@x" the run before it is "h/p", and "/" is not allowed.
    if (at != string_view::npos && ValidRun(auth.substr(0, at), [](int c) {
          return url::IsUnreserved(c) || url::IsSubDelim(c) || c == ':' || c == ' ';
        })) {
      p.hasUserinfo = true;
      p.userinfo = Decoded(auth.substr(0, at));
      auth = auth.substr(at + 1);
    }
    if (!auth.empty() && auth[0] == '[') {
      size_t close = auth.find(']');
      if (close == string_view::npos) return fail();
      // The brackets are not stored: for "[::1]" close is 4, so three characters are taken. Write
      // puts them back when it finds a ":" in the host.
      string_view inside = auth.substr(1, close - 1);
      if (!ValidRun(inside, [](int c) { return url::IsUnreserved(c) || url::IsSubDelim(c) || c == ':'; }))
        return fail();
      p.hasHost = true;
      p.host = Decoded(inside);
      auth = auth.substr(close + 1);
      // Only a port, path, query or fragment may follow the bracket, so "[::1]x" fails.
      if (!auth.empty() && std::strchr(":/?#", auth[0]) == nullptr) return fail();
    } else {
      size_t end = auth.find_first_of(":/?#");
      string_view run = auth.substr(0, end);
      if (run.empty()) {
        // "//" straight before the end of the authority is an empty host; without "//" there
        // is no authority at all (a text that starts with its query or fragment).
        if (slashes) {
          p.hasHost = true;
        } else {
          if (p.hasUserinfo) return fail();
          hasAuthority = false;
        }
      } else {
        if (!ValidRun(run, [](int c) { return url::IsUnreserved(c) || url::IsSubDelim(c); })) return fail();
        p.hasHost = true;
        p.host = Decoded(run);
        auth = auth.substr(run.size());
      }
    }
    if (hasAuthority) {
      if (p.hasUserinfo && !p.hasHost) return fail();  // a userinfo needs a host
      if (!auth.empty() && auth[0] == ':') {
        size_t end = auth.find_first_of("/?#", 1);
        // Once the colon is there a port must follow: "h:" and "h:0" both fail. For ":81/a" end is
        // 3, so the two characters after the colon are parsed.
        if (!ParsePort(auth.substr(1, end == string_view::npos ? string_view::npos : end - 1), &p.port)) return fail();
        auth = end == string_view::npos ? string_view() : auth.substr(end);
      }
      rest = auth;
    }
  }

  // Path: up to "?" or "#", stored without its leading slashes.
  size_t pathEnd = rest.find_first_of("?#");
  string_view path = rest.substr(0, pathEnd);
  if (!path.empty()) {
    if (!ValidRun(path, [](int c) { return url::IsPChar(c) || c == '/' || c == ' '; })) return fail();
    size_t k = 0;
    while (k < path.size() && path[k] == '/') ++k;
    p.hasPath = true;
    // Slashes are stripped before decoding, so one written as "%2F" survives at the front of the
    // stored path. A path of "/" alone is stored as present but empty.
    p.path = Decoded(path.substr(k));
  }
  rest = pathEnd == string_view::npos ? string_view() : rest.substr(pathEnd);
  if (!rest.empty() && rest[0] == '?') {
    size_t end = rest.find('#');
    string_view q = rest.substr(1, end == string_view::npos ? string_view::npos : end - 1);
    if (!ValidRun(q, [](int c) { return url::IsPChar(c) || c == ' '; })) return fail();
    p.hasQuery = true;
    // The query stays undecoded so that an escaped "&" or "=" inside a value cannot be mistaken
    // for a separator by FindQueryParameter.
    p.query = std::string(q);
    rest = end == string_view::npos ? string_view() : rest.substr(end);
  }
  if (!rest.empty() && rest[0] == '#') {
    string_view f = rest.substr(1);
    if (!ValidRun(f, [](int c) { return url::IsPChar(c) || c == ' '; })) return fail();
    p.hasFragment = true;
    p.fragment = Decoded(f);
  }
  Pack(p);
  if (!m_buffer) {
    // Nothing at all was given: keep the (empty) URL as it is.
    return false;
  }
  return true;
}

// Returns the full length without the terminator, even when the buffer is too small or null, so a
// first call can measure and a second one fill. The text is complete and terminated only if the
// result is less than capacity.
size_t URL::Write(char* buffer, size_t capacity, uint32_t mask) const {
  url::Writer w{buffer, buffer ? capacity : 0};
  if ((mask & kScheme) && m_scheme) {
    url::PercentEncode(w, m_scheme, "+");  // a scheme holds only letters, digits, "+", "-" and "."
    w.Put(':');
  }
  if ((mask & (kUserInfo | kHost | kPort)) && (m_userinfo || m_host || m_port != 0)) {
    // The slashes are left out only when host and port are both asked for and the scheme is not.
    const bool noSlashes = (mask & kNoSlashes) && (mask & kHost) && (mask & kPort) && !(mask & kScheme);
    if (!noSlashes) w.Put("//", 2);
    if ((mask & kUserInfo) && m_userinfo) {
      // An "@" inside the userinfo is escaped, so the first bare "@" read back by Parse is the
      // separator.
      url::PercentEncode(w, m_userinfo, ":");
      w.Put('@');
    }
    if ((mask & kHost) && m_host) {
      // A host with a colon goes out in brackets, "::1" as "[::1]", or its colons would read as
      // the start of a port.
      if (std::strchr(m_host, ':')) {
        w.Put('[');
        url::PercentEncode(w, m_host, ":");
        w.Put(']');
      } else {
        url::PercentEncode(w, m_host, nullptr);
      }
    }
    if ((mask & kPort) && m_port != 0) {
      char digits[24];
      w.Put(':');
      w.Put(digits, FormatDecimalUnbounded(digits, m_port));
    }
  }
  if ((mask & kPath) && m_path) {
    w.Put('/');
    // A decoded path that starts with "/" (from "%2F") keeps that slash escaped, or it would
    // read back as "//" and an authority.
    const char* path = m_path;
    if (*path == '/') {
      w.Put("%2f", 3);
      ++path;
    }
    url::PercentEncode(w, path, "/");
  }
  if ((mask & kQuery) && m_query) {
    w.Put('?');
    WriteQuery(w, m_query);
  }
  if ((mask & kFragment) && m_fragment) {
    w.Put('#');
    url::PercentEncode(w, m_fragment, nullptr);
  }
  if (buffer && w.length < capacity) buffer[w.length] = '\0';
  return w.length;
}

std::string URL::ToString(uint32_t mask) const {
  std::string out(Write(nullptr, 0, mask), '\0');
  // The extra 1 lets Write put its NUL on the string's own terminator, which already is NUL.
  Write(out.data(), out.size() + 1, mask);
  return out;
}

// Compares the stored text byte by byte, so case matters, and a missing component differs from an
// empty one.
bool URL::Compare(const URL& other) const {
  auto eq = [](const char* a, const char* b) { return (!a && !b) || (a && b && std::strcmp(a, b) == 0); };
  return eq(m_scheme, other.m_scheme) && eq(m_userinfo, other.m_userinfo) && eq(m_host, other.m_host) &&
         m_port == other.m_port && eq(m_path, other.m_path) && eq(m_query, other.m_query) &&
         eq(m_fragment, other.m_fragment);
}

// Merges the other URL into this one: missing components are filled in, paths and queries are
// joined, and any other component present in both must be equal, or this URL ends up empty. Both
// sides are copied first, so resolving a URL against itself works.
void URL::Resolve(const URL& other) {
  Parts p = GetParts();
  const Parts o = other.GetParts();
  auto merge = [](bool& has, std::string& mine, bool otherHas, const std::string& theirs) {
    if (!otherHas) return true;
    if (!has) {
      has = true;
      mine = theirs;
      return true;
    }
    return mine == theirs;
  };
  if (!merge(p.hasScheme, p.scheme, o.hasScheme, o.scheme) ||
      !merge(p.hasUserinfo, p.userinfo, o.hasUserinfo, o.userinfo) || !merge(p.hasHost, p.host, o.hasHost, o.host) ||
      !merge(p.hasFragment, p.fragment, o.hasFragment, o.fragment)) {
    Clear();
    return;
  }
  if (p.port == 0) {
    p.port = o.port;
  } else if (o.port != 0 && o.port != p.port) {
    Clear();
    return;
  }
  if (o.hasPath) {
    if (!p.hasPath) {
      p.hasPath = true;
      // Paths join with one separator: "a//" and "b" give "a/b". A path that is empty or only
      // slashes on the other side leaves this one unchanged.
      p.path = o.path;
    } else if (o.path.find_first_not_of('/') != std::string::npos) {
      size_t keep = p.path.find_last_not_of('/');
      p.path.resize(keep == std::string::npos ? 0 : keep + 1);
      // An empty path gets no separator: the written path already starts with "/".
      if (!p.path.empty()) p.path += '/';
      p.path += o.path;
    }
  }
  if (o.hasQuery) {
    std::string_view theirs(o.query);
    // The component constructor stores a query as given, so it may still carry a leading "?",
    // which must not land in the middle of the joined text.
    if (!theirs.empty() && theirs[0] == '?') theirs.remove_prefix(1);
    if (!p.hasQuery) {
      p.hasQuery = true;
      p.query = std::string(theirs);
    } else if (!theirs.empty()) {
      p.query += '&';
      p.query += theirs;
    }
  }
  Pack(p);
}

// Null, empty or all-slash text changes nothing. The text may point into this URL, because it is
// copied into the parts before Pack releases the storage.
void URL::AppendPath(const char* text) {
  if (!text) return;
  while (*text == '/') ++text;
  if (!*text) return;
  Parts p = GetParts();
  if (!p.hasPath) {
    p.hasPath = true;
    p.path = text;
  } else {
    // Adds a slash only where none stands yet: "a" and "a/" both become "a/b" when "b" is
    // appended.
    if (!p.path.empty() && p.path.back() != '/') p.path += '/';
    p.path += text;
  }
  Pack(p);
}

URL URL::WithAppendedPath(const char* text) const {
  URL copy(*this);
  copy.AppendPath(text);
  return copy;
}

// Finds the first parameter with this exact name, compared in written form without decoding. In
// "a=1&b&c=x=y", "a" gives "1", "b" gives length 0 and "c" gives "x=y", since only the first "="
// splits. The result points into the stored query: it is not terminated at length and lasts only
// until the URL changes.
bool URL::FindQueryParameter(const char* name, const char** value, size_t* length) const {
  if (!m_query || !name) return false;
  const size_t nameLength = std::strlen(name);
  const char* part = m_query;
  for (;;) {
    const char* end = std::strchr(part, '&');
    if (!end) end = part + std::strlen(part);
    const char* eq = static_cast<const char*>(std::memchr(part, '=', static_cast<size_t>(end - part)));
    const char* nameEnd = eq ? eq : end;
    if (static_cast<size_t>(nameEnd - part) == nameLength && std::memcmp(part, name, nameLength) == 0) {
      if (eq) {
        *value = eq + 1;
        *length = static_cast<size_t>(end - eq - 1);
      } else {
        *value = end;
        *length = 0;
      }
      return true;
    }
    if (!*end) return false;
    part = end + 1;
  }
}

// Returns false and leaves *value alone when the parameter is missing. Otherwise the low 32 bits
// of the 64-bit result are stored.
bool URL::GetQueryParameter(const char* name, uint32_t* value) const {
  const char* v;
  size_t n;
  if (!FindQueryParameter(name, &v, &n)) return false;
  uint64_t parsed = 0;
  ParseDecimal(&parsed, v, n);
  *value = static_cast<uint32_t>(parsed);
  return true;
}

void DiagAppendURL(DiagFormatter* record, const URL& url) {
  // The userinfo can hold a password, so it is masked out of diagnostic records.
  const uint32_t mask = URL::kAll & ~URL::kUserInfo;
  char small[128];
  size_t n = url.Write(small, sizeof small, mask);
  // Up to 127 characters fit with their terminator; from 128 on the URL is written again into a
  // block of the measured size.
  if (n < sizeof small) {
    record->AppendString(small);
    return;
  }
  std::unique_ptr<char[]> big(new char[n + 1]);
  url.Write(big.get(), n + 1, mask);
  record->AppendString(big.get());
}

}  // namespace tzl
