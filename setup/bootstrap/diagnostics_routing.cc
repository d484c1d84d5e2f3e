#include "setup/bootstrap/diagnostics_routing.h"

#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <utility>

#include "base/debug/error_reporter.h"
#include "base/strings/string_util.h"
#include "setup/main_log.h"

namespace Wickstart {

TelemetryRouting::TelemetryRouting(MessageSink sink) : sink_(std::move(sink)) {}

TelemetryRouting::~TelemetryRouting() {
  std::unique_ptr<quarn::TelemetryRecordDispatcher> old;
  {
    tzl::LazyMutexLock lock(tzl::GetDiagMutex());
    old = std::move(dispatcher_);
  }
}

void TelemetryRouting::Route(const std::string& product_tag) {
  auto fresh = std::make_unique<quarn::TelemetryRecordDispatcher>(sink_, product_tag, true, true);
  std::unique_ptr<quarn::TelemetryRecordDispatcher> old;
  {
    tzl::LazyMutexLock lock(tzl::GetDiagMutex());
    old = std::exchange(dispatcher_, std::move(fresh));
    tag_ = product_tag;
  }
  // The old dispatcher goes outside the lock: nothing can reach it any more.
}

void TelemetryRouting::Dispatch(const char* text) {
  if (dispatcher_) dispatcher_->Dispatch(text ? text : "");
}

std::string TelemetryRouting::tag() const {
  tzl::LazyMutexLock lock(tzl::GetDiagMutex());
  return dispatcher_ ? tag_ : std::string();
}

int MapDiagnosticLevel(int32_t level) {
  switch (level) {
    case tzl::DIAG_INFO:
    case tzl::DIAG_WARNING:
    case tzl::DIAG_ERROR:
    case tzl::DIAG_FATAL:
      return level;
    default:
      return tsln::log::LEVEL_DEBUG;
  }
}

namespace {

// The text the crash report names as the failure; static, the process ends with it.
char g_fatal_text[512];

[[noreturn]] void EndThroughCrashReporter(const std::string& line) {
  std::snprintf(g_fatal_text, sizeof g_fatal_text, "%s", line.c_str());
  if (Halvorn::Debug::ErrorRecord* record = Halvorn::Debug::CreateErrorRecord()) {
    record->exception_text = g_fatal_text;
    Halvorn::Debug::HandleErrorOnce(record);  // ends the process when it handles the record
  }
  // Another failure is being reported on another thread; that report ends the process (its
  // watchdog sees to it). Should it not, this line still ends it.
  std::this_thread::sleep_for(std::chrono::seconds(15));
  _exit(1);
}

}  // namespace

void RouteDiagnosticLine(TelemetryRouting* routing, int32_t level, const char* channel, const char* text) {
  const char* name = channel ? channel : "";
  const char* body = text ? text : "";
  if (Halvorn::String::EqualNoCase(name, "analytic")) {
    if (routing) routing->Dispatch(body);
    return;
  }
  if (const char* tag_end = std::strstr(body, "] ")) body = tag_end + 2;
  const std::string line = std::string(name) + " - " + body;
  const int mapped = MapDiagnosticLevel(level);
  TSLN_LOG(GetMainLogSource(), mapped) << line;
  if (mapped == tsln::log::LEVEL_FATAL) EndThroughCrashReporter(line);
}

void DiagnosticsSink(void* user_data, tzl::DiagLevel level, const char* channel, const char* text) {
  RouteDiagnosticLine(static_cast<TelemetryRouting*>(user_data), level, channel, text);
}

}  // namespace Wickstart
