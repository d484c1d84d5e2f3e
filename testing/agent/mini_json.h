// The stand-in agent's own small JSON: a value tree read from text (objects keep their member
// order; a repeated name is an error) and written back compactly. It reads what the client sends
// and lets tests compare bodies whatever their layout.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace test_agent {

struct JsonValue {
  enum Kind { kNull, kBool, kNumber, kString, kArray, kObject };
  Kind kind = kNull;
  bool boolean = false;
  double number = 0;
  std::string text;
  std::vector<JsonValue> items;                            // kArray
  std::vector<std::pair<std::string, JsonValue>> members;  // kObject, in order

  // The member's value, or null when absent (or this is no object).
  const JsonValue* Find(const std::string& name) const;
  // The member's text when it is a string, else `otherwise`.
  std::string String(const std::string& name, const std::string& otherwise = "") const;
  bool Bool(const std::string& name, bool otherwise = false) const;
  // The member's strings when it is an array (other elements skipped).
  std::vector<std::string> Strings(const std::string& name) const;
};

// False (and `out` untouched) when the text is not one JSON value.
bool ParseJson(const std::string& text, JsonValue* out);
// Compact text: no blanks, members in order, numbers as integers when they are whole.
std::string WriteJson(const JsonValue& value);
// The compact form of a JSON text, or "" when it is none: bodies compared whatever their
// layout.
std::string CanonicalJson(const std::string& text);
// A JSON string literal of the text.
std::string JsonQuote(const std::string& text);

}  // namespace test_agent
