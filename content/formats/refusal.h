// Why a reader of the content formats refused its input. Every refusal says which field, which
// value, where (a byte offset in binary data, a line in a text) and what the value must be,
// after the reader's own message, and goes to the diagnostics log as an error, so that the
// caller's log and a tool's standard error carry the reason:
//
//   Refusal("invalid binary install manifest").Field("key size").Number(0).AtOffset(3)
//       .Must("be 1 to 23").Log("InstallManifest");
//   -> "invalid binary install manifest: key size 0 at offset 3: must be 1 to 23"
//
// Values from the input are quoted with bytes outside printable ASCII as \xHH, cut after 64.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quarn {

class Refusal {
 public:
  explicit Refusal(std::string message) : m_message(std::move(message)) {}

  Refusal& Field(std::string_view name);
  Refusal& Value(std::string_view bytes);  // quoted: 'text'
  Refusal& Number(uint64_t value);
  Refusal& AtOffset(uint64_t offset);
  Refusal& AtLine(uint64_t line);
  Refusal& Must(std::string_view rule);  // "must " + rule

  // "message: field value at where: must rule", the parts not given left out (with no message,
  // the reason alone).
  std::string Text() const;
  // Logs Text() as an error on channel; returns false, for readers that answer with a bool.
  bool Log(const char* channel) const;

 private:
  std::string m_message;
  std::string m_field;
  std::string m_value;
  std::string m_where;
  std::string m_rule;
};

}  // namespace quarn
