// Test helper: a reply text read as the step machine reads it.
#pragma once

#include <string>

#include "base/json/elements.h"
#include "base/json/reader.h"

namespace Agent::testing_util {

inline json::Object ReadReply(const std::string& text) {
  json::Object object;
  json::Reader::Read(text, object);
  return object;
}

}  // namespace Agent::testing_util
