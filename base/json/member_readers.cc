/*
 * Turns named members of a JSON object into plain C++ values, answering false where a cast would
 * throw. The public readers are thin instantiations of ReadScalar and ReadArray, which take the
 * JSON kind to test for and a convert function that may refuse a value. Both look the member up
 * through FindMember and test its kind before calling Get, so the "Bad cast" exception is not
 * reached. The AssignIfChanged overloads are separate: they share one template that writes only on
 * a difference and reports whether it wrote.
 */
#include "base/json/member_readers.h"

#include <cmath>

namespace {

// The pointer refers into the object and lasts only as long as that member does. A member holding
// JSON null gives a non-null pointer; it is the callers' kind tests that turn it away.
const json::UnknownElement* FindMember(const json::Object& object, const std::string& name) {
  auto it = object.Find(name);
  return it == object.end() ? nullptr : &it->element;
}

// Truncation toward zero, refused when the result does not fit: converting such a double
// to an integer is undefined.
template <class Int>
bool TruncateToInt(double value, Int& out);

template <>
bool TruncateToInt<int>(double value, int& out) {
  // The limits lie one outside the int range and are exclusive, because truncation brings
  // fractions back in: 2147483647.9 gives 2147483647 and -2147483648.5 gives -2147483648. The
  // negated form also refuses NaN, for which both comparisons are false.
  if (!(value > -2147483649.0 && value < 2147483648.0)) return false;
  out = static_cast<int>(value);
  return true;
}

// Unlike for int, the lower limit is inclusive: doubles just below -2^63 are 2048 apart, so no
// fractional value exists there that would truncate back into range.
template <>
bool TruncateToInt<int64_t>(double value, int64_t& out) {
  // Both limits are powers of two, exact as doubles.
  if (!(value >= -9223372036854775808.0 && value < 9223372036854775808.0)) return false;
  out = static_cast<int64_t>(value);
  return true;
}

// Kind is named by the caller, the other parameters are deduced. Only convert writes to out, so a
// missing or mistyped member leaves it untouched.
template <class Kind, class Out, class Convert>
bool ReadScalar(const json::Object& object, const std::string& name, Out& out, Convert convert) {
  const json::UnknownElement* member = FindMember(object, name);
  if (!member || !member->Is<Kind>()) return false;
  return convert(member->Get<Kind>().Value(), out);
}

// Appends each element of kind Kind that converts; true when the array is empty or at
// least one element was taken.
template <class Kind, class Vector, class Convert>
bool ReadArray(const json::Object& object, const std::string& name, Vector& out, Convert convert) {
  const json::UnknownElement* member = FindMember(object, name);
  if (!member || !member->IsArray()) return false;
  // Clearing happens only once the member is known to be an array; on the false return above, out
  // keeps its old contents.
  out.clear();
  const json::Array& array = member->GetArray();
  for (const auto& element : array) {
    if (!element.Is<Kind>()) continue;
    // Converted into a local because vector<bool> has no bool elements to bind a reference to, and
    // so that a refused value never enters the output.
    typename Vector::value_type value;
    if (convert(element.Get<Kind>().Value(), value)) out.push_back(value);
  }
  // Read as strings, [] answers true with an empty output, ["a", 1] answers true with just "a",
  // and [1, 2] answers false with the output emptied.
  return array.Empty() || !out.empty();
}

// The converter for kinds whose stored type is already the output type; it never refuses.
template <class T>
bool Copy(const T& in, T& out) {
  out = in;
  return true;
}

bool ToFloat(const double& in, float& out) {
  out = static_cast<float>(in);
  return true;
}

}  // namespace

bool JsonIsArray(const json::UnknownElement& element) { return element.IsArray(); }
bool JsonIsObject(const json::UnknownElement& element) { return element.IsObject(); }
bool JsonIsString(const json::UnknownElement& element) { return element.IsString(); }
bool JsonIsNumber(const json::UnknownElement& element) { return element.IsNumber(); }
bool JsonIsBoolean(const json::UnknownElement& element) { return element.IsBoolean(); }

bool JsonReadString(const json::Object& object, const std::string& name, std::string& out) {
  return ReadScalar<json::String>(object, name, out, Copy<std::string>);
}

bool JsonReadBool(const json::Object& object, const std::string& name, bool& out) {
  return ReadScalar<json::Boolean>(object, name, out, Copy<bool>);
}

bool JsonReadDouble(const json::Object& object, const std::string& name, double& out) {
  return ReadScalar<json::Number>(object, name, out, Copy<double>);
}

bool JsonReadFloat(const json::Object& object, const std::string& name, float& out) {
  return ReadScalar<json::Number>(object, name, out, ToFloat);
}

bool JsonReadInt(const json::Object& object, const std::string& name, int& out) {
  // 3.9 reads as 3 and -3.9 as -3, while 3000000000 answers false and leaves out as it was.
  return ReadScalar<json::Number>(object, name, out, TruncateToInt<int>);
}

bool JsonReadInt64(const json::Object& object, const std::string& name, int64_t& out) {
  return ReadScalar<json::Number>(object, name, out, TruncateToInt<int64_t>);
}

bool JsonReadStringArray(const json::Object& object, const std::string& name, std::vector<std::string>& out) {
  return ReadArray<json::String>(object, name, out, Copy<std::string>);
}

bool JsonReadBoolArray(const json::Object& object, const std::string& name, std::vector<bool>& out) {
  return ReadArray<json::Boolean>(object, name, out, Copy<bool>);
}

bool JsonReadFloatArray(const json::Object& object, const std::string& name, std::vector<float>& out) {
  return ReadArray<json::Number>(object, name, out, ToFloat);
}

bool JsonReadDoubleArray(const json::Object& object, const std::string& name, std::vector<double>& out) {
  return ReadArray<json::Number>(object, name, out, Copy<double>);
}

bool JsonReadInt64Array(const json::Object& object, const std::string& name, std::vector<int64_t>& out) {
  // For example, [1.5, 1e30, "x"] yields just 1: the second number does not fit and the third
  // element is no number.
  return ReadArray<json::Number>(object, name, out, TruncateToInt<int64_t>);
}

namespace json {

bool GetStringMember(const Object& object, const std::string& name, std::string& out) {
  return JsonReadString(object, name, out);
}

std::vector<std::string> GetStringListMember(const Object& object, const std::string& name) {
  std::vector<std::string> list;
  // The answer is dropped because a failed read leaves this fresh list empty, so callers cannot
  // tell a missing member from an empty array.
  JsonReadStringArray(object, name, list);
  return list;
}

const Object* FindObjectMember(const Object& object, const std::string& name) {
  const UnknownElement* member = FindMember(object, name);
  // Points at the object stored inside the member, not at a copy, so it must not outlive the
  // member or a change of its kind.
  return member && member->IsObject() ? &member->GetObject() : nullptr;
}

}  // namespace json

namespace {

template <class T>
bool AssignIfDifferent(T& target, const T& value) {
  // The comparison is what makes the answer meaningful: true means the target now holds something
  // different, not merely that an assignment was requested.
  if (target == value) return false;
  target = value;
  return true;
}

}  // namespace

bool AssignIfChanged(std::string& target, const std::string& value) { return AssignIfDifferent(target, value); }

bool AssignIfChanged(std::vector<std::string>& target, const std::vector<std::string>& value) {
  return AssignIfDifferent(target, value);
}

bool AssignIfChanged(int64_t& target, int64_t value) { return AssignIfDifferent(target, value); }

bool AssignIfChanged(std::vector<double>& target, const std::vector<double>& value) {
  return AssignIfDifferent(target, value);
}
