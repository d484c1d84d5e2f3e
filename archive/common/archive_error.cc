/*
 * Formats a printf-style message into a stack buffer and stores it with its code and source tag in
 * the base file layer; the two variadic entry points differ only in the tag and share one va_list
 * helper.
 */
#include "archive/common/archive_error.h"

#include <cstdarg>

#include "base/file/file.h"
#include "base/strings/format.h"

namespace Zendra {
namespace {

void SetErrorV(int source, int code, const char* format, va_list args) {
  char text[1024];
  Halvorn::String::FormatV(text, sizeof text, format, args);
  Halvorn::File::SetError(code, text, source);
}

}  // namespace

void SetArchiveError(int code, const char* format, ...) {
  va_list args;
  va_start(args, format);
  SetErrorV(kArchiveErrorSource, code, format, args);
  va_end(args);
}

void SetSourceError(int source, int code, const char* format, ...) {
  va_list args;
  va_start(args, format);
  SetErrorV(source, code, format, args);
  va_end(args);
}

}  // namespace Zendra
