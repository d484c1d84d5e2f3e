/*
 * Decides whether analytics is on and wires together the objects that carry an event to the
 * collectors. The constructor reads the switch once, builds the worker, hands the front a pointer
 * to it and to the sink type registry, publishes the front, and then registers the "BI" and "GA"
 * factories with URLs from the settings. The destructor withdraws the front before the worker
 * goes.
 */
#include "analytics/manager/analytics_manager.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "analytics/settings.h"
#include "analytics/sinks/bi_sink.h"
#include "analytics/sinks/mp_sink.h"
#include "base/registry/registry.h"
#include "platform/registry_store/registry_store.h"

namespace tza::analytics {
namespace {

constexpr uint32_t kSwitchBufferSize = 256;

}  // namespace

bool AnalyticsSwitchFromValue(bool read, uint32_t type, const void* data, uint32_t size) {
  if (!read) return true;
  if (type == platform::registry::kRegSz) {
    // The value is UTF-16: made UTF-8 (and terminated) before it is read as a number.
    const std::string text = platform::registry::Utf16LeToUtf8(std::string(static_cast<const char*>(data), size));
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    // Base 0 accepts C prefixes: "0x10" gives 16 and "010" gives 8. Trailing text is ignored, so
    // "0 but on" is 0.
    const long long value = std::strtoll(begin, &end, 0);
    if (end == begin) return false;
    return value != 0;
  }
  if (type == platform::registry::kRegDword) {
    if (size < 4) return false;
    uint32_t value = 0;
    std::memcpy(&value, data, sizeof value);
    return value != 0;
  }
  return false;
}

bool AnalyticsManager::IsAnalyticsEnabled() {
  unsigned char buffer[kSwitchBufferSize] = {};
  uint32_t type = 0, size = 0;
  const bool read =
      Halvorn::Registry::ReadUserValue("Tessaline", "AnalyticsEnabled", &type, buffer, sizeof buffer, &size);
  return AnalyticsSwitchFromValue(read, type, buffer, read ? size : 0);
}

AnalyticsManager::AnalyticsManager() {
  const bool enabled = IsAnalyticsEnabled();
  bi_events_ = std::make_shared<SinkRegistry>();
  processor_ = std::make_unique<AnalyticsEventProcessor>();
  front_ = std::make_unique<Analytics>(processor_.get(), &sink_types_, Sink::Options{enabled, false, false});
  // Checked before publishing, so the first manager's front is not replaced.
  if (Analytics::Instance() != nullptr) Analytics::FailDuplicateInstance();
  Analytics::SetInstance(front_.get());

  const AnalyticsSettings settings = GetAnalyticsSettings();
  RegisterBiSink(settings.bi_base_url + kBiPath);
  const std::string mp_url = settings.mp_base_url + kMpPath;
  const std::string document_host = settings.document_host;
  sink_types_.Register("GA", [mp_url, document_host] { return MakeMeasurementProtocolSink(mp_url, document_host); });
}

void AnalyticsManager::RegisterBiSink(const std::string& url) {
  RegisterBiEventSinks(*bi_events_, url);
  // The factory shares ownership of the registry and does not depend on the manager's own pointer.
  std::shared_ptr<const SinkRegistry> events = bi_events_;
  sink_types_.Register("BI", [events] { return MakeBiSink(events); });
}

AnalyticsManager::~AnalyticsManager() {
  if (Analytics::Instance() == front_.get()) Analytics::SetInstance(nullptr);
  // The front holds a raw pointer to the worker, so it must go first.
  front_.reset();
  processor_.reset();
  bi_events_.reset();
}

}  // namespace tza::analytics
