#include "archive/common/archive_error.h"

#include <cstdarg>

#include "base/file/file.h"
#include "base/strings/format.h"

namespace Zendra {

void SetArchiveError(int code, const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  Halvorn::String::FormatV(text, sizeof text, format, args);
  va_end(args);
  Halvorn::File::SetError(code, text, kArchiveErrorSource);
}

}  // namespace Zendra
