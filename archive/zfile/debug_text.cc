/*
 * Formats a diagnostic text into a fixed buffer and hands it to the capture function, or to the
 * debug output when none is set.
 */
#include "archive/zfile/debug_text.h"

#include <atomic>
#include <cstdarg>

#include "base/debug/error_reporter.h"
#include "base/strings/format.h"

namespace Zendra {
namespace {

std::atomic<DebugTextCapture> g_capture{nullptr};

}  // namespace

void DebugText(const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  Halvorn::String::FormatV(text, sizeof text, format, args);
  va_end(args);
  // Loaded once, so a concurrent reset cannot null it before the call.
  if (DebugTextCapture capture = g_capture.load(std::memory_order_acquire)) {
    capture(text);
  } else {
    Halvorn::Debug::WriteDebugText(text);
  }
}

void SetDebugTextCapture(DebugTextCapture capture) { g_capture.store(capture, std::memory_order_release); }

}  // namespace Zendra
