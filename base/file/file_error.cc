// The per-thread error state of the file layer: a code, the last system error (as a Win32 code)
// and a chain of message records, newest first. The chain keeps at most 16 records; each
// record's text repeats the texts of the records before it, cut at 4,096 bytes.
#include <cstdarg>
#include <cstdio>
#include <utility>

#include "base/file/file.h"
#include "base/file/file_internal.h"

namespace Halvorn::File {
namespace {

constexpr size_t kMaxText = 4096;

struct ThreadErrors {
  int code = 0;
  uint32_t win32 = 0;
  bool has_head = false;
  ErrorRecord head;  // keeps its identity; older records hang off head.previous

  ~ThreadErrors() { Free(); }
  void Free() {
    ErrorRecord* r = has_head ? head.previous : nullptr;
    while (r) {
      ErrorRecord* prev = r->previous;
      delete r;
      r = prev;
    }
    head = ErrorRecord();
    has_head = false;
  }
};

ThreadErrors& Errors() {
  thread_local ThreadErrors errors;
  return errors;
}

}  // namespace

int GetLastError() { return Errors().code; }
void SetLastError(int code) { Errors().code = code; }
uint32_t GetWin32Error() { return Errors().win32; }
void SetWin32Error(uint32_t error) { Errors().win32 = error; }

void SetError(int code, const char* text, intptr_t extra) {
  ThreadErrors& e = Errors();
  const char* message = text ? text : "";
  ErrorRecord rec;
  rec.code = code;
  rec.extra = extra;
  rec.message = message;
  rec.win32 = e.win32;
  rec.depth = e.has_head ? e.head.depth + 1 : 0;
  std::string prev_text = e.has_head ? e.head.text : std::string();
  char prefix[64];
  std::snprintf(prefix, sizeof prefix, "[%d] err=%d text=", rec.depth, code);
  rec.text = prefix;
  rec.text += message;
  rec.text += '\n';
  rec.text += prev_text;
  if (rec.text.size() > kMaxText - 1) rec.text.resize(kMaxText - 1);
  if (e.has_head) {
    // The head keeps its identity: its old contents move into a new record behind it.
    auto* older = new ErrorRecord(std::move(e.head));
    rec.previous = older;
  }
  e.head = std::move(rec);
  e.has_head = true;
  // Keep the newest 16 records.
  ErrorRecord* r = &e.head;
  for (int n = 1; r && n < kMaxErrorRecords; ++n) r = r->previous;
  if (r && r->previous) {
    ErrorRecord* extra_records = r->previous;
    r->previous = nullptr;
    while (extra_records) {
      ErrorRecord* prev = extra_records->previous;
      delete extra_records;
      extra_records = prev;
    }
  }
}

void Messagef(int code, const char* fmt, ...) {
  char buf[2048];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  SetError(code, buf, 0);
}

const ErrorRecord* GetErrorMessages() {
  ThreadErrors& e = Errors();
  return e.has_head ? &e.head : nullptr;
}

void ClearErrors() {
  ThreadErrors& e = Errors();
  e.Free();
  e.code = 0;
  e.win32 = 0;
}

}  // namespace Halvorn::File
