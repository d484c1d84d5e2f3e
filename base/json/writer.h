// Writes a json::Object as text: tab-indented, line feeds only, numbers in fixed notation
// with six decimals.
#pragma once

#include <string>

#include "base/json/elements.h"

namespace json {

class Writer : public ConstVisitor {
 public:
  // Appends the text of `object` to `out`. Only an object is written at the top level.
  static void Write(const Object& object, std::string& out);

 private:
  explicit Writer(std::string& out) : out_(out) {}

  void Visit(const Null& value) override;
  void Visit(const Boolean& value) override;
  void Visit(const String& value) override;
  void Visit(const Number& value) override;
  void Visit(const Object& value) override;
  void Visit(const Array& value) override;

  void WriteObject(const Object& object);
  void WriteArray(const Array& array);
  void WriteString(const std::string& text);
  void WriteNumber(double number);
  void WriteIndent();

  std::string& out_;
  int depth_ = 0;
};

}  // namespace json
