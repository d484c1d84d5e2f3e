/*
 * Builds temp names and recognises them again, using one process-wide state: an extension holding
 * the pid, and a counter. Own names are told by that extension, leftovers of any process by their
 * shape alone. A forked child inherits the parent's extension, so it takes the parent's names for
 * its own until InitTempExtension runs there.
 */
#include "content/update/temp_names.h"

#include <unistd.h>

#include <atomic>

#include "content/core/path_ops.h"
#include "net/base/diag_log.h"

namespace quarn_ContainerlessUpdate {

namespace {

constexpr std::string_view kTempSuffix = ".temp";

struct TempState {
  std::string extension;
  std::atomic<uint64_t> counter{0};
};

std::string ProcessExtension() {
  std::string ext(1, '.');
  ext += std::to_string(getpid());
  ext += kTempSuffix;
  return ext;
}

// Created on first use and never freed, so other static initialisers and destructors can use it in
// any order.
TempState& State() {
  static TempState* state = [] {
    auto* s = new TempState;
    s->extension = ProcessExtension();
    return s;
  }();
  return *state;
}

// The start-up initialiser.
const bool g_tempExtensionReady = (InitTempExtension(), true);

bool EndsWith(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

}  // namespace

// Only the counter is atomic; the extension is replaced without a lock, so no other thread may be
// using temp names meanwhile.
void InitTempExtension() {
  TempState& s = State();
  s.extension = ProcessExtension();
  s.counter.exchange(0);
}

const std::string& TempExtension() { return State().extension; }

bool MakeTempName(std::string_view path, std::string* out) {
  TempState& s = State();
  const size_t slash = path.rfind('/');
  const size_t nameStart = slash == std::string_view::npos ? 0 : slash + 1;
  // The number is drawn before the length check, so a refused name uses one up too.
  const uint64_t n = s.counter.fetch_add(1) + 1;
  std::string name;
  name.reserve(path.size() + 32);
  name.append(path.substr(0, nameStart));
  name.push_back('.');
  name.append(path.substr(nameStart));
  name.push_back('.');
  name.append(std::to_string(n));
  name.append(s.extension);
  // The extra 1 is room for the terminating zero.
  if (name.size() + 1 > quarn::PathOps::MAX_PATH_LENGTH) {
    TZL_LOG(tzl::DIAG_ERROR, "ContainerlessUpdate", "The temporary name is too long - %s", std::string(path));
    return false;
  }
  *out = std::move(name);
  return true;
}

bool IsOwnTempName(std::string_view path) {
  const std::string& ext = State().extension;
  // The extension's leading dot keeps pid 23 from matching a name that ends in ".123.temp".
  return !ext.empty() && EndsWith(path, ext);
}

bool IsLeftoverTempName(std::string_view path) {
  if (path.size() <= 8 || !EndsWith(path, kTempSuffix)) return false;
  const size_t slash = path.rfind('/');
  const size_t nameStart = slash == std::string_view::npos ? 0 : slash + 1;
  if (nameStart >= path.size() || path[nameStart] != '.') return false;
  int dots = 0;
  // Reads backwards from ".temp": "d/.a.bin.7.999.temp" passes 999, a dot, 7 and the second dot.
  // In ".1.2.temp" the leading dot itself counts as the second.
  for (size_t i = path.size() - kTempSuffix.size(); i > nameStart;) {
    const char c = path[--i];
    if (c == '.') {
      if (++dots == 2) return true;
    } else if (c < '0' || c > '9') {
      return false;
    }
  }
  return false;
}

bool IsLeftoverSwapName(std::string_view path) {
  return EndsWith(path, kTempSuffix) && IsLeftoverTempName(path.substr(0, path.size() - kTempSuffix.size()));
}

}  // namespace quarn_ContainerlessUpdate
