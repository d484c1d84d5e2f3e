/*
 * Builds a one-line reason for refused input from parts set in a chain, each setter returning the
 * same object. Value and Number write the same part, as do AtOffset and AtLine, so the later call
 * wins. Text joins the parts that are not empty, and Log sends the result out.
 */
#include "content/formats/refusal.h"

#include "base/strings/hex.h"
#include "net/base/diag_log.h"

namespace quarn {

namespace {
constexpr size_t kMaxQuoted = 64;
}  // namespace

Refusal& Refusal::Field(std::string_view name) {
  m_field = std::string(name);
  return *this;
}

Refusal& Refusal::Value(std::string_view bytes) {
  const bool cut = bytes.size() > kMaxQuoted;
  // The cut comes before the escaping, so 70 input bytes show their first 64; an empty value still
  // shows as a pair of quotes.
  m_value = "'" + Halvorn::String::PrintableBytes(bytes.substr(0, kMaxQuoted)) + (cut ? "'..." : "'");
  return *this;
}

Refusal& Refusal::Number(uint64_t value) {
  m_value = std::to_string(value);
  return *this;
}

Refusal& Refusal::AtOffset(uint64_t offset) {
  m_where = "offset " + std::to_string(offset);
  return *this;
}

Refusal& Refusal::AtLine(uint64_t line) {
  m_where = "line " + std::to_string(line);
  return *this;
}

Refusal& Refusal::Must(std::string_view rule) {
  m_rule = std::string(rule);
  return *this;
}

std::string Refusal::Text() const {
  std::string text = m_message;
  std::string what = m_field;
  if (!m_value.empty()) what += (what.empty() ? "" : " ") + m_value;
  if (!m_where.empty()) what += (what.empty() ? "at " : " at ") + m_where;
  if (!what.empty()) text += (text.empty() ? "" : ": ") + what;
  if (!m_rule.empty()) text += (text.empty() ? "must " : ": must ") + m_rule;
  return text;
}

bool Refusal::Log(const char* channel) const {
  TZL_LOG(tzl::DIAG_ERROR, channel, "%s", Text());
  return false;
}

}  // namespace quarn
