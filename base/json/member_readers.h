// Typed access to the members of a json::Object that never throws for a missing or
// mistyped member: the readers answer false and leave the output untouched (array readers
// clear it first). Plus kind tests and change-tracking assignments.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/json/elements.h"

bool JsonIsArray(const json::UnknownElement& element);
bool JsonIsObject(const json::UnknownElement& element);
bool JsonIsString(const json::UnknownElement& element);
bool JsonIsNumber(const json::UnknownElement& element);
bool JsonIsBoolean(const json::UnknownElement& element);

bool JsonReadString(const json::Object& object, const std::string& name, std::string& out);
bool JsonReadBool(const json::Object& object, const std::string& name, bool& out);
bool JsonReadDouble(const json::Object& object, const std::string& name, double& out);
bool JsonReadFloat(const json::Object& object, const std::string& name, float& out);
// The number truncated toward zero; false when the result does not fit the output type
// (or the number is not finite).
bool JsonReadInt(const json::Object& object, const std::string& name, int& out);
bool JsonReadInt64(const json::Object& object, const std::string& name, int64_t& out);

// Array readers: the output is cleared, then every element of the element kind is
// appended in order and others are skipped. True when the array is empty or at least one
// element was taken.
bool JsonReadStringArray(const json::Object& object, const std::string& name, std::vector<std::string>& out);
bool JsonReadBoolArray(const json::Object& object, const std::string& name, std::vector<bool>& out);
bool JsonReadFloatArray(const json::Object& object, const std::string& name, std::vector<float>& out);
bool JsonReadDoubleArray(const json::Object& object, const std::string& name, std::vector<double>& out);
// Numbers whose truncation does not fit 64 bits are skipped like elements of another kind.
bool JsonReadInt64Array(const json::Object& object, const std::string& name, std::vector<int64_t>& out);

namespace json {

bool GetStringMember(const Object& object, const std::string& name, std::string& out);
// The member's string elements; empty when the member is missing or no array.
std::vector<std::string> GetStringListMember(const Object& object, const std::string& name);

// The member's object, or null when it is missing or of another kind.
const Object* FindObjectMember(const Object& object, const std::string& name);

}  // namespace json

// Records: the member must be an object; `read(object, record)` fills the record and its
// answer is the result. Without a reader, the record's own `bool Read(const json::Object&)`.
template <class Record, class ReadFn>
bool JsonReadRecord(const json::Object& object, const std::string& name, Record& record, ReadFn read) {
  const json::Object* member = json::FindObjectMember(object, name);
  if (!member) return false;
  json::Object copy = *member;
  return read(copy, record);
}

template <class Record>
bool JsonReadRecord(const json::Object& object, const std::string& name, Record& record) {
  return JsonReadRecord(object, name, record, [](const json::Object& o, Record& r) { return r.Read(o); });
}

// As JsonReadRecord, but a missing member resets the record to its defaults and answers
// true.
template <class Record, class ReadFn>
bool JsonReadOptionalRecord(const json::Object& object, const std::string& name, Record& record, ReadFn read) {
  if (object.Find(name) == object.end()) {
    record = Record();
    return true;
  }
  return JsonReadRecord(object, name, record, read);
}

template <class Record>
bool JsonReadOptionalRecord(const json::Object& object, const std::string& name, Record& record) {
  return JsonReadOptionalRecord(object, name, record, [](const json::Object& o, Record& r) { return r.Read(o); });
}

// The member's object maps names to records: every member holding an object fills the map
// entry of its name (created when absent; the map is not cleared); others are skipped.
// Stops with false at the first record whose reader answers false.
template <class Record, class ReadFn>
bool JsonReadRecordMap(const json::Object& object, const std::string& name, std::map<std::string, Record>& out,
                       ReadFn read) {
  const json::Object* member = json::FindObjectMember(object, name);
  if (!member) return false;
  for (const auto& entry : *member) {
    if (!entry.element.IsObject()) continue;
    if (!read(entry.element.GetObject(), out[entry.name])) return false;
  }
  return true;
}

template <class Record>
bool JsonReadRecordMap(const json::Object& object, const std::string& name, std::map<std::string, Record>& out) {
  return JsonReadRecordMap(object, name, out, [](const json::Object& o, Record& r) { return r.Read(o); });
}

// Change-tracking assignment: false when the values are equal (nothing happens), else the
// target takes the new value and the answer is true.
bool AssignIfChanged(std::string& target, const std::string& value);
bool AssignIfChanged(std::vector<std::string>& target, const std::vector<std::string>& value);
bool AssignIfChanged(int64_t& target, int64_t value);
// Elements compare with ==, so a NaN element always counts as changed.
bool AssignIfChanged(std::vector<double>& target, const std::vector<double>& value);
