// The archive library's diagnostic texts that are not errors: formatted and written to the debug
// output. Tests may capture them instead.
#pragma once

#include <string>

namespace Zendra {

void DebugText(const char* format, ...) __attribute__((format(printf, 1, 2)));

// While set, texts go to the capture function instead of the debug output.
using DebugTextCapture = void (*)(const char* text);
void SetDebugTextCapture(DebugTextCapture capture);

}  // namespace Zendra
