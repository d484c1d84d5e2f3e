/*
 * Turns the key and value texts of telemetry messages into typed message objects, one parser class
 * per kind of message. Each Consume call takes one pair: most parsers compare one telling key with
 * the value they expect and look up the other keys in a table of setters. The setters convert
 * numbers with the three Telemetry functions, which do not report errors: text without a number
 * becomes 0 and integers out of range stop at the limits. Pairs are handled as they come, so
 * fields set before a rejected pair stay in the message. The parser for unrecognized messages has
 * no table and keeps every pair as text.
 */
#include "content/telemetry/message_parsers.h"

#include <cerrno>
#include <cfloat>
#include <cstdlib>
#include <limits>

namespace quarn {

namespace {

// Space and the codes 9 to 13 (tab, line feed, vertical tab, form feed, carriage return),
// independent of the locale.
bool IsBlank(char c) { return c == ' ' || (c >= 9 && c <= 13); }

// Leading blanks, a sign and the digits up to the first other character, saturated at the
// given bounds; 0 when there are no digits.
int64_t ReadInteger(const std::string& text, int64_t lowest, int64_t highest) {
  size_t i = 0;
  while (i < text.size() && IsBlank(text[i])) ++i;
  bool negative = false;
  // Only one sign is taken; in "+-5" the minus then ends the number before its first digit, which
  // gives 0.
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  // Accumulated as a negative number, which reaches one further than the positive side.
  int64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    const int digit = text[i] - '0';
    // Tests before the step whether value * 10 - digit would fall below lowest, so nothing
    // overflows. For 32 bits and value -214748364, digit 8 gives the bound -214748364 and passes,
    // reaching exactly -2147483648; digit 9 gives -214748363 and saturates. Division rounds toward
    // zero, which the test relies on.
    if (value < (lowest + digit) / 10) return negative ? lowest : highest;
    value = value * 10 - digit;
  }
  if (negative) return value;
  // Catches the one magnitude that fits only the negative side: "2147483648" becomes 2147483647.
  // It also keeps the lowest 64-bit value from being negated, which would overflow.
  return value < -highest ? highest : -value;
}

template <class M>
struct Field {
  // The table key is compared exactly, including case. The setter is a plain function pointer, so
  // the lambdas in the tables must not capture anything.
  const char* key;
  void (*set)(M&, const std::string&);
};

// Sets the field named by key; keys outside the table are left out.
template <class M, size_t N>
bool SetField(const Field<M> (&fields)[N], M& message, const std::string& key, const std::string& value) {
  for (const Field<M>& f : fields) {
    if (key == f.key) {
      f.set(message, value);
      break;
    }
  }
  // True for an unknown key too, so an additional field in a message does not make its parser
  // refuse it.
  return true;
}

using telemetry::Compaction;
using telemetry::DownloadPerformance;
using telemetry::GarbageCollection;
using telemetry::RepairDetails;
using telemetry::RepairFailure;
using telemetry::TransparentProxy;
using telemetry::TruncatedError;
using S = const std::string&;

// The keys and the setters often differ in name, here num404 and error404, so a new field needs
// both spelled out. num404 and num4xx fill separate counters, and neither is derived from the
// other.
const Field<DownloadPerformance> kDownloadPerformance[] = {
    {"product", [](DownloadPerformance& m, S v) { m.set_product(v); }},
    {"hostname", [](DownloadPerformance& m, S v) { m.set_hostname(v); }},
    {"hostip", [](DownloadPerformance& m, S v) { m.set_hostip(v); }},
    {"avgthroughput", [](DownloadPerformance& m, S v) { m.set_average_throughput(TelemetryReal(v)); }},
    {"totalbytes", [](DownloadPerformance& m, S v) { m.set_total_bytes(TelemetryInteger64(v)); }},
    {"num3xx", [](DownloadPerformance& m, S v) { m.set_error3xx(TelemetryInteger(v)); }},
    {"num4xx", [](DownloadPerformance& m, S v) { m.set_error4xx(TelemetryInteger(v)); }},
    {"num404", [](DownloadPerformance& m, S v) { m.set_error404(TelemetryInteger(v)); }},
    {"num5xx", [](DownloadPerformance& m, S v) { m.set_error5xx(TelemetryInteger(v)); }},
};

// The status is kept as text here, while the truncated error below converts its status to a
// number.
const Field<TransparentProxy> kTransparentProxy[] = {
    {"product", [](TransparentProxy& m, S v) { m.set_product(v); }},
    {"path", [](TransparentProxy& m, S v) { m.set_server_path(v); }},
    {"host_one", [](TransparentProxy& m, S v) { m.set_host_one(v); }},
    {"host_two", [](TransparentProxy& m, S v) { m.set_host_two(v); }},
    {"status", [](TransparentProxy& m, S v) { m.set_status(v); }},
};

const Field<TruncatedError> kTruncatedError[] = {
    {"product", [](TruncatedError& m, S v) { m.set_product(v); }},
    {"host", [](TruncatedError& m, S v) { m.set_host(v); }},
    {"path", [](TruncatedError& m, S v) { m.set_path(v); }},
    {"addr", [](TruncatedError& m, S v) { m.set_addr(v); }},
    {"status", [](TruncatedError& m, S v) { m.set_status(TelemetryInteger(v)); }},
};

// Counts are 32 bits wide and stop at the limits. removed_idx is true only for the exact text
// "true"; "1" or "True" give false.
const Field<RepairDetails> kRepairDetails[] = {
    {"product", [](RepairDetails& m, S v) { m.set_product(v); }},
    {"deleted_keys", [](RepairDetails& m, S v) { m.set_deleted_keys(TelemetryInteger(v)); }},
    {"overlapped_spans", [](RepairDetails& m, S v) { m.set_overlapped_spans(TelemetryInteger(v)); }},
    {"smaller_than_header", [](RepairDetails& m, S v) { m.set_files_smaller_than_header(TelemetryInteger(v)); }},
    {"over_max_size", [](RepairDetails& m, S v) { m.set_files_exceeding_max_size(TelemetryInteger(v)); }},
    {"overlapped_records", [](RepairDetails& m, S v) { m.set_overlapped_records(TelemetryInteger(v)); }},
    {"unrecognized_records", [](RepairDetails& m, S v) { m.set_unrecognized_records(TelemetryInteger(v)); }},
    {"short_records", [](RepairDetails& m, S v) { m.set_short_records(TelemetryInteger(v)); }},
    {"restored_records", [](RepairDetails& m, S v) { m.set_restored_records(TelemetryInteger(v)); }},
    {"restored_index", [](RepairDetails& m, S v) { m.set_restored_indices(TelemetryInteger(v)); }},
    {"removed_idx", [](RepairDetails& m, S v) { m.set_removed_index_files(v == "true"); }},
};

// "error" is an ordinary text field here, while TruncatedErrorMessageParser uses the same key to
// recognize its message.
const Field<RepairFailure> kRepairFailure[] = {
    {"product", [](RepairFailure& m, S v) { m.set_product(v); }},
    {"error", [](RepairFailure& m, S v) { m.set_error(v); }},
    {"path", [](RepairFailure& m, S v) { m.set_path(v); }},
    {"errorcode", [](RepairFailure& m, S v) { m.set_error_code(TelemetryInteger(v)); }},
};

// Byte counts are read with 64 bits, since 32 bits would stop at about 2 GB; the ratios are read
// as reals.
const Field<Compaction> kCompaction[] = {
    {"product", [](Compaction& m, S v) { m.set_product(v); }},
    {"processing_time", [](Compaction& m, S v) { m.set_processing_time(TelemetryInteger(v)); }},
    {"estimate_bytes", [](Compaction& m, S v) { m.set_estimated_compaction_bytes(TelemetryInteger64(v)); }},
    {"estimate_ratio", [](Compaction& m, S v) { m.set_estimated_compaction_ratio(TelemetryReal(v)); }},
    {"removed_bytes", [](Compaction& m, S v) { m.set_removed_bytes(TelemetryInteger64(v)); }},
    {"removed_ratio", [](Compaction& m, S v) { m.set_removed_ratio(TelemetryReal(v)); }},
    {"defrag_available_bytes", [](Compaction& m, S v) { m.set_available_defrag_bytes(TelemetryInteger64(v)); }},
    {"defrag_available_ratio", [](Compaction& m, S v) { m.set_available_defrag_ratio(TelemetryReal(v)); }},
};

// Differences can be negative, and the integer conversion keeps their sign.
const Field<GarbageCollection> kGarbageCollection[] = {
    {"product", [](GarbageCollection& m, S v) { m.set_product(v); }},
    {"spans_diff", [](GarbageCollection& m, S v) { m.set_spans_delta(TelemetryInteger64(v)); }},
    {"bytes_diff", [](GarbageCollection& m, S v) { m.set_bytes_delta(TelemetryInteger64(v)); }},
};

}  // namespace

