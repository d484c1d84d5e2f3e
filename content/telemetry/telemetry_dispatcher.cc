/*
 * Carries one record from text to sink: the text is split into pairs, the registry yields a
 * factory, and the new parser alone holds the message being built. The constructor fills the
 * registry under level_subsystem keys, with any_unrecognized as the fallback. Pairs are consumed
 * in order, so data that comes before both level and subsystem is ignored. Unless externally fed,
 * the object is attached to the diagnostics channel from constructor to destructor.
 */
#include "content/telemetry/telemetry_dispatcher.h"

namespace quarn {

namespace {
// A factory rather than an instance, because a parser keeps the message it fills and so serves one
// record only.
template <class Parser>
TelemetryRecordDispatcher::ParserFactory Make() {
  return [] { return std::unique_ptr<IMessageParser>(new Parser); };
}
}  // namespace

TelemetryRecord ParseTelemetryRecord(std::string_view text) {
  TelemetryRecord record;
  size_t start = 0;
  // Runs once more than there are bars: "a=1|" gives {a,1} and then an empty pair.
  for (;;) {
    const size_t bar = text.find('|', start);
    const std::string_view piece =
        text.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start);
    const size_t eq = piece.find('=');
    if (eq == std::string_view::npos) {
      // The placeholder counts towards the minimum size in Dispatch and reaches the parser under
      // an empty key.
      record.emplace_back(std::string(), std::string());
    } else {
      record.emplace_back(std::string(piece.substr(0, eq)), std::string(piece.substr(eq + 1)));
    }
    if (bar == std::string_view::npos) break;
    start = bar + 1;
  }
  return record;
}

TelemetryRecordDispatcher::TelemetryRecordDispatcher(Sink sink, std::string_view fixedPairs, bool externallyFed,
                                                     bool catchAll)
    : m_fixedPairs(ParseTelemetryRecord(fixedPairs)), m_sink(std::move(sink)), m_externallyFed(externallyFed) {
  Register("info", "DrumDefrag", Make<CompactionMessageParser>());
  Register("info", "tzl_downloader", Make<DownloadPerformanceMessageParser>());
  Register("WARNING", "tzl_downloader", Make<TransparentProxyMessageParser>());
  Register("ERROR", "tzl_downloader", Make<TruncatedErrorMessageParser>());
  Register("info", "GarbageCollection", Make<GarbageCollectionMessageParser>());
  Register("info", "DRUMRepair", Make<RepairSummaryMessageParser>());
  Register("ERROR", "ContainerRepair", Make<RepairFailureMessageParser>());
  // Without catchAll the key still exists but holds an empty factory, which Lookup tests before
  // calling.
  Register("any", "unrecognized", catchAll ? Make<UnrecognizedMessageParser>() : ParserFactory());
  // Comes last, since lines may arrive from here on and need the registry filled.
  if (!m_externallyFed) tzl::DiagAddSink(this, "analytic", &OnAnalyticLine);
}

TelemetryRecordDispatcher::~TelemetryRecordDispatcher() {
  if (!m_externallyFed) tzl::DiagRemoveSink(this, &OnAnalyticLine);
}

void TelemetryRecordDispatcher::OnAnalyticLine(void* self, tzl::DiagLevel, const char*, const char* text) {
  static_cast<TelemetryRecordDispatcher*>(self)->Dispatch(text ? text : "");
}

void TelemetryRecordDispatcher::Register(const std::string& level, const std::string& subsystem,
                                         ParserFactory factory) {
  m_registry.emplace(level + "_" + subsystem, std::move(factory));
}

std::unique_ptr<IMessageParser> TelemetryRecordDispatcher::Lookup(const std::string& level,
                                                                  const std::string& subsystem) const {
  auto it = m_registry.find(level + "_" + subsystem);
  if (it == m_registry.end()) it = m_registry.find("any_unrecognized");
  if (it == m_registry.end() || !it->second) return nullptr;
  return it->second();
}

void TelemetryRecordDispatcher::Dispatch(std::string_view text) {
  // Nowhere to send a message: nothing to do (and no empty callable to call).
  if (!m_sink) return;
  const TelemetryRecord record = ParseTelemetryRecord(text);
  // Counted before source and line are skipped; "level=info|subsystem=x" has two pairs and stops
  // here.
  if (record.size() < 3) return;
  std::string level, subsystem;
  std::unique_ptr<IMessageParser> parser;
  for (const auto& [key, value] : record) {
    if (key == "level") {
      level = value;
      // Whichever of the two comes second picks the parser; a later repeat replaces it.
      if (!subsystem.empty()) parser = Lookup(level, subsystem);
    } else if (key == "subsystem") {
      subsystem = value;
      if (!level.empty()) parser = Lookup(level, subsystem);
    } else if (key == "source" || key == "line") {
      continue;
    } else if (parser && !parser->Consume(key, value)) {
      return;
    }
  }
  if (!parser || !parser->IsReady()) return;
  // Fed after IsReady, so fixed pairs cannot make an empty message worth sending.
  for (const auto& [key, value] : m_fixedPairs) parser->Consume(key, value);
  m_sink(parser->Build());
}

}  // namespace quarn
