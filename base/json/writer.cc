#include "base/json/writer.h"

#include <charconv>
#include <cmath>

#include "base/strings/hex.h"

namespace json {

void Writer::Write(const Object& object, std::string& out) {
  Writer writer(out);
  writer.WriteObject(object);
}

void Writer::Visit(const Null&) { out_ += "null"; }
void Writer::Visit(const Boolean& value) { out_ += value.Value() ? "true" : "false"; }
void Writer::Visit(const String& value) { WriteString(value.Value()); }
void Writer::Visit(const Number& value) { WriteNumber(value.Value()); }
void Writer::Visit(const Object& value) { WriteObject(value); }
void Writer::Visit(const Array& value) { WriteArray(value); }

void Writer::WriteIndent() { out_.append(static_cast<size_t>(depth_), '\t'); }

void Writer::WriteObject(const Object& object) {
  if (object.Empty()) {
    out_ += "{}";
    return;
  }
  out_ += "{\n";
  ++depth_;
  for (auto it = object.begin(); it != object.end();) {
    WriteIndent();
    // Names are escaped like string values, so that any name gives valid JSON.
    WriteString(it->name);
    out_ += " : ";
    it->element.Accept(*this);
    if (++it != object.end()) out_ += ',';
    out_ += '\n';
  }
  --depth_;
  WriteIndent();
  out_ += '}';
}

void Writer::WriteArray(const Array& array) {
  if (array.Empty()) {
    out_ += "[]";
    return;
  }
  out_ += "[\n";
  ++depth_;
  for (auto it = array.begin(); it != array.end();) {
    WriteIndent();
    it->Accept(*this);
    if (++it != array.end()) out_ += ',';
    out_ += '\n';
  }
  --depth_;
  WriteIndent();
  out_ += ']';
}

void Writer::WriteString(const std::string& text) {
  out_ += '"';
  for (char c : text) {
    switch (c) {
      case '\b':
        out_ += "\\b";
        break;
      case '\t':
        out_ += "\\t";
        break;
      case '\n':
        out_ += "\\n";
        break;
      case '\f':
        out_ += "\\f";
        break;
      case '\r':
        out_ += "\\r";
        break;
      case '"':
        out_ += "\\\"";
        break;
      case '\\':
        out_ += "\\\\";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          // Other control bytes are not allowed raw in JSON strings.
          out_ += "\\u00";
          out_ += Halvorn::String::HexDigit(static_cast<unsigned char>(c) >> 4);
          out_ += Halvorn::String::HexDigit(static_cast<unsigned char>(c));
        } else {
          out_ += c;  // the slash and bytes of 128 and above stay as they are
        }
    }
  }
  out_ += '"';
}

void Writer::WriteNumber(double number) {
  // JSON has no text for NaN or the infinities; such a value is written as null.
  if (!std::isfinite(number)) {
    out_ += "null";
    return;
  }
  // Fixed notation with six decimals and a point, whatever the process locale; the buffer
  // holds the largest finite double in full (309 digits, sign, point and decimals).
  char buffer[400];
  auto result = std::to_chars(buffer, buffer + sizeof(buffer), number, std::chars_format::fixed, 6);
  out_.append(buffer, result.ptr);
}

}  // namespace json