int32_t TelemetryInteger(const std::string& text) {
  // The bounds passed in already limit the result, so the cast loses nothing: "99999999999" gives
  // 2147483647 and "-5x" gives -5.
  return static_cast<int32_t>(ReadInteger(text, INT32_MIN, INT32_MAX));
}

int64_t TelemetryInteger64(const std::string& text) { return ReadInteger(text, INT64_MIN, INT64_MAX); }

float TelemetryReal(const std::string& text) {
  // strtod gives 0 for text without a number and an infinity for one too large for a double, which
  // the tests below pass on. A NaN fails both comparisons and stays a NaN.
  const double d = std::strtod(text.c_str(), nullptr);
  // A double beyond the float's range has no float value: it becomes the infinity of its sign.
  if (d > FLT_MAX) return std::numeric_limits<float>::infinity();
  if (d < -FLT_MAX) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(d);
}

bool DownloadPerformanceMessageParser::Consume(const std::string& key, const std::string& value) {
  // The telling key is answered at once and not stored; a value other than the expected one gives
  // false.
  if (key == "summary") return value == "performance";
  return SetField(kDownloadPerformance, m_message, key, value);
}

bool DownloadPerformanceMessageParser::IsReady() {
  // Product, host, address and throughput alone do not make the message ready; one of these five
  // counters must differ from zero. A counter whose text held no number is 0 and does not count.
  return m_message.total_bytes() != 0 || m_message.error3xx() != 0 || m_message.error4xx() != 0 ||
         m_message.error404() != 0 || m_message.error5xx() != 0;
}

bool TransparentProxyMessageParser::Consume(const std::string& key, const std::string& value) {
  if (key == "pattern") {
    // The marker is only ever set here, so a later pattern with another value does not take it
    // back.
    if (value == "transparentProxy") m_marker = true;
  } else {
    SetField(kTransparentProxy, m_message, key, value);
  }
  // Unlike the other parsers, the answer is false for every pair until the pattern has been seen.
  // Fields that come earlier are stored all the same, so the order of the pairs does not lose
  // data.
  return m_marker;
}

bool TruncatedErrorMessageParser::Consume(const std::string& key, const std::string& value) {
  if (key == "error") return value == "truncated";
  return SetField(kTruncatedError, m_message, key, value);
}

bool RepairSummaryMessageParser::Consume(const std::string& key, const std::string& value) {
  if (key == "summary") return value == "repair";
  return SetField(kRepairDetails, m_message, key, value);
}

bool RepairFailureMessageParser::Consume(const std::string& key, const std::string& value) {
  // No key tells this message apart, so every pair is accepted and the answer is always true.
  return SetField(kRepairFailure, m_message, key, value);
}

bool CompactionMessageParser::Consume(const std::string& key, const std::string& value) {
  if (key == "summary") return value == "defrag";
  return SetField(kCompaction, m_message, key, value);
}

bool GarbageCollectionMessageParser::Consume(const std::string& key, const std::string& value) {
  // The telling key is "action" here, not "summary"; a "summary" pair would pass through the table
  // as an unknown key and be accepted.
  if (key == "action") return value == "garbage_collection";
  return SetField(kGarbageCollection, m_message, key, value);
}

bool UnrecognizedMessageParser::Consume(const std::string& key, const std::string& value) {
  if (key == "product") {
    m_message.set_product(value);
    return true;
  }
  std::string* data = m_message.mutable_data();
  // The opening bar is written once, and each pair then adds its own closing bar: a=1 and b=2 give
  // "|a=1|b=2|". Bars or equals signs inside a key or value are not escaped. The product has its
  // own field and does not appear in this text.
  if (data->empty()) data->push_back('|');
  data->append(key).append("=").append(value).append("|");
  return true;
}

}  // namespace quarn
